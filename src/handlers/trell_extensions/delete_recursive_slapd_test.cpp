// The recursive delete against a real directory (tests/peers slapd): a subtree below ou=sandbox, which
// holds no partition roots, deleted by the service account acting for a user by proxied authorization.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "handlers/frame/frame.hpp"
#include "handlers/trell_extensions/delete_recursive.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/search.hpp"
#include "ldapclient/update.hpp"
#include "logger/logger.hpp"
#include "peers/slapd_peer.hpp"
#include "support/process_state.hpp"

namespace quellis::trell_extensions {
namespace {

// Deletes a five-entry tree, three levels deep, through a session whose connection is bound as the
// service account while its DN names a user. With no partition roots there, a counted pause would
// mean an unexpected merge or retry.
TEST(DeleteRecursiveSlapdTest, WalksASubtreeWithoutMergeOrPause) {
  auto peer = testpeers::SlapdPeer::Start();
  ASSERT_TRUE(peer) << peer.error();
  const auto& info = (*peer)->Info();
  testsupport::ResetProcessState();
  logger::SetStderrForTest([](std::string_view) {});
  std::atomic<int> pauses = 0;
  SetDeletePauserForTest([&](std::chrono::seconds) { ++pauses; });

  auto ctx = ldapclient::NewClientContext({testpeers::ReadTextFile(info.caFile)});
  ASSERT_TRUE(ctx);
  auto conn = ldapclient::DialTLS("tcp", info.address, ldapclient::TLSConfig{*ctx, ""});
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE((*conn)->Bind(info.serviceDn, info.servicePassword));

  const std::string base = "ou=walk," + info.sandboxDn;
  // Parents come before their children, since a directory refuses an entry whose parent is
  // missing.
  for (const std::string& dn : std::vector<std::string>{base, "ou=a," + base, "ou=x,ou=a," + base,
                                                        "ou=y,ou=a," + base, "ou=b," + base}) {
    auto add = ldapclient::NewAddRequest(dn, {});
    add.Attribute("objectClass", {"organizationalUnit"});
    // Takes the text between "ou=" and the first comma: in "ou=a,ou=walk,..." the comma is at
    // index 4, so 4 - 3 = 1 character, "a", is used.
    add.Attribute("ou", {dn.substr(3, dn.find(',') - 3)});
    ASSERT_TRUE((*conn)->Add(add)) << dn;
  }

  auth::Session session;
  session.DN = info.users.at(0).dn;
  session.Conn = *conn;
  // Makes SessionControls supply the proxied authorization control.
  session.SimpleLogIn = false;
  session.TreeName = info.treeName;
  session.LDAPServer = info.address;
  auto deleted = SearchAndDeleteOverRidePartition(base, session, frame::SessionControls(session));
  EXPECT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(pauses, 0);

  // Reading the base is enough to show that the whole tree went, as a plain LDAP delete refuses an
  // entry that still has children.
  auto [result, err] = (*conn)->Search(
      ldapclient::NewSearchRequest(base, ldapclient::ScopeBaseObject, ldapclient::NeverDerefAliases,
                                   ldapclient::SearchBound::BaseRead(), 0, false, "(objectClass=*)", {}, {}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->ResultCode, ldapclient::LDAPResultNoSuchObject);

  // The pauser refers to the local counter, so it must be gone before this function returns.
  SetDeletePauserForTest(nullptr);
  (*conn)->Close();
  testsupport::ResetProcessState();
}

}  // namespace
}  // namespace quellis::trell_extensions
