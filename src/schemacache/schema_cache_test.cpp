#include "schemacache/schema_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.hpp"
#include "logger/logger.hpp"
#include "schemacache/engine_schema.hpp"
#include "schemacache/poller.hpp"
#include "schemacache/schema_conn_testing.hpp"
#include "schemacache/tree_init.hpp"
#include "support/process_state.hpp"

namespace quellis::schemacache {
namespace {

using testing::Binds;
using testing::BoundAs;
using testing::NewSchemaConn;
using testing::Requested;
using testing::SearchReply;

const std::vector<std::string> kSyntaxes = {
    "( 1.3.6.1.4.1.32473.1.1.1 X-SKARN_SYNTAX '1' )",
    "( 1.3.6.1.4.1.32473.1.1.3 X-SKARN_SYNTAX '3' )",
    "( 1.3.6.1.4.1.32473.1.1.8 X-SKARN_SYNTAX '0x8' )",
    "( 1.3.6.1.4.1.32473.1.1.2 X-SKARN_SYNTAX '2' )",
    "( 1.3.6.1.4.1.1466.115.121.1.15 DESC 'Directory String' )",  // no server number: not complex
    "( 1.3.6.1.4.1.32473.1.1.99 X-SKARN_SYNTAX '99' )",           // refused
};
const std::vector<std::string> kAttributeTypes = {
    // Two aliases, a bound behind the syntax OID, single-valued.
    "( 2.5.4.3 NAME ( 'cn' 'commonName' ) SYNTAX 1.3.6.1.4.1.32473.1.1.1{64} SINGLE-VALUE )",
    // Multi-valued with a complex syntax.
    "( 1.2.1 NAME 'qtLevels' SYNTAX 1.3.6.1.4.1.32473.1.1.8 )",
    // A syntax whose number is not listed: cardinality only.
    "( 1.2.2 NAME 'plainText' SYNTAX 1.3.6.1.4.1.32473.1.1.3 SINGLE-VALUE )",
    "( 1.2.3 NAME 'exactText' SYNTAX 1.3.6.1.4.1.32473.1.1.2 )",
    // Another flag before SINGLE-VALUE counts as multi-valued.
    "( 1.2.4 NAME 'stamp' SYNTAX 1.3.6.1.4.1.32473.1.1.8 NO-USER-MODIFICATION SINGLE-VALUE )",
    "( 1.2.5 NAME 'unreadable' DESC 'open )",
    // Keywords inside quoted texts name nothing: cn stays single-valued, member multi-valued.
    "( 1.2.6 NAME 'h5evil' DESC 'x) NAME (member cn) SINGLE-VALUE (y' SUP name )",
    "( 1.2.7 NAME 'member' SYNTAX 1.3.6.1.4.1.32473.1.1.1 X-ORIGIN 'a) NAME (cn) SYNTAX "
    "(1.3.6.1.4.1.32473.1.1.3' )",
};

// Makes `server` the source of `tree`, as start-up does for the configured tree (the steps stand in).
void HoldTree(const std::string& tree, const std::string& server, const ConnPtr& conn) {
  SetTreeStepsForTest({.setSchemaConn = [](const std::string&, const ConnPtr&) {},
                       .fillSyntaxOids = [](ldapclient::Conn&, const std::string&,
                                            const std::string&) { return std::optional<Error>(); },
                       .rebuildAttributeSyntaxes = [](const std::string&) { return std::optional<Error>(); },
                       .startSchemaTasks = [](const std::string&, const std::string&, const ConnPtr&) {}});
  ASSERT_TRUE(InitializeTree(tree, server, conn, false));
  SetTreeStepsForTest({});
}

// Per test: built-in settings, a log captured from standard error, an empty cache.
class SchemaCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StopSchemaPollers();
    testsupport::ResetProcessState();
    logger::SetStderrForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { testsupport::ResetProcessState(); }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines holding every one of `texts`.
  int LogCount(std::initializer_list<std::string_view> texts) {
    int n = 0;
    for (const auto& l : Log()) {
      bool all = true;
      for (auto t : texts) all = all && l.find(t) != std::string::npos;
      n += all;
    }
    return n;
  }
  int LogCount(std::string_view text) { return LogCount({text}); }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A fake directory whose subschema a test can change.
struct FakeDirectory {
  std::mutex mu;
  std::vector<std::string> attributeTypes = kAttributeTypes;
  std::vector<std::string> syntaxes = kSyntaxes;
  std::string modifyTimestamp = "20240101000000Z";
  std::optional<ldapclient::Error> attributeError, syntaxError, timestampError;
  bool noTimestamp = false;
  // Called with the attribute of each search before it is answered, without the lock.
  std::function<void(const std::string&)> onSearch;

