// The static-page and entitlements savers against a real directory (tests/peers slapd, whose test schema
// has a "Velkor-SharedProfile" class): what the directory itself says to the modifies they send, which
// must never carry a value twice nor remove an attribute that is not there.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "handlers/entitlement/entitlements.hpp"
#include "handlers/entitlement/sandbox_people_testing.hpp"
#include "handlers/entitlement/save.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/update.hpp"
#include "schemacache/schema_cache.hpp"
#include "support/slapd_suite.hpp"

namespace quellis::entitlement {
namespace {

using L = std::vector<std::string>;

class SaveSlapdTest : public testing::SandboxPeopleSuite {
 protected:
  void SetUp() override {
    SlapdSuite::SetUp();
    session_ = UserSession();
    ASSERT_TRUE(session_.Conn);
    // The value codec's syntax table, as a first login fills it.
    schemacache::SetSchemaConn(session_.TreeName, session_.Conn);
    ASSERT_FALSE(schemacache::GetComplexAttributeToSkarnSyntaxMap(session_.TreeName));
    auto add = ldapclient::NewAddRequest(policy_, {});
    add.Attribute("objectClass", {"Velkor-SharedProfile"});
    add.Attribute("cn", {"pol"});
    ASSERT_TRUE(session_.Conn->Add(add));
    for (const auto& cn : {"pu1", "pu2", "pu3"}) {
      AddPerson(session_.Conn, cn);
      if (HasFatalFailure()) return;
    }
  }
  void TearDown() override {
    if (session_.Conn) {
      for (const auto& cn : {"pol", "pu1", "pu2", "pu3"}) {
        (void)session_.Conn->Del(ldapclient::NewDelRequest(Dn(cn), {}));
      }
      session_.Conn->Close();
    }
    SlapdSuite::TearDown();
  }

  L Stored(const std::string& attribute) {
    auto [result, err] = session_.Conn->Search(ldapclient::NewSearchRequest(
        policy_, ldapclient::ScopeBaseObject, 0, ldapclient::SearchBound::BaseRead(), 0, false,
        "(objectClass=*)", {attribute}, {}));
    EXPECT_FALSE(err);
    L values = result.Entries.empty() ? L{} : result.Entries[0].GetAttributeValues(attribute);
    std::sort(values.begin(), values.end());
    return values;
  }
  // A person's cn, or an RDN in another spelling ("commonName=pu4") below the sandbox.
  L Dns(L cns) const {
    L out;
    for (const auto& cn : cns) {
      out.push_back(cn.find('=') == std::string::npos ? Dn(cn) : cn + "," + slapd_->Info().sandboxDn);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  const std::string policy_ = "cn=pol," + slapd_->Info().sandboxDn;
  auth::Session session_;
};

TEST_F(SaveSlapdTest, StaticPage) {
  struct Case {
    std::string name;
    L included, excluded;
    std::string pattern;
    L equivalentToMe, excludedMember, member;
  } cases[] = {
      {"DNs given twice are written once",
       {"pu4", "pu4"},
       {"pu2", "pu2"},
       "pu*",
       {"pu4"},
       {"pu2"},
       {"pu1", "pu3", "pu4"}},
      // The directory matches DN values by their RDNs: another letter case is the same value to it. The
      // lists go out sorted, so "PU4" is the spelling given first and kept.
      {"spellings of one DN are written once",
       {"pu4", "PU4"},
       {"pu2", "PU2"},
       "pu*",
       {"PU4"},
       {"PU2"},
       {"pu1", "pu3", "PU4"}},
      {"an included DN that the query finds in another spelling is one member",
       {"PU1"},
       {},
       "pu*",
       {"PU1"},
       {},
       {"pu1", "pu2", "pu3"}},
      // The type by another name or by its OID names the same entry: one value to the directory, which
      // refuses the pair, and an exclusion of the entry the query finds.
      {"a commonName= member beside a cn= one, an exclusion by OID",
       {"pu4", "commonName=PU4"},
       {"2.5.4.3=pu2"},
       "pu*",
       {"pu4"},
       {"pu2"},
       {"pu1", "pu3", "pu4"}},
      {"stored lists written over", {"pu1"}, {"pu3"}, "pu*", {"pu1"}, {"pu3"}, {"pu1", "pu2"}},
      {"stored lists removed", {}, {}, "pu*", {}, {}, {"pu1", "pu2", "pu3"}},
      {"nothing stored: nothing removed", {}, {}, "pu*", {}, {}, {"pu1", "pu2", "pu3"}},
      {"nobody found: every member removed", {}, {}, "nobody", {}, {}, {}},
      {"nobody found, none stored", {}, {}, "nobody", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto err =
        SaveEntitlementPolicyStaticPage(policy_, Dns(c.included), Dns(c.excluded), session_, Page(c.pattern));
    ASSERT_FALSE(err) << c.name << ": " << err->Text();
    EXPECT_EQ(Stored("equivalentToMe"), Dns(c.equivalentToMe)) << c.name;
    EXPECT_EQ(Stored("excludedMember"), Dns(c.excludedMember)) << c.name;
    EXPECT_EQ(Stored("member"), Dns(c.member)) << c.name;
  }
}

TEST_F(SaveSlapdTest, EntitlementsPage) {
  const std::string drv = Dn("Drv"), group = "cn=Group," + Dn("Drv");
  auto page = [&](L values) {
    SPEntitlement e;
    e.entitlementDN = group;
    e.name = "Group";
    for (const auto& v : values) e.groupEntitlements.push_back({"", v, ""});
    EntitlementsPageData p;
    p.appliedEntitlements.push_back({drv, "", "", {e}});
    return p;
  };
  const auto ref = [&](const std::string& v) {
    return group + "#0#<ref>\n\t<param>" + v + "</param>\n</ref>";
  };

  ASSERT_FALSE(SaveEntitlementPolicyEntitlementsPage(policy_, session_, page({"v1", "v2", "v3"})));
  const L document = Stored("Velkor-SPDisplayEntitlements");
  ASSERT_EQ(document.size(), 1u);
  EXPECT_EQ(document[0], *BuildAppliedEntitlements(page({"v1", "v2", "v3"}).appliedEntitlements)->document);
  EXPECT_EQ(Stored("Velkor-EntitlementRef"), (L{ref("v1"), ref("v2"), ref("v3")}));

  ASSERT_FALSE(SaveEntitlementPolicyEntitlementsPage(policy_, session_, page({"w"})));
  EXPECT_EQ(Stored("Velkor-EntitlementRef"), (L{ref("w")}));

  // A value chosen twice makes the same reference twice: the directory refuses the one modify, and
  // neither attribute changes.
  auto twice = SaveEntitlementPolicyEntitlementsPage(policy_, session_, page({"x", "x"}));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->ResultCode, 20);
  EXPECT_EQ(Stored("Velkor-EntitlementRef"), (L{ref("w")}));

  for (const char* name : {"removed", "none stored: nothing removed"}) {
    auto err = SaveEntitlementPolicyEntitlementsPage(policy_, session_, {});
    ASSERT_FALSE(err) << name << ": " << err->Text();
    EXPECT_EQ(Stored("Velkor-SPDisplayEntitlements"), L{}) << name;
    EXPECT_EQ(Stored("Velkor-EntitlementRef"), L{}) << name;
  }
}

}  // namespace
}  // namespace quellis::entitlement
