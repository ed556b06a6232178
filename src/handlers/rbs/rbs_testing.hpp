#pragma once
// What the RBS handler tests share: the test tree's attribute syntaxes and a one-line rendering of the
// requests sent on a scripted connection.
#include <string>

#include "ber/ber.hpp"
#include "ldapclient/descriptions.hpp"
#include "schemacache/schema_cache.hpp"
#include "support/fake_conn.hpp"

namespace quellis::rbs::testing {

// The tree "t1" with the RBS attributes' syntaxes as the directory publishes them.
inline void InstallTree() {
  const schemacache::TestAttribute rows[] = {
      {"ACL", 17, false},
      {"RBSCONTENT", 25, false},
      {"RBSCONTENTMEMBERSHIP", 25, false},
      {"RBSTRUSTEEOF", 25, false},
      {"RBSMEMBER", 25, false},
      {"RBSASSIGNEDROLES2", 25, false},
      {"GROUPMEMBERSHIP", 1, false},
      {"RBSOWNEDCOLLECTIONS2", 1, false},
      {"RBSCONTEXT", 1, true},
      {"RBSPARAMETERS", 0, false},
      {"RBSTASKRIGHTS", 0, false},
      {"RBSXMLINFO", 0, true},
  };
  schemacache::InstallSchemaTablesForTest("t1", rows);
}

// One sent request as a line: "add DN a=[v,v] b=[v]", "modify DN +a=[v]", "search BASE", "delete DN".
inline std::string Render(const ber::Packet& envelope) {
  const ber::Packet& op = envelope.children[1];
  auto values = [](const ber::Packet& set) {
    std::string out = "[";
    for (size_t i = 0; i < set.children.size(); ++i) out += (i ? "," : "") + set.children[i].Text();
    return out + "]";
  };
  std::string line;
  switch (testsupport::OpOf(envelope)) {
    case ldapclient::ApplicationAddRequest:
      line = "add " + op.children[0].Text();
      for (const auto& a : op.children[1].children)
        line += " " + a.children[0].Text() + "=" + values(a.children[1]);
      break;
    case ldapclient::ApplicationModifyRequest:
      line = "modify " + op.children[0].Text();
      for (const auto& c : op.children[1].children) {
        line += std::string(" ") + "+-="[c.children[0].Int()] + c.children[1].children[0].Text() + "=" +
                values(c.children[1].children[1]);
      }
      break;
    case ldapclient::ApplicationSearchRequest:
      line = "search " + op.children[0].Text();
      break;
    case ldapclient::ApplicationDelRequest:
      line = "delete " + op.Text();
      break;
    default:
      line = "other";
  }
  return line;
}

}  // namespace quellis::rbs::testing