  std::shared_ptr<testsupport::FakeConn> NewConn(uint16_t bindResult = 0) {
    return NewSchemaConn(
        [this](const std::string& attribute) {
          if (onSearch) onSearch(attribute);
          std::lock_guard lock(mu);
          if (attribute == "attributeTypes") return SearchReply{attributeTypes, attributeError};
          if (attribute == "ldapSyntaxes") return SearchReply{syntaxes, syntaxError};
          if (attribute == "modifyTimestamp") {
            return SearchReply{{modifyTimestamp}, timestampError, noTimestamp};
          }
          return SearchReply{};
        },
        bindResult);
  }
};

TEST_F(SchemaCacheTest, TablesFromTheSubschemaValues) {
  const SchemaTables t = BuildSchemaTables(kAttributeTypes, &kSyntaxes, "/Quellis/v1/t");
  EXPECT_EQ(t.ComplexSyntaxes, (TextMap<int8_t>{{"13614132473111", 1}, {"13614132473118", 8}}));
  EXPECT_EQ(t.ComplexAttributeToSkarnSyntaxMap,
            (TextMap<int8_t>{{"CN", 1}, {"COMMONNAME", 1}, {"QTLEVELS", 8}, {"STAMP", 8}, {"MEMBER", 1}}));
  EXPECT_EQ(t.AttributesCardinalityMap, (TextMap<bool>{{"CN", true},
                                                       {"COMMONNAME", true},
                                                       {"QTLEVELS", false},
                                                       {"PLAINTEXT", true},
                                                       {"EXACTTEXT", false},
                                                       {"STAMP", false},
                                                       {"H5EVIL", false},
                                                       {"MEMBER", false}}));
  EXPECT_EQ(SkarnSyntaxOf(&t, "commonName"), 1);
  EXPECT_EQ(SkarnSyntaxOf(&t, "plaintext"), 0);
  EXPECT_EQ(CardinalityOf(&t, "cN"), Cardinality::SingleValued);
  EXPECT_EQ(CardinalityOf(&t, "qtlevels"), Cardinality::MultiValued);
  EXPECT_EQ(CardinalityOf(&t, "nothing"), Cardinality::Unknown);
  EXPECT_EQ(CardinalityOf(static_cast<const SchemaTables*>(nullptr), "cn"), Cardinality::Unknown);
}

TEST_F(SchemaCacheTest, RebuildPublishesTheTablesAndLogsIt) {
  FakeDirectory dir;
  auto conn = dir.NewConn();
  SetSchemaConn("t1", conn);
  EXPECT_EQ(SkarnSyntaxOf("t1", "cn"), 0);
  EXPECT_EQ(CardinalityOf("t1", "cn"), Cardinality::Unknown);

  EXPECT_FALSE(GetComplexAttributeToSkarnSyntaxMap("t1"));
  EXPECT_EQ(SkarnSyntaxOf("t1", "CommonName"), 1);
  EXPECT_EQ(CardinalityOf("t1", "plainText"), Cardinality::SingleValued);
  EXPECT_EQ(Requested(*conn), (std::vector<std::string>{"attributeTypes", "ldapSyntaxes"}));
  EXPECT_EQ(LogCount("Schema Cache for handling complex attributes created successfully for t1"), 1);
  EXPECT_EQ(SkarnSyntaxOf("t2", "cn"), 0);  // other trees are untouched
}

// A rebuild logs the syntax numbers it cannot read once, with their count and the first cut, however
// many and however long they are.
TEST_F(SchemaCacheTest, ARebuildLogsItsUnreadableSyntaxNumbersOnceWithACount) {
  FakeDirectory dir;
  std::vector<std::string> syntaxes;
  for (int i = 0; i < 20; ++i) {
    syntaxes.push_back("( 1.2.9." + std::to_string(i) + " X-SKARN_SYNTAX '" + std::string(256 << 10, 'z') +
                       "' )");
  }
  // kSyntaxes adds one more: the directory's own syntax without a number.
  syntaxes.insert(syntaxes.end(), kSyntaxes.begin(), kSyntaxes.end());
  dir.syntaxes = syntaxes;
  SetSchemaConn("t1", dir.NewConn());
  EXPECT_FALSE(GetComplexAttributeToSkarnSyntaxMap("t1"));
  EXPECT_EQ(SkarnSyntaxOf("t1", "qtLevels"), 8);  // the readable ones are read
  EXPECT_EQ(LogCount({"Schema cache of /Quellis/v1/t1: 21 unreadable syntax numbers; the first: error "
                      "parsing int value:parsing ",
                      "zzz ... (262170 bytes)"}),
            1);
  EXPECT_EQ(LogCount("error parsing int value"), 1);
  size_t logged = 0;
  for (const auto& line : Log()) logged += line.size();
  EXPECT_LE(logged, 8u << 10);
}

TEST_F(SchemaCacheTest, FailedSearchesKeepOrEmptyTheTablesAsDocumented) {
  FakeDirectory dir;
  SetSchemaConn("t1", dir.NewConn());
  ASSERT_FALSE(GetComplexAttributeToSkarnSyntaxMap("t1"));
  const SchemaTablesPtr before = GetSchemaTables("t1");

  // The attribute type search fails: the tables stay as they were.
  dir.attributeError = ldapclient::NewError(ldapclient::LDAPResultBusy, "busy");
  auto err = GetComplexAttributeToSkarnSyntaxMap("t1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->ResultCode, ldapclient::LDAPResultBusy);
  EXPECT_EQ(GetSchemaTables("t1"), before);
  EXPECT_EQ(LogCount({"level=error", "treeName=t1", "searchRequest=", "cn=schema", "attributeTypes"}), 1);

  // The syntax search fails: the new cardinality table, no syntax numbers until the next rebuild.
  dir.attributeError.reset();
  dir.attributeTypes.push_back("( 1.2.9 NAME 'added' SINGLE-VALUE )");
  dir.syntaxError = ldapclient::NewError(ldapclient::LDAPResultUnavailable, "later");
  ASSERT_TRUE(GetComplexAttributeToSkarnSyntaxMap("t1"));
  EXPECT_EQ(CardinalityOf("t1", "added"), Cardinality::SingleValued);
  EXPECT_EQ(SkarnSyntaxOf("t1", "cn"), 0);
  EXPECT_TRUE(GetSchemaTables("t1")->ComplexSyntaxes.empty());
  EXPECT_EQ(LogCount({"level=error", "treeName=t1", "searchRequest=", "ldapSyntaxes"}), 1);
  EXPECT_EQ(LogCount("created successfully"), 1);

  // Without a schema connection there is nothing to read.
  EXPECT_TRUE(GetComplexAttributeToSkarnSyntaxMap("none"));
}

TEST_F(SchemaCacheTest, EnteringANewAttributeType) {
  FakeDirectory dir;
  Attribute added = ParseAttributeTypes(
      "( 1.9 NAME ( 'newOne' 'newAlias' ) SYNTAX 1.3.6.1.4.1.32473.1.1.8 "
      "SINGLE-VALUE )",
      "/Quellis/v1/t1");
  const std::string source = "dir.example:636";
  EnterAttributeType("t1", source, added);  // no tables yet: nothing happens
  EXPECT_FALSE(GetSchemaTables("t1"));

  SetSchemaConn("t1", dir.NewConn());
  HoldTree("t1", source, SchemaConn("t1"));
  ASSERT_FALSE(GetComplexAttributeToSkarnSyntaxMap("t1"));
  const SchemaTablesPtr before = GetSchemaTables("t1");
  // A session on any other server may claim the tree's name: what it adds stays out of the tables.
  for (const char* other : {"other.example:636", "dir.example:1636", ""}) {
    EnterAttributeType("t1", other, added);
    EXPECT_EQ(GetSchemaTables("t1"), before) << other;
  }
  EnterAttributeType("t1", source, added);
  EXPECT_EQ(SkarnSyntaxOf("t1", "NEWALIAS"), 8);
  EXPECT_EQ(CardinalityOf("t1", "newone"), Cardinality::SingleValued);
  // The earlier snapshot is not changed under its readers.
  EXPECT_EQ(SkarnSyntaxOf(before.get(), "newOne"), 0);

  Attribute multi;
  multi.Name = {"multiOne"};
  multi.Syntax = "13614132473113";  // a bare id of a syntax that is not complex
  EnterAttributeType("t1", source, multi);
  EXPECT_EQ(CardinalityOf("t1", "multiOne"), Cardinality::MultiValued);
  EXPECT_EQ(SkarnSyntaxOf("t1", "multiOne"), 0);

  // Deleted and added again without SINGLE-VALUE and with a plain syntax: the new type counts.
  Attribute again = multi;
  again.Name = {"newAlias"};
  EnterAttributeType("t1", source, again);
  EXPECT_EQ(CardinalityOf("t1", "newAlias"), Cardinality::MultiValued);
  EXPECT_EQ(SkarnSyntaxOf("t1", "newAlias"), 0);
  EXPECT_EQ(CardinalityOf("t1", "newOne"), Cardinality::SingleValued);
}

// Waits up to 10 s for `ready`, failing the test with `what` otherwise.
void AwaitOrFail(std::mutex& mu, std::condition_variable& cv, const bool& ready, const char* what) {
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return ready; })) ADD_FAILURE() << what;
}

