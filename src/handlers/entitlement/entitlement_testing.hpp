#pragma once
// For the entitlement tests: the synchronization fixture's fake directory server with the
// entitlements driver cn=RBE, the container cn=EP holding cn=P1 and cn=P2 below the driver set, and
// the subschema of the selection criteria loaded into the tree's caches (engine caches, value codec,
// syntax OIDs) as a first login loads them.
#include <string>
#include <vector>

#include "handlers/trell_extensions/trell_testing.hpp"
#include "ldap/connections.hpp"
#include "schemacache/engine_schema.hpp"
#include "schemacache/schema_cache.hpp"
#include "schemacache/tree_init.hpp"

namespace quellis::entitlement::testing {

inline const std::string kSet = "cn=Set,o=system";
inline const std::string kContainer = "cn=EP,cn=Set,o=system";
inline const std::string kDriver = "cn=RBE,cn=Set,o=system";
inline const std::string kServer = "cn=srv,o=system";
inline const std::string kTypedServer = ".cn=srv.o=system.T=fakedir-tree.";
// The drivers of the driver entitlements tree (DriverEntitlementsTree).
inline const std::string kDrv = "cn=Drv,cn=Set,o=system";
inline const std::string kDrv2 = "cn=Drv2,cn=Set,o=system";
inline const std::string kDrvAD = "cn=Active Directory,cn=Set,o=system";
inline const std::string kPolicy = "cn=P1,cn=EP,cn=Set,o=system";

class EntitlementTest : public trell_extensions::testing::TrellFakeTest {
 protected:
  void SetUp() override {
    TrellFakeTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Engine({{"action", "entitlement_tree"}}));
    LoadSchema();
    ASSERT_TRUE(fake_->ClearRequests());
  }
  void TearDown() override {
    TrellFakeTest::TearDown();
    ResetTree();
  }

  void LoadSchema() {
    const std::string tree(trell_extensions::testing::kTree);
    schemacache::ResetEngineSchemaForTest();
    schemacache::ResetTreesForTest();  // with the schema cache
    ldap::OidMap().Clear();
    schemacache::SetSchemaConn(tree, conn_);
    ASSERT_FALSE(schemacache::GetComplexAttributeToSkarnSyntaxMap(tree));
    schemacache::InitializeAttributesSchema(tree, conn_);
    schemacache::InitializeObjectClassesSchema(tree, conn_);
    ASSERT_FALSE(ldap::GetAllSyntaxOidsToMap(*conn_, tree, fake_->Address()));
  }

  // The entitlement entries as the fake puts them (what a case changed is put back).
  void ResetEntitlementTree() {
    ResetTree();
    ASSERT_TRUE(Engine({{"action", "entitlement_tree"}}));
    ASSERT_TRUE(fake_->ClearRequests());
  }

  // The entitlements the drivers of the set offer: cn=Drv (app-description "AD", a binary GUID starting
  // with 0xFF) with Group (query-app, cached), Account (values), Flag (interpretive variables) and Bad (no
  // XML) directly below it and two entitlement configurations; cn=Drv2 with one entitlement two levels
  // down; cn=Active Directory (no manifest) with Account. `applied` "valid" or "broken" puts that
  // applied-entitlements document on cn=P1 (the valid one: Group of cn=Drv with v1 to v3, and
  // "AccountActive Directory").
  void DriverEntitlementsTree(const std::string& applied = "") {
    nlohmann::json command{{"action", "entitlement_drivers"}};
    if (!applied.empty()) command["applied"] = applied;
    ASSERT_TRUE(Engine(command));
    ASSERT_TRUE(fake_->ClearRequests());
  }

  // The engine reports the entitlements driver running (2) with start option 1.
  void Running(const std::string& server = kTypedServer) {
    ASSERT_TRUE(Engine({{"action", "state"}, {"driver", kDriver}, {"server", server}, {"states", {2}}}));
    ASSERT_TRUE(Engine({{"action", "start_option"}, {"driver", kDriver}, {"server", server}, {"option", 1}}));
  }

  void Priorities(const std::vector<std::string>& values) {
    testpeers::Attributes attrs{{"objectClass", {"top", "Velkor-SharedProfileSet"}}, {"cn", {"EP"}}};
    if (!values.empty()) attrs.push_back({"Velkor-SPPriority", values});
    ASSERT_TRUE(fake_->PutEntry(kContainer, attrs));
  }
  std::vector<std::string> StoredPriorities() {
    auto tree = fake_->Tree();
    EXPECT_TRUE(tree) << tree.error();
    if (!tree) return {};
    return (*tree)[kContainer].value("Velkor-SPPriority", std::vector<std::string>{});
  }

  void Manifest(const std::string& xml) {
    ASSERT_TRUE(fake_->PutEntry(
        "cn=Drv," + kSet,
        {{"objectClass", {"top", "Velkor-Driver"}}, {"cn", {"Drv"}}, {"Velkor-ConfigManifest", {xml}}}));
  }

  // The driver set's servers cn=srv, cn=srv1, ... (none: no server list), the entitlements driver's
  // start option on each as given.
  void Servers(const std::vector<int>& options) {
    std::vector<std::string> dns;
    for (size_t i = 0; i < options.size(); ++i) {
      const std::string cn = i == 0 ? "srv" : "srv" + std::to_string(i);
      dns.push_back("cn=" + cn + ",o=system");
      ASSERT_TRUE(fake_->PutEntry(
          dns.back(), {{"objectClass", {"top", "corvelServer"}}, {"cn", {cn}}, {"dsRevision", {"1051063"}}}));
      ASSERT_TRUE(Engine({{"action", "start_option"},
                          {"driver", kDriver},
                          {"server", ".cn=" + cn + ".o=system.T=fakedir-tree."},
                          {"option", options[i]}}));
    }
    testpeers::Attributes set{{"objectClass", {"top", "Velkor-DriverSet"}}, {"cn", {"Set"}}};
    if (!dns.empty()) set.push_back({"Velkor-ServerList", dns});
    ASSERT_TRUE(fake_->PutEntry(kSet, set));
  }

  void Revision(const std::vector<std::string>& values) {
    testpeers::Attributes attrs{{"objectClass", {"top", "corvelServer"}}, {"cn", {"srv"}}};
    if (!values.empty()) attrs.push_back({"dsRevision", values});
    ASSERT_TRUE(fake_->PutEntry(kServer, attrs));
  }

  // The decoded fields of the engine requests of an OID.
  std::vector<nlohmann::json> EngineFields(const std::string& oid) {
    std::vector<nlohmann::json> out;
    for (auto& r : Received(oid)) out.push_back(r.json.value("engine", nlohmann::json::object()));
    return out;
  }
};

}  // namespace quellis::entitlement::testing
