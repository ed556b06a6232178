// The entry modification through the service's routes, on a scripted connection: the one modify
// request that a list of changes becomes, and the table answer of a refused modify.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/session.hpp"
#include "ldapclient/descriptions.hpp"
#include "logger/logger.hpp"
#include "support/fake_conn.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"

namespace quellis::dn {
namespace {

using testsupport::FakeConn;

// Every test gets its own scripted connection with a harness signed in over it, so the requests in
// conn_ and the lines in log_ belong to that test alone.
class UpdateRdnTest : public testsupport::FreshProcessTest {
 protected:
  // The log sink is replaced before the sign-in. Lines are appended to log_ without separators, so
  // a test searches it for a piece of text instead of comparing the whole.
  void SetUp() override {
    logger::SetStderrForTest([this](std::string_view line) { log_ += line; });
    harness_.SignInOn(conn_, "cn=admin,o=org");
  }

  // The path names the entry from the top down and the directory name runs the other way:
  // /o=org/cn=x must reach the server as "cn=x,o=org".
  testsupport::Answer Patch(const std::string& body) {
    return harness_.Call("PATCH", "/Quellis/v1/t1/o=org/cn=x", body);
  }

  std::shared_ptr<FakeConn> conn_ = std::make_shared<FakeConn>();
  testsupport::HandlerHarness harness_;
  std::string log_;
};

struct SentChange {
  int64_t operation;
  std::string type;
  std::vector<std::string> values;
  bool operator==(const SentChange&) const = default;
};

TEST_F(UpdateRdnTest, ChangesGoOutAsOneModifyInTheirOrder) {
  conn_->OnOp(ldapclient::ApplicationModifyRequest,
              testsupport::ResultAnswer(ldapclient::ApplicationModifyResponse));
  auto a = Patch(R"([{"op":"add","path":"description","value":["a","b"]},)"
                 R"({"op":"delete","path":"mail"},)"
                 R"({"op":"replace","path":"cn","value":["c"]},)"
                 R"({"op":"delete","path":"sn","value":null}])");
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  const auto sent = conn_->SentOps(ldapclient::ApplicationModifyRequest);
  // An assertion and not an expectation: with no request sent, the test has to stop before sent[0]
  // is read.
  ASSERT_EQ(sent.size(), 1u);
  // In an LDAP message child 0 is the message ID and child 1 the operation. Inside the modify
  // request child 0 is the entry's name and child 1 the list of changes.
  const ber::Packet& op = sent[0].children[1];
  EXPECT_EQ(op.children[0].Text(), "cn=x,o=org");
  std::vector<SentChange> changes;
  for (const auto& c : op.children[1].children) {
    SentChange s{c.children[0].Int(), c.children[1].children[0].Text(), {}};
    for (const auto& v : c.children[1].children[1].children) s.values.push_back(v.Text());
    changes.push_back(s);
  }
  // The operation codes of RFC 4511 are 0 for add, 1 for delete and 2 for replace. A delete
  // without a value and one with null both go out with an empty value set, which removes the whole
  // attribute.
  EXPECT_EQ(changes, (std::vector<SentChange>{
                         {0, "description", {"a", "b"}}, {1, "mail", {}}, {2, "cn", {"c"}}, {1, "sn", {}}}));
}

TEST_F(UpdateRdnTest, RefusalIsAnsweredFromTheTableAndLogged) {
  conn_->OnOp(ldapclient::ApplicationModifyRequest,
              testsupport::ResultAnswer(ldapclient::ApplicationModifyResponse, 53, "", "not now"));
  auto a = Patch(R"([{"op":"delete","path":"mail"}])");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "{\"code\":53,\"message\":\"not now\"}\n");
  EXPECT_NE(log_.find("not now"), std::string::npos) << log_;
  EXPECT_NE(log_.find("127.0.0.1:1"), std::string::npos) << log_;
}

// A body that is no list of change records is refused with an empty 400 and sends nothing, whatever
// it holds instead.
TEST_F(UpdateRdnTest, BodiesThatAreNoListOfChangesAreRefused) {
  const char* cases[] = {
      R"({"op":"add","path":"cn","value":["c"]})",
      R"([0,0,0])",
      R"([0,0,)",
      R"({"op":"add",)",
      R"([[{"op":"add","path":"cn"}]])",
      R"([{"op":"add","path":"cn"},"replace"])",
      R"([{"op":["add"],"path":"cn"}])",
      R"([{"op":"add","Path":{"cn":1}}])",
      R"("add")",
      R"(12)",
  };
  for (const char* body : cases) {
    auto a = Patch(body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, "") << body;
  }
  // All bodies went over the same connection, so one look after the loop covers every case.
  EXPECT_TRUE(conn_->SentOps(ldapclient::ApplicationModifyRequest).empty());
}

}  // namespace
}  // namespace quellis::dn
