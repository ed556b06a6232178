// The member pages of a policy against the fake directory server: people uid=u1 and uid=u2 below
// ou=people,o=org, policies below cn=EP,cn=Set,o=system.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "config/settings.hpp"
#include "handlers/entitlement/dynamic_page.hpp"
#include "handlers/entitlement/entitlement_testing.hpp"
#include "handlers/entitlement/members.hpp"
#include "ldap/connections.hpp"
#include "support/files.hpp"

namespace quellis::entitlement {
namespace {

using testpeers::Reply;
using testpeers::Rule;

const std::string kBase = "/TrellAPI/v1/fakedir-tree/rbe/";
const std::string kU1 = "uid=u1,ou=people,o=org";
const std::string kU2 = "uid=u2,ou=people,o=org";
const std::string kP1 = "cn=P1,cn=EP,cn=Set,o=system";
// The parts between the question marks are the base, an empty attribute list, the scope, the
// filter and an extension. The tests vary the base and the scope.
const std::string kPeopleURL = "ldap:///ou=people,o=org??sub?(objectClass=inetOrgPerson)?x-sparse";

// Drives the handlers through harness_ and checks two sides: the answer, and the requests the fake
// directory recorded. The fake is shared by the whole suite, so entries, scripted replies and
// recorded requests outlive a test or a table row; tests write their policies again and clear the
// records before they count anything.
class MembersTest : public testing::EntitlementTest {
 protected:
  // The base class goes first because it provides the fake whose CA file is copied. The
  // certificate gets a folder of its own since the setting used in SetUp names a folder.
  static void SetUpTestSuite() {
    EntitlementTest::SetUpTestSuite();
    trust_ = new testsupport::TempDir();
    std::filesystem::copy_file(fake_->CaFile(), trust_->Path() + "/fake.pem");
  }
  static void TearDownTestSuite() {
    delete trust_;
    EntitlementTest::TearDownTestSuite();
  }
  void SetUp() override {
    EntitlementTest::SetUp();
    // A fatal assertion in the base SetUp leaves just that function, so the failure has to be
    // asked for here before its results are used.
    if (HasFatalFailure()) return;
    // The filter test's own connection trusts the fake's CA, as the service's trust folder would.
    config::Set(config::Id::BackendServerCertificateFile, trust_->Path() + "/");
    // Comes after the setting, so that the TLS setup works with the folder just named.
    ldap::SetupTLS();
    // The root's tree name and the people's branch (an earlier reset of the tree may have taken them).
    ASSERT_TRUE(fake_->PutEntry("", {{"objectClass", {"top"}}, {"directoryTreeName", {"FAKEDIR-TREE"}}}));
    // Parents are put in before their children, from the organization down to the people.
    ASSERT_TRUE(fake_->PutEntry("o=org", {{"objectClass", {"top", "organization"}}, {"o", {"org"}}}));
    ASSERT_TRUE(fake_->PutEntry("ou=people,o=org",
                                {{"objectClass", {"top", "organizationalUnit"}}, {"ou", {"people"}}}));
    // The object classes are all the default query needs to find these two.
    for (const auto& dn : {kU1, kU2}) {
      ASSERT_TRUE(fake_->PutEntry(dn, {{"objectClass", {"top", "person", "inetOrgPerson"}}}));
    }
    // Comes last, so that requests recorded so far do not count in the tests.
    ASSERT_TRUE(fake_->ClearRequests());
  }
  // Writes a policy with the given attributes in place of what was stored under that DN; a row
  // without "member" would otherwise still see the members of the row before. The assertion ends
  // this helper alone, not the calling test.
  static void Policy(const std::string& dn, testpeers::Attributes extra) {
    extra.insert(extra.begin(), {"objectClass", {"top", "Velkor-SharedProfile", "dynamicGroupAux"}});
    ASSERT_TRUE(fake_->PutEntry(dn, extra));
  }
  std::vector<testpeers::ReceivedRequest> Searches(const std::string& attribute) {
    std::vector<testpeers::ReceivedRequest> out;
    for (auto& r : Received("search")) {
      // Matches the whole attribute list, not one name in it. The member search asks for just
      // "cn", so Searches("cn") singles it out from the policy reads, which ask for three
      // attributes.
      if (r.json["attributes"] == nlohmann::json::array({attribute})) out.push_back(std::move(r));
    }
    return out;
  }

