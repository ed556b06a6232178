/*
 * Feeds scripted schema definitions through fake connections into the engine's caches and checks
 * what the readers and class tests then answer. Fills run either directly on the test's thread or
 * in the background, and background ones must be waited for before their result is asserted. The
 * caches and schema connections belong to the whole process, so the fixture resets them around
 * each test. Reading an unfilled cache can itself start a fill, which is why the order of reads,
 * waits and changes to the fake directory matters.
 */
#include "schemacache/engine_schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.hpp"
#include "schemacache/poller.hpp"
#include "schemacache/schema_cache.hpp"
#include "schemacache/schema_conn_testing.hpp"
#include "support/process_state.hpp"

namespace quellis::schemacache {
namespace {

using schemacache::testing::NewSchemaConn;
using schemacache::testing::Requested;
using schemacache::testing::SearchReply;
using L = std::vector<std::string>;

// Covers one native name that replaces the LDAP name as key, two LDAP names without a native one,
// and two attributes that claim the same native name.
const L kAttributeTypes = {
    "( 1.1 NAME 'loginScript' SYNTAX 1.3.6.1.4.1.1466.115.121.1.5 X-SKARN_NAME 'Login Script' )",
    "( 2.5.4.3 NAME ( 'cn' 'commonName' ) SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
    "( 1.2 NAME 'first' X-SKARN_NAME 'Shared Name' )",
    "( 1.3 NAME 'second' X-SKARN_NAME 'Shared Name' X-SKARN_HIDDEN '1' )",
};
// The chain inetOrgPerson, organizationalPerson, person, top gives the walks several levels to
// climb. The inetOrgPerson definition is two adjacent literals joined into one element, so the
// list holds 8 classes.
const L kObjectClasses = {
    "( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )",
    "( 2.5.6.6 NAME 'person' DESC 'a person' SUP top STRUCTURAL MUST ( sn $ cn ) )",
    "( 2.5.6.7 NAME 'organizationalPerson' SUP person STRUCTURAL )",
    "( 2.16.840.1.113730.3.2.2 NAME 'inetOrgPerson' SUP organizationalPerson STRUCTURAL "
    "X-SKARN_NAME ( 'Inet Org Person' 'User' ) )",
    "( 9.1 NAME ( 'auxOne' 'auxAlias' ) SUP top AUXILIARY )",
    "( 9.2 NAME 'notAux' SUP top auxiliary )",
    // A cycle of superior classes.
    "( 9.3 NAME 'loopA' SUP loopB STRUCTURAL )",
    "( 9.4 NAME 'loopB' SUP loopA STRUCTURAL )",
};

// A fake directory whose answers a test can change; counts the searches per attribute.
struct FakeDirectory {
  // Held while a search is answered, since fills on several threads may share one directory. Tests
  // change the fields without it, at points where no fill is running.
  std::mutex mu;
  L attributeTypes = kAttributeTypes;
  L objectClasses = kObjectClasses;
  // Checked before `empty`, so a directory with both flags set answers with the error.
  bool fail = false;
  bool empty = false;

  std::shared_ptr<testsupport::FakeConn> NewConn() {
    // The script keeps a pointer to this directory, which must therefore outlive every search on
    // its connections. TearDown runs after a test's locals are gone, so a test has to wait for its
    // background fills itself.
    return NewSchemaConn([this](const std::string& attribute) {
      std::lock_guard lock(mu);
      if (fail) return SearchReply{{}, ldapclient::NewError(ldapclient::LDAPResultBusy, "busy")};
      if (empty) return SearchReply{};
      if (attribute == "attributeTypes") return SearchReply{attributeTypes, std::nullopt};
      if (attribute == "objectClasses") return SearchReply{objectClasses, std::nullopt};
      // Any other attribute gets one fixed value, so repeated polls read the same answer.
      return SearchReply{{"20240101000000Z"}, std::nullopt};
    });
  }
};

int Count(const L& v, std::string_view s) { return static_cast<int>(std::count(v.begin(), v.end(), s)); }

class EngineSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records left by an earlier test would make a fill for the same tree name return at once,
    // without searching.
    testsupport::ResetProcessState();
    logger::SetStderrForTest([](std::string_view) {});
  }
  void TearDown() override { testsupport::ResetProcessState(); }
};

