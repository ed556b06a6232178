// The engine schema caches filled from a real slapd's subschema (tests/peers): slapd's own class
// hierarchy (inetOrgPerson -> organizationalPerson -> person -> top) and the test schema.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldapclient/conn.hpp"
#include "logger/logger.hpp"
#include "schemacache/engine_schema.hpp"
#include "schemacache/schema_cache.hpp"
#include "support/slapd_suite.hpp"

namespace quellis::schemacache {
namespace {

using L = std::vector<std::string>;

using EngineSchemaSlapdTest = testsupport::SlapdSuite;

TEST_F(EngineSchemaSlapdTest, ClassTestsOverSlapdsHierarchy) {
  auto conn = UserConn();
  StartEngineSchemaFills("quellis-test", conn);
  // The start call returns without waiting for its fills, so without this wait the reads below
  // could still find IsSet false.
  WaitForEngineSchemaFills();

  const auto sup = GlobalSupClassMap("quellis-test");
  ASSERT_TRUE(sup->IsSet);
  EXPECT_EQ(sup->SupClasses.at("inetOrgPerson"), L{"organizationalPerson"});
  // Once the map is filled it answers the class tests; passing an empty list shows that the true
  // answers below come from slapd's schema.
  const std::vector<SchemaObjectClass> none;
  EXPECT_TRUE(IsOfParentCLass("quellis-test", "inetOrgPerson", "person", none));
  EXPECT_TRUE(IsOfParentCLass("quellis-test", "inetOrgPerson", "top", none));
  EXPECT_FALSE(IsOfParentCLass("quellis-test", "person", "inetOrgPerson", none));
  EXPECT_TRUE(IsOfClass("quellis-test", "inetOrgPerson", "person", true, none));
  // Without the derived flag only the class's own name matches, so the path through
  // organizationalPerson to person does not count.
  EXPECT_FALSE(IsOfClass("quellis-test", "inetOrgPerson", "person", false, none));
  EXPECT_FALSE(IsOfClass("quellis-test", "groupOfNames", "person", true, none));
  EXPECT_TRUE(GlobalAuxClassSet("quellis-test")->AuxClassSet.contains("qtTestObject"));
  EXPECT_FALSE(GlobalAuxClassSet("quellis-test")->AuxClassSet.contains("person"));

  const auto attrs = GlobalTarnToSkarnAttrNameMap("quellis-test");
  ASSERT_TRUE(attrs->IsSet);
  // A key leads to all names of the attribute, not just the one looked up: qtAlias gives
  // qtNickname as well.
  EXPECT_EQ(attrs->AttrNameMap.at("qtAlias"), (L{"qtNickname", "qtAlias"}));
  EXPECT_EQ(attrs->AttrNameMap.at("cn"), (L{"cn", "commonName"}));
  conn->Close();
}

TEST_F(EngineSchemaSlapdTest, FillsOnAClosedSessionConnectionAreRetriedOnTheSchemaConnection) {
  auto session = UserConn();
  session->Close();  // the first login ended before its fills ran
  StartEngineSchemaFills("quellis-test", session);
  WaitForEngineSchemaFills();
  // This read asks for a retry too, but the tree has no schema connection yet, so there is nothing
  // to run it on.
  EXPECT_FALSE(GlobalSupClassMap("quellis-test")->IsSet);

  auto schemaConn = UserConn();
  schemacache::SetSchemaConn("quellis-test", schemaConn);
  EXPECT_FALSE(GlobalSupClassMap("quellis-test")->IsSet);  // this use asks for the retry
  WaitForEngineSchemaFills();
  // The empty list alone would give false here, so a true answer shows that the retried fill has
  // installed the superior-class map.
  EXPECT_TRUE(IsOfParentCLass("quellis-test", "inetOrgPerson", "person", {}));
  schemaConn->Close();
}

}  // namespace
}  // namespace quellis::schemacache