TEST_F(SchemaCacheTest, ARebuildReadBeforeAnAddNeverDropsIt) {
  FakeDirectory dir;
  const std::string source = "dir.example:636";
  SetSchemaConn("t1", dir.NewConn());
  HoldTree("t1", source, SchemaConn("t1"));
  ASSERT_FALSE(GetComplexAttributeToSkarnSyntaxMap("t1"));

  // A rebuild reads the attribute types, then is held at the syntax search while a type is added.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  dir.onSearch = [&](const std::string& attribute) {
    if (attribute != "ldapSyntaxes") return;
    {
      std::lock_guard lock(mu);
      held = true;
    }
    cv.notify_all();
    AwaitOrFail(mu, cv, released, "the rebuild was never released");
  };
  std::optional<Error> rebuilt;
  std::thread rebuild([&] { rebuilt = GetComplexAttributeToSkarnSyntaxMap("t1"); });
  AwaitOrFail(mu, cv, held, "the rebuild never reached its syntax search");
  {
    std::lock_guard lock(dir.mu);
    dir.attributeTypes.push_back("( 1.9 NAME 'addedLater' SYNTAX 1.3.6.1.4.1.32473.1.1.8 SINGLE-VALUE )");
  }
  Attribute added = ParseAttributeTypes(dir.attributeTypes.back(), "/Quellis/v1/t1");
  EnterAttributeType("t1", source, added);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  rebuild.join();

  EXPECT_TRUE(rebuilt) << "a rebuild read before the add must not publish";
  EXPECT_EQ(CardinalityOf("t1", "addedLater"), Cardinality::SingleValued);
  EXPECT_EQ(SkarnSyntaxOf("t1", "addedLater"), 8);
  // The next rebuild reads the type from the directory and publishes.
  EXPECT_FALSE(GetComplexAttributeToSkarnSyntaxMap("t1"));
  EXPECT_EQ(SkarnSyntaxOf("t1", "addedLater"), 8);
}

