// An entry read asks for one entry and reads no more, whatever the server sends.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "auth/session.hpp"
#include "ldapclient/fakedir_conn_testing.hpp"
#include "peers/fakedir_peer.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"

namespace quellis::dn {
namespace {

using testpeers::Reply;
using testpeers::Rule;

class EntryReadTest : public ldapclient::testing::FakeDirConnTest {
 protected:
  void TearDown() override {
    FakeDirConnTest::TearDown();
    testsupport::ResetProcessState();
  }
};

TEST_F(EntryReadTest, AFloodOfEntriesIsNotRead) {
  ASSERT_TRUE(fake_->Script(
      Rule()
          .Op("search")
          .Dn("cn=x,o=org")
          .Then(Reply::Entry("cn=x,o=org", {{"cn", {"x"}}, {"description", {"d"}}}).Repeat(200000))
          .Then(Reply::Result(0))));
  auth::Session s;
  s.DN = "cn=admin,o=org";
  s.TreeName = "t1";
  s.LDAPServer = fake_->Address();
  s.Conn = conn_;
  s.SimpleLogIn = true;
  testsupport::HandlerHarness harness;
  harness.SignIn(s);
  auto a = harness.Call("GET", "/Quellis/v1/t1/o=org/cn=x");
  EXPECT_EQ(a.status, 416) << a.body;
  EXPECT_EQ(a.body,
            "{\"code\":4,\"message\":\"ldap: the server sent more entries than the size limit of 1\"}\n");
  auto requests = fake_->Requests();
  ASSERT_TRUE(requests);
  ASSERT_FALSE(requests->empty());
  EXPECT_EQ(requests->back().json["size_limit"], 1);
}

// Every read of a session's routes is met with far more than it asked for; each ends with its size-limit
// answer instead of reading on.
TEST_F(EntryReadTest, EveryReadEndsAtItsBound) {
  std::ifstream in(fake_->CaFile());
  std::stringstream pem;
  pem << in.rdbuf();
  auto ctx = ldapclient::NewClientContext({pem.str()});
  ASSERT_TRUE(ctx) << ctx.error();
  ldapclient::TLSConfig config{*ctx, ""};
  config.searchLimits.entries = 100;
  auto conn = ldapclient::DialTLS("tcp", fake_->Address(), config);
  ASSERT_TRUE(conn) << conn.error().Text();
  auth::Session s;
  s.DN = "cn=admin,o=org";
  s.TreeName = "t1";
  s.LDAPServer = fake_->Address();
  s.Conn = *conn;
  s.SimpleLogIn = true;
  s.TrellInstalled = true;
  testsupport::HandlerHarness harness;
  harness.SignIn(s);
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    std::string answer;  // in the answer's body
    int asked;           // the size limit the server was asked for
  } cases[] = {
      {"the session read", "GET", "/Quellis/v1/session", "", "size limit of 1", 1},
      {"the schema's attributes", "GET", "/Quellis/v1/t1/schema/attributes", "", "size limit of 1", 1},
      {"the child listing", "GET", "/Quellis/v1/t1/o=org/", "", "size limit of 100", 0},
      {"a paged search", "POST", "/Quellis/v1/t1/o=org/forwardSearch",
       R"j({"scope":"sub","filter":"(objectClass=*)","pageSize":10})j", "size limit of 100", 0},
      // The object test of an engine route reads one entry; what it cannot read is no server.
      {"an engine route's object test", "POST", "/TrellAPI/v1/t1/driver/o=system/cn=drv/driverStartOption",
       R"j({"serverDN":"cn=srv,o=system"})j", "server not found", 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_->ClearScript());
    ASSERT_TRUE(fake_->ClearRequests());
    // Every search of the route is met with the flood.
    ASSERT_TRUE(fake_->Script(
        std::vector<Rule>(4, Rule()
                                 .Op("search")
                                 .Then(Reply::Entry("cn=x,o=org", {{"cn", {"x"}}}).Repeat(200000))
                                 .Then(Reply::Result(0)))));
    auto a = harness.Call(c.method, c.target, c.body);
    EXPECT_NE(a.status, 200) << c.name << ": " << a.body.substr(0, 300);
    EXPECT_NE(a.body.find(c.answer), std::string::npos) << c.name << ": " << a.body.substr(0, 300);
    auto requests = fake_->Requests();
    ASSERT_TRUE(requests && !requests->empty()) << c.name;
    EXPECT_EQ(requests->back().json["size_limit"], c.asked) << c.name;
  }
  (*conn)->Close();
}

}  // namespace
}  // namespace quellis::dn