TEST(TrimSchemaStringTest, KeepsTheTextAfterTheLastSlash) {
  // The result has one entry per input, so unusable names become "" instead of vanishing. The
  // second link decodes to a path ending in "/a/b" and keeps only "b", while "%20" stays as it is.
  EXPECT_EQ(TrimSchemaAttributesString({"/Quellis%2Fv1%2Ft%2Fschema%2Fattributes%2Fcn",
                                        "/Quellis%2Fv1%2Ft%2Fschema%2Fattributes%2Fa%2Fb", "plain", "ends/",
                                        "", "/schema/objectClasses/Login%20Script"}),
            (L{"cn", "b", "", "", "", "Login%20Script"}));
  EXPECT_EQ(TrimSchemaClassesString({"/x%2FinetOrgPerson"}), L{"inetOrgPerson"});
}

TEST_F(EngineSchemaTest, AttributeCachesUnderLdapAndNativeNames) {
  FakeDirectory dir;
  InitializeAttributesSchema("t1", dir.NewConn());
  const auto list = GlobalAttributesSchema("t1");
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[1].Name, (L{"cn", "commonName"}));
  // Only the record's names are trimmed. The syntax link carries the tree name and the OID without
  // its dots: 1.3.6.1.4.1.1466.115.121.1.15 becomes 1361411466115121115.
  EXPECT_EQ((*list)[1].Syntax,
            "/Quellis%2Fv1%2Ft1%2Fschema%2Fsyntaxes%2F1361411466115121115");  // stays a link
  const auto names = GlobalTarnToSkarnAttrNameMap("t1");
  ASSERT_TRUE(names->IsSet);
  // A native name takes the place of the LDAP name as key, so looking up "loginScript" finds
  // nothing.
  EXPECT_EQ(names->AttrNameMap.at("Login Script"), L{"loginScript"});
  EXPECT_FALSE(names->AttrNameMap.contains("loginScript"));
  // Without a native name each LDAP name becomes a key, and both keys hold the full list.
  EXPECT_EQ(names->AttrNameMap.at("cn"), (L{"cn", "commonName"}));
  EXPECT_EQ(names->AttrNameMap.at("commonName"), (L{"cn", "commonName"}));
  EXPECT_EQ(names->AttrNameMap.at("Shared Name"), L{"second"});  // the later record wins
  EXPECT_EQ((*list)[3].Extensions.at("X-SKARN_HIDDEN"), "1");
  EXPECT_FALSE(GlobalTarnToSkarnAttrNameMap("other")->IsSet);
  EXPECT_TRUE(GlobalAttributesSchema("other")->empty());
}

TEST_F(EngineSchemaTest, ObjectClassCaches) {
  FakeDirectory dir;
  InitializeObjectClassesSchema("t1", dir.NewConn());
  const auto sup = GlobalSupClassMap("t1");
  ASSERT_TRUE(sup->IsSet);
  EXPECT_EQ(sup->SupClasses.at("inetOrgPerson"), L{"organizationalPerson"});
  // A class without SUP still gets an entry, with an empty list, so `at` does not throw for it.
  EXPECT_EQ(sup->SupClasses.at("top"), L{});
  EXPECT_EQ(sup->SupClasses.at("auxAlias"), L{"top"});
  const auto names = GlobalTarnToSkarnClassNameMap("t1");
  EXPECT_EQ(names->ClassNameMap.at("Inet Org Person"), L{"inetOrgPerson"});
  // Each native name of a class is a key of its own, leading to the same LDAP names.
  EXPECT_EQ(names->ClassNameMap.at("User"), L{"inetOrgPerson"});
  EXPECT_FALSE(names->ClassNameMap.contains("inetOrgPerson"));
  EXPECT_EQ(names->ClassNameMap.at("person"), L{"person"});
  const auto aux = GlobalAuxClassSet("t1");
  EXPECT_EQ(aux->AuxClassSet,
            (std::unordered_set<std::string>{"auxOne", "auxAlias"}));  // "auxiliary" is no kind
  const auto classes = GlobalObjectClassesSchema("t1");
  ASSERT_EQ(classes->size(), kObjectClasses.size());
  EXPECT_EQ((*classes)[1].Name, L{"person"});
  EXPECT_EQ((*classes)[1].Must->at(0), "/Quellis%2Fv1%2Ft1%2Fschema%2Fattributes%2Fsn");  // stays a link
}

