// The schema cache and its poller against a real slapd (tests/peers): the live subschema, its
// "X-SKARN_SYNTAX" test syntaxes, its modifyTimestamp, and a redial bound as the service account.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "ldapclient/conn.hpp"
#include "logger/logger.hpp"
#include "peers/slapd_peer.hpp"
#include "schemacache/poller.hpp"
#include "schemacache/schema_cache.hpp"
#include "support/process_state.hpp"

namespace quellis::schemacache {
namespace {

// Runs the schema cache and poller against one slapd shared by the whole suite, while each test
// gets fresh process state, a dial counter and captured log lines. SetUp installs the dial and
// password hooks through which the cache reaches the server, so tests can tell a reused connection
// from a new one by dials_ and a rebuild from a skipped one by LogCount.
class SchemaSlapdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto peer = testpeers::SlapdPeer::Start();
    ASSERT_TRUE(peer) << peer.error();
    // The suite takes ownership through a raw static pointer, which TearDownTestSuite must delete.
    slapd_ = std::move(*peer).release();
    auto ctx = ldapclient::NewClientContext({testpeers::ReadTextFile(slapd_->Info().caFile)});
    ASSERT_TRUE(ctx) << ctx.error();
    tls_ = ldapclient::TLSConfig{*ctx, ""};
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }

  void SetUp() override {
    // Stops the test before slapd_->Info() is dereferenced if suite set-up left no server.
    ASSERT_TRUE(slapd_);
    testsupport::ResetProcessState();
    logger::SetStderrForTest([this](std::string_view line) {
      // The logger callback writes lines_ and LogCount reads it, so both take mu_.
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    const auto& info = slapd_->Info();
    tree_ = info.treeName;
    // The tests use this lower-case form as the tree key in every cache call. The unsigned char
    // parameter matters because tolower is undefined for negative char values.
    std::transform(tree_.begin(), tree_.end(), tree_.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    config::Set(config::Id::LDAPBind, info.serviceDn);
    SetDirectoryAccess({.Dial =
                            [this](const std::string& address) {
                              // Counted before dialling, so a failed attempt counts too.
                              ++dials_;
                              return ldapclient::DialTLS("tcp", address, tls_);
                            },
                        .ServicePassword =
                            [](const std::string& dn) {
                              // Only the service account's name gets a password; any other name
                              // gets an empty string.
                              return dn == slapd_->Info().serviceDn ? slapd_->Info().servicePassword : "";
                            },
                        .ServiceStartFailed = {}});
  }
  void TearDown() override {
    // Must come before the reset, while the tree's connection can still be looked up.
    if (auto conn = SchemaConn(tree_)) conn->Close();
    testsupport::ResetProcessState();
  }

  int LogCount(std::string_view text) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const auto& l) { return l.find(text) != std::string::npos; }));
  }

  // Whether `conn` may read ou=restricted, which only the service account may.
  static bool ReadsRestricted(const ConnPtr& conn) {
    auto [result, err] = conn->Search(ldapclient::NewSearchRequest(
        slapd_->Info().restrictedDn, ldapclient::ScopeSingleLevel, 0, ldapclient::SearchBound::Collected(), 0,
        false, "(objectClass=*)", {"cn"}, {}));
    // Exactly two entries directly below the restricted base must be visible. A search error and a
    // result with fewer entries both give false.
    return !err && result.Entries.size() == 2;
  }

  static inline testpeers::SlapdPeer* slapd_ = nullptr;
  static inline ldapclient::TLSConfig tls_;
  std::string tree_;
  int dials_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Syntax 0 alone does not show that an attribute exists: cn and noSuchAttribute both expect 0, and
// only the cardinality separates them.
struct Expected {
  std::string attribute;
  int8_t syntax;
  Cardinality cardinality;
};

