// An entry read asks for one entry and reads no more, whatever the server sends.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quellis::dn