  // Waits for the count of open connections to fall to one, the session's own: up to 100 looks 20
  // ms apart, about two seconds. If it does not fall, the last count is returned and the caller's
  // comparison fails. An unreadable list gives 0, which fails that comparison too.
  static size_t OpenConnections() {
    size_t open = 0;
    for (int i = 0; i < 100; ++i) {
      auto all = fake_->Connections();
      EXPECT_TRUE(all);
      if (!all) return 0;
      open = 0;
      for (const auto& conn : *all) open += conn.value("open", false) ? 1 : 0;
      if (open <= 1) return open;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return open;
  }

  // Static because the folder has to last from suite setup to teardown, over all tests in between.
  inline static testsupport::TempDir* trust_ = nullptr;
};

// Checks the merged list in the answer together with the one member search behind it. Rows about
// the root script the reply, so that the fake returns an entry with an empty DN.
TEST_F(MembersTest, PolicyMembers) {
  // searchBase and scope are the values expected in the request sent to the directory, not those
  // stored in the policy: the tree as base shows up as "".
  struct Case {
    std::string name;
    testpeers::Attributes policy;
    std::optional<Rule> script;
    std::string answer;
    std::string searchBase;
    int scope;
  } cases[] = {
      {"found people, then stored members not found (exact comparison)",
       {{"memberQueryURL", {kPeopleURL}}, {"member", {kU1, "UID=U1,ou=people,o=org", "cn=x,o=org"}}},
       std::nullopt,
       R"({"objectDNList":["uid=u1,ou=people,o=org","uid=u2,ou=people,o=org","UID=U1,ou=people,o=org",)"
       R"("cn=x,o=org"]})",
       "ou=people,o=org",
       2},
      {"nothing found, nothing stored",
       {{"memberQueryURL", {"ldap:///o=system??one?(objectClass=inetOrgPerson)?x-sparse"}}},
       std::nullopt,
       R"({"objectDNList":null})",
       "o=system",
       1},
      {"the tree as base searches from the root, listed by the tree name",
       {{"memberQueryURL", {"ldap:///??sub?(objectClass=inetOrgPerson)?x-sparse"}}},
       Rule().Op("search").Dn("").Then(Reply::Entry("", {{"cn", {"root"}}})).Then(Reply::Result()),
       R"({"objectDNList":["fakedir-tree"]})",
       "",
       2},
      {"an unknown scope word searches the subtree",
       {{"memberQueryURL", {"ldap:///ou=people,o=org??foo?(objectClass=inetOrgPerson)?x-sparse"}}},
       std::nullopt,
       R"({"objectDNList":["uid=u1,ou=people,o=org","uid=u2,ou=people,o=org"]})",
       "ou=people,o=org",
       2},
      // A short stored value (the tree name) compared after the found list had to grow.
      {"the root found and stored under the tree name is listed once",
       {{"memberQueryURL", {"ldap:///??sub?(objectClass=inetOrgPerson)?x-sparse"}},
        {"member", {"cn=x,o=org", "fakedir-tree"}}},
       Rule().Op("search").Dn("").Then(Reply::Entry("", {{"cn", {"root"}}})).Then(Reply::Result()),
       R"({"objectDNList":["fakedir-tree","cn=x,o=org"]})",
       "",
       2},
  };
  for (const auto& c : cases) {
    Policy(kP1, c.policy);
    // Cleared even when the row has no script, as a rule left from an earlier row could answer
    // this one's search.
    ASSERT_TRUE(fake_->ClearScript());
    if (c.script) {
      ASSERT_TRUE(fake_->Script(*c.script));
    }
    // Follows the writing of the policy and the script, so what is counted below belongs to the
    // call alone.
    ASSERT_TRUE(fake_->ClearRequests());
    auto got = harness_.Call("POST", kBase + "entitlementPolicyMembers", R"({"objectDN":")" + kP1 + "\"}");
    EXPECT_EQ(got.status, 200) << c.name;
    // The body ends in a newline, which the table leaves out.
    EXPECT_EQ(got.body, c.answer + "\n") << c.name;
    auto searches = Searches("cn");
    ASSERT_EQ(searches.size(), 1u) << c.name;
    EXPECT_EQ(searches[0].json["base"], c.searchBase) << c.name;
    EXPECT_EQ(searches[0].json["scope"], c.scope) << c.name;
    // The same for all rows, since none stores filter XML and the criteria then fall back to every
    // person.
    EXPECT_EQ(searches[0].json["filter"], "(objectClass=inetOrgPerson)") << c.name;
  }
}

// Calls getDynamicMembers directly and compares the scope put into the page with the one sent. 0,
// 1 and 2 pass through; anything else becomes 2.
TEST_F(MembersTest, MemberSearchScope) {
  struct Case {
    // 64 bits wide like the page's field. 4294967297 is 2^32 + 1, so cut to 32 bits it would look
    // like a valid one-level scope.
    int64_t scope;
    int sent;
  } cases[] = {
      {0, 0},
      {1, 1},
      {2, 2},
      {-1, 2},
      {3, 2},
      // Outside the int range: the low bits alone would read 1 or 0.
      {4294967297, 2},
      {4294967296, 2},
      {-4294967295, 2},
  };
  for (const auto& c : cases) {
    // The criteria stay at their defaults; they still have to yield a filter, or the call would
    // fail before a search is sent.
    SPDynamicPageInfo page;
    page.searchBase = "ou=people,o=org";
    page.searchScope = c.scope;
    ASSERT_TRUE(fake_->ClearRequests());
    ASSERT_TRUE(getDynamicMembers(session_, page)) << c.scope;
    auto searches = Searches("cn");
    ASSERT_EQ(searches.size(), 1u) << c.scope;
    EXPECT_EQ(searches[0].json["scope"], c.sent) << c.scope;
  }
}

// Covers a policy with nothing stored, one with a base, scope and identity in mixed case, and one
// with an unknown scope word.
TEST_F(MembersTest, DynamicFilterPageOfABarePolicy) {
  Policy(kP1, {});
  // OU=People and UID=U2 must come back in lower case, and the word base as scope 0. The filter
  // (cn=x) must not show up in the criteria.
  Policy("cn=P2,cn=EP,cn=Set,o=system",
         {{"memberQueryURL", {"ldap:///OU=People,o=org??base?(cn=x)?x-sparse"}},
          {"dgIdentity", {"UID=U2,o=org"}}});
  // Has no dgIdentity, so the page names the caller. The scope foo is reported as -1; the page
  // does not replace it with 2.
  Policy("cn=P3,cn=EP,cn=Set,o=system", {{"memberQueryURL", {"ldap:///o=org??foo?(cn=x)?x-sparse"}}});
  // Signs in under a DN in mixed case, so that the lowering of the fallback identity can be seen
  // as well.
  harness_.SignIn([&] {
    auto s = MakeSession(true);
    s.DN = "cn=Admin,o=Org";
    return s;
  }());
  struct Case {
    std::string policy, identity, base;
    int scope;
  } cases[] = {
      {kP1, "cn=admin,o=org", "fakedir-tree", 2},
      {"cn=P2,cn=EP,cn=Set,o=system", "uid=u2,o=org", "ou=people,o=org", 0},
      {"cn=P3,cn=EP,cn=Set,o=system", "cn=admin,o=org", "o=org", -1},
  };
  for (const auto& c : cases) {
    auto got = harness_.Call("POST", kBase + "dynamicFilterPage", R"({"objectDN":")" + c.policy + "\"}");
    ASSERT_EQ(got.status, 200) << c.policy << got.body;
    auto page = nlohmann::json::parse(got.body);
    EXPECT_EQ(page["searchIdentity"], c.identity) << c.policy;
    EXPECT_EQ(page["searchScope"], c.scope) << c.policy;
    EXPECT_EQ(page["searchBase"], c.base) << c.policy;
    // The attributes of "User", less the one whose syntax has no description.
    std::vector<std::string> offered;
    // The attribute's name is a list in the answer; its first value is compared.
    for (const auto& a : page["attributesInfo"]) offered.push_back(a["attribute"]["name"][0]);
    EXPECT_NE(std::find(offered.begin(), offered.end(), "mail"), offered.end()) << c.policy;
    EXPECT_EQ(std::find(offered.begin(), offered.end(), "orphan"), offered.end()) << c.policy;
    // The password field must be absent from the answer, not just empty.
    EXPECT_FALSE(page.contains("searchPwd")) << c.policy;
    // No policy here stores filter XML, so this is the parser's default for empty input: type
    // User, with a single row on the object class. The members list uses the person criteria in
    // the same situation.
    const auto& criteria = page["selectionCriteria"];
    EXPECT_EQ(criteria["types"], "User") << c.policy;
    ASSERT_EQ(criteria["groups"].size(), 1u) << c.policy;
    const auto& row = criteria["groups"][0]["rows"][0];
    EXPECT_EQ(row["attribute"], "Object Class");
    EXPECT_EQ(row["operation"], "AS.Op.isEqual");
    EXPECT_EQ(row["value"], "User");
    EXPECT_EQ(row["operationsList"].size(), 6u);
  }
}

// Stored criteria that do not read are an error naming them: never the default criteria, which the page
// would show (and its next save store over them) and the members list would search by.
TEST_F(MembersTest, StoredCriteriaThatDoNotReadAreAnError) {
  // The elements are well formed, but XML predefines just amp, lt, gt, quot and apos, so &nbsp;
  // without a declaration makes the parse fail.
  Policy(kP1,
         {{"memberQueryURL", {kPeopleURL}},
          {"Velkor-SPFilterXML", {"<selection-criterion><types>Group</types>&nbsp;</selection-criterion>"}}});
  // Both routes parse the same stored text and must refuse it with the same message.
  for (const std::string route : {"dynamicFilterPage", "entitlementPolicyMembers"}) {
    ASSERT_TRUE(fake_->ClearRequests());
    auto got = harness_.Call("POST", kBase + route, R"({"objectDN":")" + kP1 + R"("})");
    EXPECT_EQ(got.status, 400) << route;
    EXPECT_EQ(got.body, R"({"code":80,"message":"The selection criteria stored in Velkor-SPFilterXML of )" +
                            kP1 + R"( do not read: Undefined entity reference"})" + "\n")
        << route;
    // The error has to come before the member search, so no search for "cn" may have been sent.
    EXPECT_TRUE(Searches("cn").empty()) << route;
  }
}