TEST_F(EngineSchemaTest, ClassTestsFromTheMapOrFromTheCallersList) {
  FakeDirectory dir;
  // Before the fill, the caller's list stands in for the map.
  std::vector<SchemaObjectClass> list;
  for (const auto& d : kObjectClasses) {
    auto oc = schemacache::parseObjectClassToJson(d, "");
    // Trimmed to plain names because the class tests compare plain names. `Sup` is checked first,
    // as "top" has none.
    oc.Name = TrimSchemaClassesString(*oc.Name);
    if (oc.Sup) oc.Sup = TrimSchemaClassesString(*oc.Sup);
    list.push_back(std::move(oc));
  }
  // The unfilled pass must come first: once the map is installed, the caller's list no longer
  // stands in for it.
  for (bool filled : {false, true}) {
    if (filled) InitializeObjectClassesSchema("t1", dir.NewConn());
    const std::vector<SchemaObjectClass> none;
    const auto& classes = filled ? none : list;
    SCOPED_TRACE(filled ? "from the map" : "from the list");
    EXPECT_TRUE(IsOfParentCLass("t1", "inetOrgPerson", "person", classes));
    EXPECT_TRUE(IsOfParentCLass("t1", "inetOrgPerson", "top", classes));
    EXPECT_FALSE(IsOfParentCLass("t1", "person", "inetOrgPerson", classes));
    // A class is not its own superior, unless a cycle leads back to it as for loopA below.
    EXPECT_FALSE(IsOfParentCLass("t1", "inetOrgPerson", "inetOrgPerson", classes));
    EXPECT_TRUE(IsOfClass("t1", "inetOrgPerson", "person", true, classes));  // two levels below
    EXPECT_FALSE(IsOfClass("t1", "inetOrgPerson", "person", false, classes));
    EXPECT_TRUE(IsOfClass("t1", "person", "person", false, classes));
    // Equal names are not enough when both are empty: an empty class name matches nothing.
    EXPECT_FALSE(IsOfClass("t1", "", "", true, classes));
    EXPECT_FALSE(IsOfClass("t1", "person", "", true, classes));
    // "Top" with the derived flag is only Top itself.
    EXPECT_TRUE(IsOfClass("t1", "Top", "Top", true, classes));
    EXPECT_FALSE(IsOfClass("t1", "person", "Top", true, classes));
    // A cycle ends the walk.
    EXPECT_FALSE(IsOfParentCLass("t1", "loopA", "person", classes));
    // The walk goes from loopA to loopB and back to loopA, which matches before the cycle ends it.
    // Asked for "person", the same walk finds no match and gives false.
    EXPECT_TRUE(IsOfParentCLass("t1", "loopA", "loopA", classes));
    EXPECT_FALSE(IsOfParentCLass("t1", "unknown", "top", classes));
  }
}

TEST_F(EngineSchemaTest, AFailedOrEmptyFillIsTriedAgain) {
  FakeDirectory dir;
  auto conn = dir.NewConn();
  dir.fail = true;
  InitializeAttributesSchema("t1", conn);
  InitializeObjectClassesSchema("t1", conn);
  EXPECT_FALSE(GlobalTarnToSkarnAttrNameMap("t1")->IsSet);
  EXPECT_FALSE(GlobalSupClassMap("t1")->IsSet);

  dir.fail = false;
  dir.empty = true;  // a connection that may not read cn=schema finds nothing
  InitializeAttributesSchema("t1", conn);
  EXPECT_TRUE(GlobalAttributesSchema("t1")->empty());

  dir.empty = false;
  InitializeAttributesSchema("t1", conn);
  InitializeObjectClassesSchema("t1", conn);
  EXPECT_TRUE(GlobalTarnToSkarnAttrNameMap("t1")->IsSet);
  EXPECT_TRUE(GlobalSupClassMap("t1")->IsSet);
  // One search each for the failed, the empty and the successful fill.
  EXPECT_EQ(Count(Requested(*conn), "attributeTypes"), 3);

  InitializeAttributesSchema("t1", conn);  // filled: no more searches
  EXPECT_EQ(Count(Requested(*conn), "attributeTypes"), 3);
}

