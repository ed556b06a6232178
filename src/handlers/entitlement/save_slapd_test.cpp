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
    for (const auto& cn : kPeople) {
      AddPerson(session_.Conn, cn);
      if (HasFatalFailure()) return;
    }
  }
  void TearDown() override {
    if (session_.Conn) {
      (void)session_.Conn->Del(ldapclient::NewDelRequest(policy_, {}));
      for (const auto& cn : kPeople) {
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
  // A person's cn, or an RDN in another spelling ("commonName=qu4") below the sandbox.
  L Dns(L cns) const {
    L out;
    for (const auto& cn : cns) {
      out.push_back(cn.find('=') == std::string::npos ? Dn(cn) : cn + "," + slapd_->Info().sandboxDn);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The static page as the save route writes it: each member read first, then the DNs the directory
  // returned stored.
  std::optional<ldapclient::Error> Save(const L& included, const L& excluded, const std::string& pattern) {
    SPStaticMembersPageInfo page{Dns(included), Dns(excluded)};
    auto read = ReadStaticMembers(page, session_);
    if (!read) return read.error();
    return SaveEntitlementPolicyStaticPage(policy_, read->included, read->excluded, session_, Page(pattern));
  }

  // qu4 is found by no query here; GROẞ and groß are two entries to the directory.
  static constexpr const char* kPeople[] = {"pu1", "pu2", "pu3", "qu4", "GRO\xE1\xBA\x9E", "gro\xC3\x9F"};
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
       {"qu4", "qu4"},
       {"pu2", "pu2"},
       "pu*",
       {"qu4"},
       {"pu2"},
       {"pu1", "pu3", "qu4"}},
      // Every spelling of one entry is the DN the directory returns for it: written once, and that DN.
      {"spellings of one DN are written once, as the directory returns it",
       {"qu4", "QU4"},
       {"pu2", "PU2"},
       "pu*",
       {"qu4"},
       {"pu2"},
       {"pu1", "pu3", "qu4"}},
      {"an included DN that the query finds in another spelling is one member",
       {"PU1"},
       {},
       "pu*",
       {"pu1"},
       {},
       {"pu1", "pu2", "pu3"}},
      {"a commonName= member beside a cn= one, an exclusion by OID",
       {"qu4", "commonName=QU4"},
       {"2.5.4.3=pu2"},
       "pu*",
       {"qu4"},
       {"pu2"},
       {"pu1", "pu3", "qu4"}},
      // Two entries the directory keeps apart: excluding one leaves the other.
      {"distinct siblings stay two members",
       {"gro\xC3\x9F"},
       {"gro\xC3\x9F"},
       "gro*",
       {"gro\xC3\x9F"},
       {"gro\xC3\x9F"},
       {"GRO\xE1\xBA\x9E", "gro\xC3\x9F"}},
      {"distinct siblings: the excluded one goes",
       {},
       {"GRO\xE1\xBA\x9E"},
       "gro*",
       {},
       {"GRO\xE1\xBA\x9E"},
       {"gro\xC3\x9F"}},
      {"stored lists written over", {"pu1"}, {"pu3"}, "pu*", {"pu1"}, {"pu3"}, {"pu1", "pu2"}},
      {"stored lists removed", {}, {}, "pu*", {}, {}, {"pu1", "pu2", "pu3"}},
      {"nothing stored: nothing removed", {}, {}, "pu*", {}, {}, {"pu1", "pu2", "pu3"}},
      {"nobody found: every member removed", {}, {}, "nobody", {}, {}, {}},
      {"nobody found, none stored", {}, {}, "nobody", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto err = Save(c.included, c.excluded, c.pattern);
    ASSERT_FALSE(err) << c.name << ": " << err->Text();
    EXPECT_EQ(Stored("equivalentToMe"), Dns(c.equivalentToMe)) << c.name;
    EXPECT_EQ(Stored("excludedMember"), Dns(c.excludedMember)) << c.name;
    EXPECT_EQ(Stored("member"), Dns(c.member)) << c.name;
  }
}

// A static member the directory does not find, or refuses as a DN, is its error before anything is
// written.
TEST_F(SaveSlapdTest, StaticMembersTheDirectoryDoesNotFindAreRefused) {
  ASSERT_FALSE(Save({"pu1"}, {}, "pu*"));
  const struct {
    L included, excluded;
    uint16_t code;
  } cases[] = {
      {{"pu1", "pu9"}, {}, ldapclient::LDAPResultNoSuchObject},
      {{}, {"x-unknown=pu1"}, ldapclient::LDAPResultInvalidDNSyntax},
      {{"cn=pu\\C3"}, {}, ldapclient::LDAPResultInvalidDNSyntax},
  };
  for (const auto& c : cases) {
    SPStaticMembersPageInfo page{Dns(c.included), Dns(c.excluded)};
    auto read = ReadStaticMembers(page, session_);
    ASSERT_FALSE(read) << c.included.size();
    EXPECT_EQ(read.error().ResultCode, c.code) << read.error().Text();
  }
  EXPECT_EQ(Stored("equivalentToMe"), Dns({"pu1"}));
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
