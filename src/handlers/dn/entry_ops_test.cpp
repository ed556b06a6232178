// The entry of a password change read from the request path, and how a comparison reads the server's
// replies, on a scripted connection.
#include "handlers/dn/entry_ops.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/session.hpp"
#include "http/request.hpp"
#include "ldapclient/descriptions.hpp"
#include "support/fake_conn.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"

namespace quellis::dn {
namespace {

TEST(GetResourceFromURL, TextBetweenPrefixAndSuffix) {
  struct Case {
    std::string target;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/Quellis/v1/t1/o=org/cn=u1/passwordModify", "o=org/cn=u1"},
      // the path is read decoded
      {"/Quellis/v1/t1/o=org%2Fcn=u%201/passwordModify", "o=org/cn=u 1"},
      // nothing between them, or the suffix ahead of the prefix's end
      {"/Quellis/v1/t1/passwordModify", ""},
      {"/Quellis/v1/t1passwordModify", ""},
      {"/passwordModify/Quellis/v1/t1/o=org", ""},
      // either missing
      {"/Quellis/v1/t2/o=org/passwordModify", ""},
      {"/Quellis/v1/t1/o=org/compare", ""},
      // first places count
      {"/Quellis/v1/t1/o=org/passwordModify/cn=x/passwordModify", "o=org"},
  };
  for (const auto& c : cases) {
    http::Request request;
    ASSERT_TRUE(request.SetTarget(c.target)) << c.target;
    EXPECT_EQ(GetResourceFromURL(request, "/passwordModify", "/Quellis/v1/t1"), c.want) << c.target;
  }
}

class CompareTest : public testsupport::FreshProcessTest {};

// Each value goes out in its own compare request until one is not true; a reply that is no compare
// answer at all (an error without a result code) reads as false, a refusal with a code is the answer.
TEST_F(CompareTest, RepliesDecideTheResult) {
  struct Case {
    const char* name;
    testsupport::FakeConn::Script reply;
    int status;
    std::string body;
    size_t sent;
  };
  using ldapclient::ApplicationCompareResponse;
  const std::vector<Case> cases = {
      {"true for each", testsupport::ResultAnswer(ApplicationCompareResponse, 6), 200,
       "{\"response\":true,\"message\":\"Comparison Done.\"}\n", 2},
      {"false ends it", testsupport::ResultAnswer(ApplicationCompareResponse, 5), 200,
       "{\"response\":false,\"message\":\"Comparison Done.\"}\n", 1},
      {"another operation's reply", testsupport::ResultAnswer(ldapclient::ApplicationModifyResponse), 200,
       "{\"response\":false,\"message\":\"Comparison Done.\"}\n", 1},
      {"refusal", testsupport::ResultAnswer(ApplicationCompareResponse, 32, "o=org"), 404,
       "{\"code\":32,\"message\":\"No Such Object\",\"matchedDN\":\"o=org\"}\n", 1},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<testsupport::FakeConn>();
    conn->OnOp(ldapclient::ApplicationCompareRequest, c.reply);
    auth::Session s;
    s.DN = "cn=admin,o=org";
    s.TreeName = "t1";
    s.LDAPServer = "127.0.0.1:1";
    s.Conn = conn;
    s.SimpleLogIn = true;
    testsupport::HandlerHarness harness;
    harness.SignIn(s);
    auto a = harness.Call("POST", "/Quellis/v1/t1/o=org/cn=x/compare",
                          R"({"attribute":"description","values":["a","b"]})");
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    const auto sent = conn->SentOps(ldapclient::ApplicationCompareRequest);
    ASSERT_EQ(sent.size(), c.sent) << c.name;
    EXPECT_EQ(sent[0].children[1].children[0].Text(), "cn=x,o=org") << c.name;
  }
}

}  // namespace
}  // namespace quellis::dn