TEST_F(SchemaSlapdTest, CacheBuiltFromTheLiveSubschema) {
  ASSERT_FALSE(InitializeSchemaConnection(tree_, slapd_->Info().address));
  // The second call must succeed by keeping the first connection, so dials_ stays at 1.
  ASSERT_FALSE(InitializeSchemaConnection(tree_, slapd_->Info().address));
  EXPECT_EQ(dials_, 1);
  EXPECT_TRUE(ReadsRestricted(SchemaConn(tree_)));  // bound as the service account

  ASSERT_FALSE(GetComplexAttributeToSkarnSyntaxMap(tree_));
  EXPECT_EQ(LogCount("Schema Cache for handling complex attributes created successfully for " + tree_), 1);

  const std::vector<Expected> expected = {
      {"qtManager", 1, Cardinality::SingleValued},   {"QTMEMBERS", 1, Cardinality::MultiValued},
      {"qtNickname", 0, Cardinality::MultiValued},   {"qtAlias", 0, Cardinality::MultiValued},
      {"qtKeywords", 6, Cardinality::MultiValued},   {"qtenabled", 7, Cardinality::SingleValued},
      {"qtLevel", 8, Cardinality::SingleValued},     {"qtBlob", 9, Cardinality::MultiValued},
      {"qtTypedName", 25, Cardinality::MultiValued}, {"directoryTreeName", 0, Cardinality::SingleValued},
      {"cn", 0, Cardinality::MultiValued},           {"commonName", 0, Cardinality::MultiValued},
      {"noSuchAttribute", 0, Cardinality::Unknown},
  };
  for (const auto& e : expected) {
    // The table mixes letter case (QTMEMBERS, qtenabled) and has cn beside commonName, so lookups
    // must ignore case and resolve alternative names.
    EXPECT_EQ(SkarnSyntaxOf(tree_, e.attribute), e.syntax) << e.attribute;
    EXPECT_EQ(CardinalityOf(tree_, e.attribute), e.cardinality) << e.attribute;
  }
  const auto tables = GetSchemaTables(tree_);
  // at() throws on a missing key, so an absent syntax fails the test just as a wrong number does.
  EXPECT_EQ(tables->ComplexSyntaxes.at("13614132473111"), 1);
  EXPECT_FALSE(tables->ComplexSyntaxes.contains("13614132473113"));  // number 3 is not complex
  EXPECT_GT(tables->AttributesCardinalityMap.size(), 100u);
}

TEST_F(SchemaSlapdTest, PollerRebuildsOnceAndReplacesADeadConnection) {
  config::Set(config::Id::LDAPServer, slapd_->Info().address);  // the configured server's tree
  ASSERT_FALSE(InitializeSchemaConnection(tree_, slapd_->Info().address));
  ASSERT_FALSE(GetComplexAttributeToSkarnSyntaxMap(tree_));
  ASSERT_EQ(LogCount("created successfully"), 1);
  std::vector<std::chrono::seconds> sleeps;
  // The injected sleep records the requested period and returns true at once, so Step runs without
  // real waiting.
  SchemaPoller poller(tree_, slapd_->Info().address, [&](std::chrono::seconds period, std::stop_token) {
    sleeps.push_back(period);
    return true;
  });

  // The first poll rebuilds: no timestamp was recorded at start-up.
  ASSERT_TRUE(poller.Step({}));
  // One build came from the direct call above and the second from this poll.
  EXPECT_EQ(LogCount("created successfully"), 2);
  // The recorded time is what lets the next poll find the schema unchanged and leave the count at
  // 2.
  EXPECT_FALSE(SchemaModifyTime(tree_).empty());
  ASSERT_TRUE(poller.Step({}));  // unchanged
  EXPECT_EQ(LogCount("created successfully"), 2);
  // One 900-second wait per Step, two in all.
  EXPECT_EQ(sleeps,
            (std::vector<std::chrono::seconds>{std::chrono::seconds(900), std::chrono::seconds(900)}));

  // The connection dies (as a first login's connection does at logout): the next poll gets 200
  // and installs a newly dialled connection bound as the service account.
  const ConnPtr dead = SchemaConn(tree_);
  dead->Close();
  // PollOnce is called directly, so this poll does not go through Step.
  poller.PollOnce();
  const ConnPtr replaced = SchemaConn(tree_);
  ASSERT_NE(replaced, dead);
  // One dial at initialization plus one for the replacement.
  EXPECT_EQ(dials_, 2);
  EXPECT_TRUE(ReadsRestricted(replaced));
  EXPECT_EQ(LogCount("created successfully"), 2);  // no rebuild at the redial

  poller.PollOnce();  // polls on the new connection; the schema did not change
  EXPECT_EQ(SchemaConn(tree_), replaced);
  EXPECT_EQ(LogCount("created successfully"), 2);
  // The tables built before the connection died still answer after the redial.
  EXPECT_EQ(SkarnSyntaxOf(tree_, "qtLevel"), 8);
}

TEST_F(SchemaSlapdTest, AnUnreachableServer) {
  // Nothing listens on port 1: the dial fails and the tree keeps no connection.
  auto err = InitializeSchemaConnection(tree_, "127.0.0.1:1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->ResultCode, ldapclient::ErrorNetwork);
  EXPECT_FALSE(SchemaConn(tree_));
  // The failure is logged once, with the address that was tried.
  EXPECT_EQ(LogCount("ldapServer=\"127.0.0.1:1\""), 1);
}

}  // namespace
}  // namespace quellis::schemacache
