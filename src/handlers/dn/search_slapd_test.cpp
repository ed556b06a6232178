// The forward-paging first page of a session that holds no connection, against slapd: it dials one
// bound as the service account, keeps it in the session, and acts for the session's user.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "auth/session.hpp"
#include "config/settings.hpp"
#include "ldap/connections.hpp"
#include "logger/logger.hpp"
#include "peers/slapd_peer.hpp"
#include "secretstore/local_secret.hpp"
#include "support/files.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"
#include "support/secrets.hpp"
#include "utils/dn.hpp"

namespace quellis::dn {
namespace {

using testpeers::SlapdPeer;

// One slapd and one secret store serve the whole suite, while the process state and configuration
// are built anew for each test.
class ServiceAccountSearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made first, because the trust directory and the stored secrets live under its root.
    tree_ = new testsupport::SecretStoreTree();
    auto slapd = SlapdPeer::Start();
    ASSERT_TRUE(slapd) << slapd.error();
    // The static raw pointer takes over ownership; TearDownTestSuite deletes it. If the start
    // fails, the pointer stays null and deleting it does nothing.
    slapd_ = slapd->release();
    ASSERT_EQ(secretstore::initializeLocalSecret(), 0);
    std::filesystem::create_directories(tree_->Root() + "/trust/");
    std::filesystem::copy_file(slapd_->Info().caFile, tree_->Root() + "/trust/slapd.pem");
  }
  static void TearDownTestSuite() {
    delete slapd_;
    delete tree_;
  }
  void SetUp() override {
    // The reset comes first; after the settings below it would undo them.
    testsupport::ResetProcessState();
    logger::SetStderrForTest([](std::string_view) {});
    config::Set(config::Id::BackendServerCertificateFile, tree_->Root() + "/trust/");
    // Runs once the trust directory is configured, so that slapd's CA file is there for the
    // connections dialled later.
    ldap::SetupTLS();
    const auto& info = slapd_->Info();
    config::Set(config::Id::LDAPServer, info.address);
    config::Set(config::Id::LDAPBind, info.serviceDn);
    // Stored under the dot form of the DN, the key by which the search handler reads the password
    // back.
    testsupport::PutSecret(utils::CommaToDotRdn(info.serviceDn), info.servicePassword);
  }
  void TearDown() override { testsupport::ResetProcessState(); }

  static testsupport::SecretStoreTree* tree_;
  static SlapdPeer* slapd_;
  testsupport::HandlerHarness harness_;
};
testsupport::SecretStoreTree* ServiceAccountSearchTest::tree_ = nullptr;
SlapdPeer* ServiceAccountSearchTest::slapd_ = nullptr;

TEST_F(ServiceAccountSearchTest, SessionWithoutConnectionSearchesAsItsUserWhateverTheBindFlag) {
  const auto& info = slapd_->Info();
  // Each round has a session ID of its own and no connection, so each one dials.
  for (bool simple : {true, false}) {
    SCOPED_TRACE(simple);
    auth::Session s;
    s.ID = simple ? "simple" : "other";
    s.DN = info.users[0].dn;  // uid=adams: reads its own employeeNumber, no one else's
    s.TreeName = "t1";
    s.LDAPServer = info.address;
    s.SimpleLogIn = simple;
    harness_.SignIn(s);
    auto a = harness_.Call("POST", "/Quellis/v1/t1/o=org/ou=people/forwardSearch",
                           R"j({"filter":"(uid=*)","pageSize":50,"attributes":["uid","employeeNumber"]})j");
    ASSERT_EQ(a.status, 200) << a.body;
    // Collects the entries whose employeeNumber was readable: exactly the user's own if the search
    // acts for the user.
    std::set<std::string> withNumber;
    const auto page = nlohmann::json::parse(a.body);
    for (const auto& item : page["items"]) {
      if (item["attributes"].contains("employeeNumber")) withNumber.insert(item["dn"].get<std::string>());
    }
    // As the service account itself every number would show.
    EXPECT_EQ(withNumber, std::set<std::string>{utils::EntryLink("t1", info.users[0].dn)});
    auto kept = auth::SessionCache().Get(s.ID);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->Conn);
    // The session cache still holds the dialled connection, so the test closes it itself.
    if (kept->Conn) kept->Conn->Close();
  }
}

}  // namespace
}  // namespace quellis::dn