// Follows a trial query through its outcomes: run as the caller, run as a second identity, refused
// at the bind, and refused before anything is sent. Besides the answer, it checks how many binds
// went out, which connection carried the search and that no extra connection stays open.
TEST_F(MembersTest, FilterTest) {
  // The inside of a JSON object without its braces, so that rows can append the identity, the
  // password or an unknown key.
  const std::string page = R"("searchBase":"ou=people,o=org","searchScope":2,)"
                           R"("selectionCriteria":{"types":"","groups":[{"rows":[{"attribute":"objectClass",)"
                           R"("operation":"AS.Op.isEqual","value":"inetOrgPerson","rowOperation":"and"}],)"
                           R"("groupOperation":"or"}]})";
  const std::string found = R"({"objectDNList":["uid=u1,ou=people,o=org","uid=u2,ou=people,o=org"]})"
                            "\n";
  struct Case {
    std::string name, body;
    std::optional<Rule> script;
    int status;
    std::string answer;  // "" for no body, "*" for any
    size_t binds;        // binds sent
    // Where the member search ran: "" not at all; "session" on the caller's connection, as the caller
    // (proxied authorization); "own" on the connection bound as the identity, with no control.
    std::string searchedOn;
  } cases[] = {
      {"the session's own identity", "{" + page + R"(,"searchIdentity":"cn=admin,o=org","searchPwd":"x"})",
       std::nullopt, 200, found, 0, "session"},
      {"another identity with its password",
       "{" + page +
           R"(,"searchIdentity":"uid=u2,ou=people,o=org",)"
           R"("searchPwd":"s3cret"})",
       std::nullopt, 200, found, 1, "own"},
      {"another identity with a wrong password",
       "{" + page + R"(,"searchIdentity":"uid=u2,ou=people,o=org","searchPwd":"wrong"})",
       Rule().Op("bind").Dn(kU2).Then(Reply::Result(49, "", "invalid credentials")), 401, "*", 1, ""},
      {"another identity without a password", "{" + page + R"(,"searchIdentity":"uid=u2,ou=people,o=org"})",
       std::nullopt, 500, "*", 0, ""},
      {"criteria refused",
       R"({"searchIdentity":"cn=admin,o=org","searchBase":"o=org","searchScope":2,)"
       R"("selectionCriteria":{"groups":[{"rows":[{"attribute":"cn)(uid=*","operation":"AS.Op.isEqual",)"
       R"("value":"x","rowOperation":"and"}],"groupOperation":"or"}]}})",
       std::nullopt, 400,
       R"({"code":80,"message":"invalid attribute in selection criteria"})"
       "\n",
       0, ""},
      {"an unknown key",
       "{" + page + R"(,"searchIdentity":"uid=u2,ou=people,o=org","searchPwd":"s3cret","x":1})", std::nullopt,
       400, "", 0, ""},
  };
  // A bearer session: the caller's own searches carry the proxied-authorization control.
  harness_.SignIn(MakeSession(false));
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_->ClearScript());
    if (c.script) {
      ASSERT_TRUE(fake_->Script(*c.script));
    }
    ASSERT_TRUE(fake_->ClearRequests());
    auto got = harness_.Call("POST", kBase + "testDynamicFilterPage", c.body);
    // The answer and the log are added to the message, because a status alone does not tell at
    // which step a row failed.
    EXPECT_EQ(got.status, c.status) << c.name << " " << got.body << Log();
    // "*" is for error texts this test does not pin down; "" still demands an empty body.
    if (c.answer != "*") {
      EXPECT_EQ(got.body, c.answer) << c.name;
    }
    // Zero is as telling as one: the caller's own DN needs no bind even with a password in the
    // body, and a missing password is refused without a bind being sent.
    const auto binds = Received("bind");
    EXPECT_EQ(binds.size(), c.binds) << c.name;
    const auto searches = Searches("cn");
    if (c.searchedOn.empty()) {
      EXPECT_TRUE(searches.empty()) << c.name;
    } else {
      ASSERT_EQ(searches.size(), 1u) << c.name;
      const auto controls = searches[0].json.value("controls", nlohmann::json::array());
      if (c.searchedOn == "own") {
        // Checked first, because the next line reads binds[0].
        ASSERT_EQ(binds.size(), 1u) << c.name;
        // The search must arrive on the connection that was bound as the other identity. Without a
        // control on it, the directory applies that identity's own rights.
        EXPECT_EQ(searches[0].connection, binds[0].connection) << c.name;
        EXPECT_TRUE(controls.empty()) << c.name << " " << controls;
      } else {
        ASSERT_EQ(controls.size(), 1u) << c.name;
        // The object identifier of the LDAP proxied authorization control, by which the caller's
        // searches name the user they run for.
        EXPECT_EQ(controls[0]["type"], "2.16.840.1.113730.3.4.18") << c.name;
      }
    }
    // Every connection the request opened is closed again (the fake learns of a close a little later).
    EXPECT_EQ(OpenConnections(), 1u) << c.name;
    // Matters most for the row with an unknown key: its body holds the password and the refused
    // page is written to the log.
    EXPECT_EQ(Log().find("s3cret"), std::string::npos) << c.name;
  }
  // The second identity's bind is recorded, without its password.
  EXPECT_NE(Log().find("uid=u2,ou=people,o=org"), std::string::npos);
}