TEST_F(SchemaCacheTest, WorkOfAnEndedTreeWritesNothingIntoItsSuccessor) {
  FakeDirectory dir;
  SetSchemaConn("t1", dir.NewConn());
  const uint64_t first = SchemaGeneration("t1");
  ASSERT_NE(first, 0u);
  DropSchemaTree("t1");
  EXPECT_FALSE(ReplaceSchemaConn("t1", first, dir.NewConn()));
  EXPECT_FALSE(SchemaConn("t1")) << "an ended tree is not brought back";

  const auto successorConn = dir.NewConn();
  SetSchemaConn("t1", successorConn);
  EXPECT_NE(SchemaGeneration("t1"), first);
  EXPECT_FALSE(ReplaceSchemaConn("t1", first, dir.NewConn()));
  SetSchemaModifyTime("t1", "20990101000000Z", first);
  EXPECT_TRUE(GetComplexAttributeToSkarnSyntaxMap("t1", first));
  EXPECT_EQ(SchemaConn("t1"), successorConn);
  EXPECT_EQ(SchemaModifyTime("t1"), "");
  EXPECT_FALSE(GetSchemaTables("t1"));
  EXPECT_TRUE(ReplaceSchemaConn("t1", SchemaGeneration("t1"), successorConn));
}

TEST_F(SchemaCacheTest, InitializeSchemaConnectionDialsAndBindsOnce) {
  FakeDirectory dir;
  int dials = 0;
  std::shared_ptr<testsupport::FakeConn> last;
  SetDirectoryAccess({.Dial = [&](const std::string& address) -> std::expected<ConnPtr, Error> {
                        ++dials;
                        EXPECT_EQ(address, "127.0.0.1:636");
                        last = dir.NewConn();
                        return last;
                      },
                      .ServicePassword = [](const std::string& dn) { return "pw-of-" + dn; },
                      .ServiceStartFailed = [] { ADD_FAILURE() << "no audit record on success"; }});
  config::Set(config::Id::LDAPBind, "cn=svc,o=org");

  EXPECT_FALSE(InitializeSchemaConnection("t1", "127.0.0.1:636"));
  EXPECT_EQ(SchemaConn("t1"), last);
  EXPECT_EQ(Binds(*last), 1);
  EXPECT_EQ(BoundAs(*last), "cn=svc,o=org");
  EXPECT_FALSE(InitializeSchemaConnection("t1", "127.0.0.1:636"));
  EXPECT_EQ(dials, 1);

  // Without a service account the connection stays anonymous.
  config::Set(config::Id::LDAPBind, "");
  EXPECT_FALSE(InitializeSchemaConnection("t2", "127.0.0.1:636"));
  EXPECT_EQ(Binds(*last), 0);
}