TEST_F(EngineSchemaTest, RetriedAtTheNextUseOnTheTreesSchemaConnection) {
  FakeDirectory dir;
  // The first login's session connection: closed at logout before the fills could read anything.
  auto session = dir.NewConn();
  session->Close();
  StartEngineSchemaFills("t1", session);
  WaitForEngineSchemaFills();
  EXPECT_FALSE(GlobalSupClassMap("t1")->IsSet);  // no schema connection for the tree yet: nothing to retry on

  // The poller has installed a service-account connection meanwhile; the next use tries again.
  auto service = dir.NewConn();
  schemacache::SetSchemaConn("t1", service);
  // The use that asks for the retry does not wait for it, so this call still has only the empty
  // list to go by.
  EXPECT_FALSE(IsOfParentCLass("t1", "inetOrgPerson", "person", {}));  // answered from the empty list
  WaitForEngineSchemaFills();
  EXPECT_TRUE(GlobalSupClassMap("t1")->IsSet);
  EXPECT_TRUE(IsOfParentCLass("t1", "inetOrgPerson", "person", {}));
  EXPECT_EQ(Count(Requested(*service), "objectClasses"), 1);
  EXPECT_EQ(Count(Requested(*service), "attributeTypes"), 0);  // only the cache that was used

  // Each kind of cache is retried by its own use; the class fill above left the attribute names
  // unfilled.
  EXPECT_FALSE(GlobalTarnToSkarnAttrNameMap("t1")->IsSet);
  WaitForEngineSchemaFills();
  EXPECT_TRUE(GlobalTarnToSkarnAttrNameMap("t1")->IsSet);
}

TEST_F(EngineSchemaTest, AnEndedTreeGetsNoFillBack) {
  FakeDirectory dir;
  auto conn = dir.NewConn();
  schemacache::SetSchemaConn("t1", conn);
  // The tree's fills were started and the tree ended; a reader still asks for its caches.
  StartEngineSchemaFills("t1", conn);
  // Both fills must have finished before the drop, or a late search of theirs would change the
  // count taken below.
  WaitForEngineSchemaFills();
  DropEngineSchema("t1");
  const size_t searches = Requested(*conn).size();
  EXPECT_FALSE(GlobalSupClassMap("t1")->IsSet);
  EXPECT_FALSE(GlobalTarnToSkarnAttrNameMap("t1")->IsSet);
  WaitForEngineSchemaFills();
  EXPECT_EQ(Requested(*conn).size(), searches) << "no fill is retried for a tree that has ended";
  EXPECT_FALSE(GlobalSupClassMap("t1")->IsSet);
}

TEST_F(EngineSchemaTest, RetriedAtTheNextPoll) {
  FakeDirectory dir;
  dir.fail = true;
  auto conn = dir.NewConn();
  schemacache::SetSchemaConn("t1", conn);
  StartEngineSchemaFills("t1", conn);
  WaitForEngineSchemaFills();
  ASSERT_FALSE(GlobalSupClassMap("t1")->IsSet);
  // The read above asked for a retry too. It has to end while the directory still fails, or it
  // could fill the cache in place of the poll.
  WaitForEngineSchemaFills();

  dir.fail = false;
  schemacache::SchemaPoller("t1", "127.0.0.1:636", [](std::chrono::seconds, std::stop_token) {
    return true;
  }).PollOnce();
  WaitForEngineSchemaFills();
  // Copied before the reads below, so that only the poll can have led to these searches.
  const auto requested = Requested(*conn);
  EXPECT_TRUE(GlobalSupClassMap("t1")->IsSet);
  EXPECT_TRUE(GlobalTarnToSkarnAttrNameMap("t1")->IsSet);

  // Complete caches are not searched again at later polls.
  schemacache::SchemaPoller("t1", "127.0.0.1:636", [](std::chrono::seconds, std::stop_token) {
    return true;
  }).PollOnce();
  WaitForEngineSchemaFills();
  EXPECT_EQ(Count(Requested(*conn), "objectClasses"), Count(requested, "objectClasses"));
}

TEST_F(EngineSchemaTest, ConcurrentFillsInstallOnce) {
  FakeDirectory dir;
  std::vector<std::shared_ptr<testsupport::FakeConn>> conns;
  for (int i = 0; i < 8; ++i) conns.push_back(dir.NewConn());
  {
    // Leaving this scope joins the 16 threads, two for each of 8 connections, so all fills are
    // over before the checks. The captured references stay valid because `conns` does not grow
    // meanwhile.
    std::vector<std::jthread> fills;
    for (auto& c : conns) {
      fills.emplace_back([&c] { InitializeObjectClassesSchema("t1", c); });
      fills.emplace_back([&c] { InitializeAttributesSchema("t1", c); });
    }
  }
  EXPECT_EQ(GlobalAuxClassSet("t1")->AuxClassSet.size(), 2u);
  // Installing a second fill's records on top of the first would show here as more than 8 classes.
  EXPECT_EQ(GlobalObjectClassesSchema("t1")->size(), kObjectClasses.size());
  EXPECT_EQ(GlobalAttributesSchema("t1")->size(), kAttributeTypes.size());
}

}  // namespace
}  // namespace quellis::schemacache