// Checks that the included members are the values found in both equivalentToMe and member, and how
// a policy without any of these attributes is answered.
TEST_F(MembersTest, StaticMembers) {
  // This fixture creates no entries for these two; the lists are compared as stored strings,
  // without a lookup of the people they name.
  const std::string u3 = "uid=u3,ou=people,o=org", u4 = "uid=u4,ou=people,o=org";
  // u3 drops out because it is not a member, u2 because it is not in equivalentToMe, which leaves
  // u1.
  Policy(kP1, {{"equivalentToMe", {kU1, u3}}, {"member", {kU1, kU2}}, {"excludedMember", {u4}}});
  // The policy exists but has no values, so both lists are expected as [], not null.
  Policy("cn=P2,cn=EP,cn=Set,o=system", {});
  struct Case {
    std::string policy, answer;
  } cases[] = {
      {kP1, R"({"staticIncludedMembers":["uid=u1,ou=people,o=org"],)"
            R"("staticExcludedMembers":["uid=u4,ou=people,o=org"]})"},
      {"cn=P2,cn=EP,cn=Set,o=system", R"({"staticIncludedMembers":[],"staticExcludedMembers":[]})"},
  };
  for (const auto& c : cases) {
    auto got = harness_.Call("POST", kBase + "getStaticMembers", R"({"objectDN":")" + c.policy + "\"}");
    EXPECT_EQ(got.status, 201) << c.policy;
    EXPECT_EQ(got.body, c.answer + "\n") << c.policy;
  }
}