TEST_F(SchemaCacheTest, InitializeSchemaConnectionFailures) {
  FakeDirectory dir;
  int audits = 0;
  bool dialFails = true;
  std::shared_ptr<testsupport::FakeConn> last;
  SetDirectoryAccess({.Dial = [&](const std::string&) -> std::expected<ConnPtr, Error> {
                        if (dialFails) return std::unexpected(ldapclient::NewError(200, "dial tcp: refused"));
                        last = dir.NewConn(ldapclient::LDAPResultInvalidCredentials);
                        return last;
                      },
                      .ServicePassword = [](const std::string&) { return std::string("wrong"); },
                      .ServiceStartFailed = [&] { ++audits; }});
  config::Set(config::Id::LDAPBind, "cn=svc,o=org");

  // Unreachable: one audit record with both switches on, one error record, no bind.
  config::Set(config::Id::EnableAudit, "true");
  config::Set(config::Id::EnableServiceStartAudit, "true");
  auto err = InitializeSchemaConnection("t1", "127.0.0.1:1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->ResultCode, 200);
  EXPECT_EQ(audits, 1);
  EXPECT_EQ(LogCount({"level=error", "dial tcp: refused", "ldapServer=\"127.0.0.1:1\"", "treeName=t1"}), 1);
  EXPECT_FALSE(SchemaConn("t1"));

  config::Set(config::Id::EnableServiceStartAudit, "TRUE");  // not exactly "true"
  EXPECT_TRUE(InitializeSchemaConnection("t1", "127.0.0.1:1"));
  EXPECT_EQ(audits, 1);

  // A refused bind: an error record naming the account, no audit record, no connection kept.
  dialFails = false;
  err = InitializeSchemaConnection("t1", "127.0.0.1:1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->ResultCode, ldapclient::LDAPResultInvalidCredentials);
  EXPECT_EQ(LogCount("ldapBind=\"cn=svc,o=org\""), 1) << ::testing::PrintToString(Log());
  EXPECT_EQ(audits, 1);
  EXPECT_TRUE(last->IsClosing());
  EXPECT_FALSE(SchemaConn("t1"));
}

// --- The poller ---------------------------------------------------------------------------------

// Sleeps of a poller under test: records the periods asked for and never waits.
struct FakeSleep {
  std::vector<std::chrono::seconds> periods;
  SleepFn Fn() {
    return [this](std::chrono::seconds period, std::stop_token) {
      periods.push_back(period);
      return true;
    };
  }
};

int Count(const std::vector<std::string>& v, std::string_view s) {
  return static_cast<int>(std::count(v.begin(), v.end(), s));
}

TEST_F(SchemaCacheTest, PollerRebuildsOnlyWhenTheTimestampChanged) {
  FakeDirectory dir;
  auto conn = dir.NewConn();
  SetSchemaConn("t1", conn);
  FakeSleep sleep;
  SchemaPoller poller("t1", "127.0.0.1:636", sleep.Fn());

  // The first poll always rebuilds: no timestamp is recorded before it.
  ASSERT_TRUE(poller.Step({}));
  EXPECT_EQ(sleep.periods, std::vector<std::chrono::seconds>{std::chrono::seconds(900)});
  EXPECT_EQ(Count(Requested(*conn), "attributeTypes"), 1);
  EXPECT_EQ(SchemaModifyTime("t1"), "20240101000000Z");
  EXPECT_EQ(SkarnSyntaxOf("t1", "cn"), 1);

  ASSERT_TRUE(poller.Step({}));  // unchanged
  EXPECT_EQ(Count(Requested(*conn), "attributeTypes"), 1);
  EXPECT_EQ(Count(Requested(*conn), "modifyTimestamp"), 2);

  dir.modifyTimestamp = "20240202000000Z";
  dir.attributeTypes.push_back("( 1.2.9 NAME 'later' SYNTAX 1.3.6.1.4.1.32473.1.1.1 )");
  ASSERT_TRUE(poller.Step({}));
  EXPECT_EQ(Count(Requested(*conn), "attributeTypes"), 2);
  EXPECT_EQ(SkarnSyntaxOf("t1", "later"), 1);
  EXPECT_EQ(SchemaModifyTime("t1"), "20240202000000Z");
  EXPECT_EQ(LogCount("created successfully for t1"), 2);
}

TEST_F(SchemaCacheTest, PollerRetriesAFailedRebuildAtTheNextPoll) {
  FakeDirectory dir;
  auto conn = dir.NewConn();
  SetSchemaConn("t1", conn);
  FakeSleep sleep;
  SchemaPoller poller("t1", "127.0.0.1:636", sleep.Fn());

  dir.syntaxError = ldapclient::NewError(ldapclient::LDAPResultBusy, "busy");
  poller.PollOnce();
  EXPECT_EQ(SchemaModifyTime("t1"), "");  // not recorded: the rebuild failed
  EXPECT_EQ(SkarnSyntaxOf("t1", "cn"), 0);

  dir.syntaxError.reset();
  poller.PollOnce();  // same timestamp, but tried again
  EXPECT_EQ(SkarnSyntaxOf("t1", "cn"), 1);
  EXPECT_EQ(SchemaModifyTime("t1"), "20240101000000Z");
  EXPECT_EQ(Count(Requested(*conn), "attributeTypes"), 2);
}

TEST_F(SchemaCacheTest, PollerWithoutATimestampRebuildsNothing) {
  FakeDirectory dir;
  dir.noTimestamp = true;
  auto conn = dir.NewConn();
  SetSchemaConn("t1", conn);
  auto check = IsSchemaUpdated("t1");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Text(), "error while reading modifyTimeStamp of cn=schema");

  FakeSleep sleep;
  SchemaPoller poller("t1", "127.0.0.1:636", sleep.Fn());
  const size_t logged = Log().size();
  poller.PollOnce();
  EXPECT_EQ(Count(Requested(*conn), "attributeTypes"), 0);
  EXPECT_EQ(Log().size(), logged);  // dropped without a record

  // A tree without a schema connection is simply not changed.
  auto none = IsSchemaUpdated("none");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->changed);
}

