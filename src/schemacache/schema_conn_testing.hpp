#pragma once
// For tests only: the shared fake connection (testsupport::FakeConn) set up as a directory whose
// subschema entry cn=schema a test scripts by the requested attribute; binds answer with a chosen
// result code. After Close every request fails with the network error, as on a dead socket.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ldapclient/descriptions.hpp"
#include "support/fake_conn.hpp"

namespace quellis::schemacache::testing {

// The answer to one search: the entry's values of the requested attribute, or an error.
struct SearchReply {
  std::vector<std::string> values;
  std::optional<ldapclient::Error> err;
  bool noEntry = false;  // answer with no entry at all
};

using SchemaScript = std::function<SearchReply(const std::string& attribute)>;

// The first attribute a search request envelope asks for ("" when none).
inline std::string RequestedAttribute(const ber::Packet& envelope) {
  const ber::Packet& attributes = envelope.children.at(1).children.at(7);
  return attributes.children.empty() ? "" : attributes.children[0].Text();
}

inline std::shared_ptr<testsupport::FakeConn> NewSchemaConn(SchemaScript script, uint16_t bindResult = 0) {
  auto conn = std::make_shared<testsupport::FakeConn>();
  conn->OnOp(ldapclient::ApplicationBindRequest,
             testsupport::ResultAnswer(ldapclient::ApplicationBindResponse, bindResult, "",
                                       bindResult == 0 ? "" : "refused by the fake"));
  conn->OnOp(ldapclient::ApplicationSearchRequest, [script](const ber::Packet& envelope) {
    const int64_t id = testsupport::IdOf(envelope);
    const std::string attribute = RequestedAttribute(envelope);
    const SearchReply reply = script(attribute);
    if (reply.err) return testsupport::FakeConn::Replies{testsupport::Failure(*reply.err)};
    testsupport::FakeConn::Replies replies;
    if (!reply.noEntry) {
      std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
      if (!reply.values.empty()) attributes.emplace_back(attribute, reply.values);
      replies.push_back(testsupport::Reply(id, testsupport::Entry("cn=schema", attributes)));
    }
    replies.push_back(
        testsupport::Reply(id, testsupport::Result(ldapclient::ApplicationSearchResultDone, 0)));
    return replies;
  });
  return conn;
}

// The attributes searched for, in order.
inline std::vector<std::string> Requested(const testsupport::FakeConn& conn) {
  std::vector<std::string> out;
  for (const auto& envelope : conn.SentOps(ldapclient::ApplicationSearchRequest)) {
    out.push_back(RequestedAttribute(envelope));
  }
  return out;
}

inline int Binds(const testsupport::FakeConn& conn) {
  return static_cast<int>(conn.SentOps(ldapclient::ApplicationBindRequest).size());
}

// The name of the last bind ("" when none).
inline std::string BoundAs(const testsupport::FakeConn& conn) {
  auto binds = conn.SentOps(ldapclient::ApplicationBindRequest);
  return binds.empty() ? "" : binds.back().children.at(1).children.at(1).Text();
}

}  // namespace quellis::schemacache::testing