// Calls the save function directly and compares the changes in the modify request it sends. The
// rows turn on whether the page has groups, what is already stored and whether the caller may set
// the named identity.
TEST_F(MembersTest, SaveDynamicPage) {
  // Expected when the base is the tree name: the DN part of the URL is empty, and with no groups
  // the filter is the one for every person.
  const std::string url = "ldap:///??sub?(objectClass=inetOrgPerson)?x-sparse";
  const std::string xml = "<selection-criterion>\n\t<types/>\n</selection-criterion>\n";
  // withGroups separates a missing list from an empty one. Without a list the stored URL and
  // filter XML are left alone and just the identity is written; an empty list rewrites both.
  auto pageOf = [](std::string identity, bool withGroups, std::string password = "") {
    SPDynamicPageInfo p;
    p.searchIdentity = std::move(identity);
    p.searchBase = "fakedir-tree";
    p.searchScope = 2;
    if (withGroups) p.selectionCriteria.groups = std::vector<SPCriteriaGroup>{};
    p.searchPwd = std::move(password);
    return p;
  };
  // The numbers in the changes are LDAP modify operations: 0 adds and 2 replaces. dgIdentity is
  // added where none is stored and replaced where one is.
  struct Case {
    std::string name, policy;
    testpeers::Attributes stored;
    SPDynamicPageInfo page;
    std::string error;                      // "" for success
    // No value and an empty array differ: the first expects that no modify is sent, the second
    // expects one modify without changes.
    std::optional<nlohmann::json> changes;  // the one modify's changes; none: no modify sent
  } cases[] = {
      {"no groups: only the identity, the session's",
       kP1,
       {},
       pageOf("", false),
       "",
       nlohmann::json::array({{{"operation", 0}, {"type", "dgIdentity"}, {"values", {"cn=admin,o=org"}}}})},
      {"an empty list of groups replaces URL and filter XML",
       kP1,
       {{"dgIdentity", {"uid=u2,ou=people,o=org"}},
        {"memberQueryURL", {"ldap:///o=x??one?(cn=a)?x-sparse"}},
        {"Velkor-SPFilterXML", {"<selection-criterion/>"}}},
       pageOf("UID=U2,ou=people,o=org", true, "pw"),
       "",
       nlohmann::json::array(
           {{{"operation", 2}, {"type", "dgIdentity"}, {"values", {"UID=U2,ou=people,o=org"}}},
            {{"operation", 2}, {"type", "memberQueryURL"}, {"values", {url}}},
            {{"operation", 2}, {"type", "Velkor-SPFilterXML"}, {"values", {xml}}}})},
      {"not a policy: a modify without changes",
       "cn=Drv,cn=Set,o=system",
       {},
       pageOf("", true),
       "",
       nlohmann::json::array()},
      {"another identity without proof",
       kP1,
       {},
       pageOf("uid=u3,ou=people,o=org", true),
       "search identity not allowed",
       std::nullopt},
      {"another identity proven by its password",
       kP1,
       {},
       pageOf(kU2, false, "s3cret"),
       "",
       nlohmann::json::array({{{"operation", 0}, {"type", "dgIdentity"}, {"values", {kU2}}}})},
  };
  for (auto& c : cases) {
    // Writes the policy afresh, because the row before has changed it and that would turn an add
    // into a replace.
    if (c.policy == kP1) Policy(kP1, c.stored);
    ASSERT_TRUE(fake_->ClearRequests());
    auto err = SaveEntitlementPolicyDynamicPage(c.policy, session_, c.page);
    EXPECT_EQ(err ? err->Err : "", c.error) << c.name;
    if (err) {
      // 80 is the LDAP result code "other", used here for a refusal made by the service itself.
      EXPECT_EQ(err->ResultCode, 80) << c.name;
    }
    auto modifies = Received("modify");
    // A refused save must not have sent a modify at all, so an identity that was not accepted
    // leaves the policy as it was.
    if (!c.changes) {
      EXPECT_TRUE(modifies.empty()) << c.name;
    } else {
      ASSERT_EQ(modifies.size(), 1u) << c.name;
      EXPECT_EQ(modifies[0].json["changes"], *c.changes) << c.name;
    }
    auto all = fake_->Requests();
    ASSERT_TRUE(all);
    for (const auto& r : *all) {
      // A simple bind carries the password by design, so binds are left out. In other requests the
      // quotes in the pattern make it match "pw" as a whole JSON string, not as part of a longer
      // word.
      if (r.op != "bind") {
        EXPECT_EQ(r.json.dump().find("\"pw\""), std::string::npos) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace quellis::entitlement