TEST_F(SchemaCacheTest, PollerReplacesADeadConnection) {
  FakeDirectory dir;
  std::vector<std::shared_ptr<testsupport::FakeConn>> dialled;
  bool dialFails = false;
  uint16_t bindResult = 0;
  SetDirectoryAccess({.Dial = [&](const std::string& address) -> std::expected<ConnPtr, Error> {
                        EXPECT_EQ(address, "127.0.0.1:636");
                        if (dialFails) return std::unexpected(ldapclient::NewError(200, "refused"));
                        dialled.push_back(dir.NewConn(bindResult));
                        return dialled.back();
                      },
                      .ServicePassword = [](const std::string&) { return std::string("secret"); },
                      .ServiceStartFailed = {}});
  config::Set(config::Id::LDAPBind, "cn=svc,o=org");
  config::Set(config::Id::LDAPServer, "127.0.0.1:636");
  auto session = dir.NewConn();
  SetSchemaConn("t1", session);
  FakeSleep sleep;
  SchemaPoller poller("t1", "127.0.0.1:636", sleep.Fn());
  poller.PollOnce();
  ASSERT_EQ(SkarnSyntaxOf("t1", "cn"), 1);

  // The session ends and closes its connection: the next poll fails with 200.
  session->Close();
  dialFails = true;
  poller.PollOnce();  // the dial fails: the dead connection stays
  EXPECT_EQ(SchemaConn("t1"), session);

  dialFails = false;
  bindResult = ldapclient::LDAPResultInvalidCredentials;
  poller.PollOnce();  // the bind fails: logged, the new connection closed, the old entry kept
  ASSERT_EQ(dialled.size(), 1u);
  EXPECT_TRUE(dialled[0]->IsClosing());
  EXPECT_EQ(SchemaConn("t1"), session);
  EXPECT_EQ(LogCount("ldapBind=\"cn=svc,o=org\""), 1);

  bindResult = 0;
  poller.PollOnce();
  ASSERT_EQ(dialled.size(), 2u);
  EXPECT_EQ(SchemaConn("t1"), dialled[1]);
  EXPECT_EQ(BoundAs(*dialled[1]), "cn=svc,o=org");
  EXPECT_EQ(Count(Requested(*dialled[1]), "attributeTypes"), 0);  // not rebuilt at the redial

  poller.PollOnce();  // the new connection is polled as usual; the timestamp did not change
  EXPECT_EQ(Count(Requested(*dialled[1]), "modifyTimestamp"), 1);
  EXPECT_EQ(Count(Requested(*dialled[1]), "attributeTypes"), 0);
  EXPECT_EQ(SkarnSyntaxOf("t1", "cn"), 1);
}

// The service account's password goes to the configured server only: a tree first met on a server that
// a client named goes on with its own sessions' connections, or with none.
TEST_F(SchemaCacheTest, APollerOfAnotherServerNeverDialsAsTheServiceAccount) {
  FakeDirectory dir;
  int dials = 0;
  SetDirectoryAccess({.Dial = [&](const std::string&) -> std::expected<ConnPtr, Error> {
                        ++dials;
                        return dir.NewConn();
                      },
                      .ServicePassword = [](const std::string&) { return std::string("secret"); },
                      .ServiceStartFailed = {}});
  config::Set(config::Id::LDAPBind, "cn=svc,o=org");
  config::Set(config::Id::LDAPServer, "dir.example:636");
  struct Case {
    const char* server;
    bool sessionLeft;  // another session of the tree still has a live connection
  };
  for (const Case& c : {Case{"127.0.0.1:636", false}, Case{"dir.example:1636", false},
                        Case{"DIR.example:636.evil:636", false}, Case{"127.0.0.1:636", true}}) {
    auto dead = dir.NewConn();
    dead->Close();
    SetSchemaConn("t1", dead);
    auto other = dir.NewConn();
    FakeSleep sleep;
    SchemaPoller poller("t1", c.server, sleep.Fn(),
                        [&]() -> ConnPtr { return c.sessionLeft ? other : nullptr; });
    poller.PollOnce();
    EXPECT_EQ(SchemaConn("t1"), c.sessionLeft ? ConnPtr(other) : ConnPtr(dead)) << c.server;
    // Without a way to the tree's own sessions, a poller of a server that is not the configured one
    // dials nothing either.
    SchemaPoller("t1", c.server, sleep.Fn()).PollOnce();
  }
  EXPECT_EQ(dials, 0);
}

TEST_F(SchemaCacheTest, PollPeriodOfZeroOrBelowIsTheDefault) {
  FakeDirectory dir;
  SetSchemaConn("t1", dir.NewConn());
  FakeSleep sleep;
  SchemaPoller poller("t1", "127.0.0.1:636", sleep.Fn());
  config::SetSchemaCacheUpdateFreq(0);
  poller.Step({});
  poller.Step({});
  config::SetSchemaCacheUpdateFreq(-5);
  poller.Step({});
  config::SetSchemaCacheUpdateFreq(30);
  poller.Step({});
  using S = std::chrono::seconds;
  EXPECT_EQ(sleep.periods, (std::vector<S>{S(900), S(900), S(900), S(30)}));
  EXPECT_EQ(LogCount("Schema Cache Update Frequency must be positive"), 2);  // once per bad value
}

TEST_F(SchemaCacheTest, PollerStopsWhenAskedDuringItsSleep) {
  FakeDirectory dir;
  auto conn = dir.NewConn();
  SetSchemaConn("t1", conn);
  config::SetSchemaCacheUpdateFreq(3600);
  std::stop_source stop;
  std::jthread poller([&] { UpdateSchemaCache("t1", "127.0.0.1:636", stop.get_token()); });
  stop.request_stop();
  poller.join();
  EXPECT_TRUE(Requested(*conn).empty());  // stopped before the first period ended

  // Listeners stay for the life of the process: this one keeps its record alive itself.
  auto notified = std::make_shared<std::vector<std::string>>();
  AddSchemaPollListener([notified](const std::string& tree) { notified->push_back(tree); });
  SchemaPoller("t1", "x", [](std::chrono::seconds, std::stop_token) { return true; }).PollOnce();
  EXPECT_EQ(*notified, std::vector<std::string>{"t1"});
}

// Readers see either the tables before a rebuild or those after it, never a mixture: the directory
// flips between two schemas, and every snapshot a reader loads must be wholly one of them.
TEST_F(SchemaCacheTest, ReadersNeverSeeAHalfBuiltTable) {
  constexpr int kAttributes = 300;
  FakeDirectory dir;
  std::vector<std::string> schemaA, schemaB;
  for (int i = 0; i < kAttributes; ++i) {
    schemaA.push_back("( 1.1." + std::to_string(i) + " NAME 'attr" + std::to_string(i) +
                      "' SYNTAX 1.3.6.1.4.1.32473.1.1.1 SINGLE-VALUE )");
    schemaB.push_back("( 1.1." + std::to_string(i) + " NAME 'attr" + std::to_string(i) +
                      "' SYNTAX 1.3.6.1.4.1.32473.1.1.8 )");
  }
  dir.attributeTypes = schemaA;
  SetSchemaConn("t1", dir.NewConn());
  ASSERT_FALSE(GetComplexAttributeToSkarnSyntaxMap("t1"));

  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, loads{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      while (!done) {
        const SchemaTablesPtr t = GetSchemaTables("t1");
        const int8_t first = SkarnSyntaxOf(t.get(), "attr0");
        const Cardinality cardinality = CardinalityOf(t.get(), "attr0");
        const bool a = first == 1 && cardinality == Cardinality::SingleValued;
        const bool b = first == 8 && cardinality == Cardinality::MultiValued;
        if (!a && !b) ++mixed;
        for (int i = r; i < kAttributes; i += 7) {
          if (SkarnSyntaxOf(t.get(), "ATTR" + std::to_string(i)) != first ||
              CardinalityOf(t.get(), "attr" + std::to_string(i)) != cardinality) {
            ++mixed;
          }
        }
        if (t->ComplexAttributeToSkarnSyntaxMap.size() != kAttributes) ++mixed;
        ++loads;
      }
    });
  }
  for (int round = 0; round < 60; ++round) {
    {
      std::lock_guard lock(dir.mu);
      dir.attributeTypes = (round % 2 == 0) ? schemaB : schemaA;
    }
    ASSERT_FALSE(GetComplexAttributeToSkarnSyntaxMap("t1"));
  }
  done = true;
  readers.clear();
  EXPECT_EQ(mixed, 0);
  EXPECT_GT(loads, 0);
}

}  // namespace
}  // namespace quellis::schemacache
