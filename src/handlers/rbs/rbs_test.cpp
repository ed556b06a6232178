// The RBS collection resources on a scripted connection: the names composed from request values, the
// requests a create, an install and an uninstall send in order, and the answers of failed steps.
#include "handlers/rbs/rbs.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "auth/session.hpp"
#include "handlers/rbs/rbs_testing.hpp"
#include "ldapclient/descriptions.hpp"
#include "logger/logger.hpp"
#include "schemacache/schema_cache.hpp"
#include "support/fake_conn.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"
#include "utils/base64.hpp"

namespace quellis::rbs {
namespace {

using testing::InstallTree;
using testing::Render;

using testsupport::FakeConn;

// The expected DNs are C++ literals, so each doubled backslash stands for one. The parent `o=c`
// has to come through unchanged in every case, while the value is escaped according to the
// character and its position.
TEST(RbsNames, ComposedDNsEscapeEachRequestValueOnce) {
  const struct {
    std::string_view value, dn;
  } cases[] = {
      {"Users", "cn=Users,o=c"},
      {"a,b", "cn=a\\,b,o=c"},
      {"a+b;c<d>\"e\"", "cn=a\\+b\\;c\\<d\\>\\\"e\\\",o=c"},
      {"back\\slash", "cn=back\\\\slash,o=c"},
      {"#lead", "cn=\\#lead,o=c"},
      {"mid#", "cn=mid#,o=c"},
      {" both ", "cn=\\ both\\ ,o=c"},
      // These would be read as path separators or percent escapes by the value codec.
      {"a/b%41", "cn=a\\2Fb\\2541,o=c"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChildDN(c.value, "o=c"), c.dn) << c.value;
}

// Task names come from splitting at dots, scope names from cutting the leaf RDN out of a DN. The
// scope cases use slash paths, a path with outer slashes and a comma-form DN, which must all lead
// to the same leaf value.
TEST(RbsNames, TaskAndScopeNames) {
  EXPECT_EQ(TaskName("Users.Create"), "Create");
  EXPECT_EQ(TaskName("a.b.c"), "b");
  EXPECT_EQ(TaskName("Report"), "Report");

  const struct {
    std::string_view scope;
    std::optional<std::string> name;
  } cases[] = {
      {"[root]", "[root]"},
      {"o=org/ou=users", "users"},
      {"/o=a/ou=users/", "users"},
      {"ou=users,o=b", "users"},
      {"o=org", "org"},
      // Escapes stay as they are in the DN, so the scope object's DN escapes the value once.
      {"o=org/ou=a\\,b", "a\\,b"},
      {"o=org/ou=a\\=b", "a\\=b"},
      {"o=org/ou=x=y", "x"},
      // No name: the leaf RDN holds no "=", or no value.
      {"o=org/users", std::nullopt},
      {"o=org/ou=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ScopeName(c.scope), c.name) << c.scope;
}

TEST(RbsValues, TaskRightsAndTheModuleDocument) {
  const struct {
    RightsAssignment rights;
    // The sums follow from the bit tables in TaskRightsText: "compare" 1 and "supervisor" 32 give
    // 33 for an attribute, and "browse" adds nothing there. For entry rights "supervisor" counts
    // 16, so "delete", "RENAME" and "supervisor" give 4 + 8 + 16 = 28.
    std::string_view text;
  } cases[] = {
      {{"[entry rights]", {"browse", "Create"}}, "[Entry Rights];3"},
      {{"[Entry Rights]", {"delete", "RENAME", "supervisor", "read"}}, "[Entry Rights];28"},
      {{"mail", {"read", "write", "self"}}, "mail;6"},
      {{"mail", {"compare", "supervisor", "browse"}}, "mail;33"},
      {{"mail", {"self"}}, "mail;0"},
      {{"cn", {}}, "cn;0"},
  };
  for (const auto& c : cases) EXPECT_EQ(TaskRightsText(c.rights), c.text) << c.text;

  // The two optional arguments are left out here, and their elements must still appear, empty, in
  // the document.
  EXPECT_EQ(
      ModuleXMLDocument("1.0", "1.6.0"),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rbs-xml-info><version>1.0</version><required-version>"
      "1.6.0</required-version><module-type></module-type><form-icon></form-icon></rbs-xml-info>");
  EXPECT_EQ(ModuleXMLDocument("<1&2>", ""),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rbs-xml-info><version>&lt;1&amp;2&gt;</version>"
            "<required-version></required-version><module-type></module-type><form-icon></form-icon>"
            "</rbs-xml-info>");
}

// Inheritable without assigned rights must give 0, not 3. The role ids differ in the case of their
// first letter to show that the search for "certificate" ignores case, and only for such roles
// does the scope change the number.
TEST(RbsValues, RightsOfScopeObjects) {
  EXPECT_EQ(TrusteeLevel(true, true), 3u);
  EXPECT_EQ(TrusteeLevel(true, false), 2u);
  EXPECT_EQ(TrusteeLevel(false, true), 0u);
  EXPECT_EQ(ScopeEntryRights("UserAdmin", "[root]"), 1073741839);
  EXPECT_EQ(ScopeEntryRights("CertificateAdmin", "[root]"), 1073741825);
  EXPECT_EQ(ScopeEntryRights("certificateAdmin", "o=org/ou=unit1"), 1073741841);
}

// --- Handlers on a scripted connection ---------------------------------------------------------------

constexpr std::string_view kUser = "cn=rbsadmin,ou=rbs,o=org";
// The comma form of `o=org/ou=rbs/cn=Coll1`, the path that the request bodies carry. Requests are
// posted with the path and checked against this DN.
constexpr std::string_view kColl = "cn=Coll1,ou=rbs,o=org";

// Fixture that plays the directory. A test fills the script members, posts a body through the
// harness, and the handler's requests reach Answer, which picks a reply from those members.
// FakeConn records what was sent, and Sent gives it back as text lines for comparison.
class Collections : public testsupport::FreshProcessTest {
 protected:
  // Some tests call this again halfway to get a new connection with an empty request record. It
  // does not clear the script members or `log_`, so such tests assign the scripts they rely on
  // after the call.
  void SetUp() override {
    InstallTree();
    logger::SetStderrForTest([this](std::string_view line) { log_ += line; });
    // The callback captures `this` and reads the script members when a request arrives, so a test
    // may change them after sign-in and between posts.
    conn_ = std::make_shared<FakeConn>([this](const ber::Packet& e) { return Answer(e); });
    harness_.SignInOn(conn_, std::string(kUser));
  }

  // Every request succeeds unless `refusals` names its rendered line's start ("add cn=Users,...");
  // one-level searches find what `children` lists under their base, the sweep finds `roles`, and a
  // base-object search finds its base unless `notCollections` names it.
  FakeConn::Replies Answer(const ber::Packet& e) {
    // The reply must carry the message id of its request, since LDAP matches responses to requests
    // by that id.
    const int64_t id = testsupport::IdOf(e);
    const std::string line = Render(e);
    const uint32_t op = testsupport::OpOf(e);
    // Searches are handled apart because their reply is a run of entries closed by a done message,
    // whereas the other operations get a single result.
    if (op == ldapclient::ApplicationSearchRequest) {
      for (const auto& [prefix, refusal] : refusals_) {
        // A refusal with code 0 does not end a search here; the normal entries are still produced.
        // A refused search returns its result alone, without entries.
        if (refusal.first != 0 && line.starts_with(prefix)) {
          return {testsupport::Reply(id, testsupport::Result(ldapclient::ApplicationSearchResultDone,
                                                             refusal.first, "ou=rbs,o=org", refusal.second))};
        }
      }
      FakeConn::Replies out;
      // The second child of the message is the operation itself, whose first two fields in a
      // search request are the base DN and the scope. In LDAP scope 0 is the base object, 1 is one
      // level and 2 is the whole subtree.
      const std::string base = e.children[1].children[0].Text();
      const int64_t scope = e.children[1].children[1].Int();
      if (scope == 0) {
        // A base listed in `notCollections_` gives a successful search with no entry. That differs
        // from a missing entry, which a test scripts as a refusal with code 32.
        if (!notCollections_.contains(base))
          out.push_back(testsupport::Reply(id, testsupport::Entry(base, {})));
      } else if (scope == 2) {
        // The subtree branch ignores the base and returns all of `roles_`, so a test has to list
        // just the roles that its sweep should find.
        for (const auto& [dn, content] : roles_) {
          std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
          // A role with no content gets no `rbsContent` attribute at all, rather than an attribute
          // without values.
          if (!content.empty()) attributes.push_back({"rbsContent", content});
          out.push_back(testsupport::Reply(id, testsupport::Entry(dn, attributes)));
        }
      } else {
        // A base that no test has filled gets an empty list from the map's operator[], so it
        // answers as a leaf.
        for (const auto& child : children_[base])
          out.push_back(testsupport::Reply(id, testsupport::Entry(child, {})));
      }
      out.push_back(testsupport::Reply(id, testsupport::Result(ldapclient::ApplicationSearchResultDone, 0)));
      return out;
    }
    int64_t code = 0;
    std::string diag;
    for (const auto& [prefix, refusal] : refusals_) {
      // There is no break, so when several prefixes match the line, the last one listed decides
      // the result.
      if (line.starts_with(prefix)) std::tie(code, diag) = refusal;
    }
    // In LDAP the response tag of an add, modify or delete is the request tag plus one, such as 8
    // and 9 for an add. A matched DN goes out only with code 32, which is why just those answers
    // show "matchedDN".
    return {
        testsupport::Reply(id, testsupport::Result(op + 1, code, code == 32 ? "ou=rbs,o=org" : "", diag))};
  }

  // The list runs from the start of the current connection, not from the last post. A test that
  // posts twice without SetUp in between sees the requests of both.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& e : conn_->Sent()) out.push_back(Render(e));
    return out;
  }

  testsupport::Answer Post(std::string_view route, const std::string& body) {
    return harness_.Call("POST", "/Quellis/v1/t1/rbs/" + std::string(route), body);
  }

  std::shared_ptr<FakeConn> conn_;
  testsupport::HandlerHarness harness_;
  std::string log_;
  // Start of a rendered request line, then the result code and the diagnostic text to answer with.
  std::vector<std::pair<std::string, std::pair<int64_t, std::string>>> refusals_;
  // Base DN to the DNs directly below it, used for one-level searches.
  std::map<std::string, std::vector<std::string>> children_;
  // Role DN and its `rbsContent` values, kept in a vector so that the sweep returns them in the
  // order listed.
  std::vector<std::pair<std::string, std::vector<std::string>>> roles_;
  std::set<std::string> notCollections_;
};

// One module, one task and one role that refer to each other, with a root scope and inheritable
// rights, so that each step of a create has something to write. The role id in "role-assignment"
// has to equal the id under "role", or the link would name another entry.
const std::string kCreate = R"({"dn":"o=org/ou=rbs/cn=Coll1","scope":"[root]","assignrights":true,
  "inheritable":true,"install":{"module":[{"id":"Users","version":"1.0","required-version":"1.6.0",
  "task":[{"id":"Users.Create","version":"1.0","required-version":"1.6.0","role-assignment":["UserAdmin"],
  "rights-assignment":[{"attribute-name":"[entry rights]","privilege":["browse","Create"]}]}]}],
  "role":[{"id":"UserAdmin","version":"1.0","required-version":"1.6.0","module-name":"Users"}]}})";

TEST_F(Collections, CreateWithRootScopeWritesEveryEntryAndValueInOrder) {
  auto a = Post("createRBSCollection", kCreate);
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "{\"code\":0,\"message\":\"Creation Success\"}\n");
  // Each DN is built on its parent's, as the entries nest: the task below the module, and the
  // scope object below the role.
  const std::string C(kColl), A(kUser), M = "cn=Users," + C, T = "cn=Create," + M, R = "cn=UserAdmin," + C,
                                        S = "cn=[root]," + R;
  const std::string info = utils::Base64Encode(ModuleXMLDocument("1.0", "1.6.0"));
  // The whole list is compared, so a changed order fails as well as a changed value. Entries come
  // before what refers to them: the collection before its modules and roles, both ends before
  // their link, and the scope object before the rights that name it. The root scope shows as an
  // empty DN in `rbsTrusteeOf` and `rbsContext`, while its rights are written to `t=t1`.
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{
                "add " + C + " rbsParameters=[ZintVersion=1.6.0] owner=[" + A +
                    "] objectclass=[RBSCollection2] ACL=[1073741826#subtree#[Public]#rbsParameters]",
                "add " + M + " cn=[Users] objectclass=[RBSModule2] rbsXMLInfo=[" + info + "]",
                "add " + T +
                    " cn=[Create] objectclass=[RBSTask2] rbsParameters=[version=1.0;required-version=1.6.0;"
                    "module=Users] RBSTaskRights=[W0VudHJ5IFJpZ2h0c107Mw==]",
                "add " + R +
                    " cn=[UserAdmin] objectclass=[RBSRole2] rbsParameters=[version=1.0;required-version="
                    "1.6.0;module=Users] rbsTrusteeOf=[#3#0] rbsMember=[" +
                    A + "#0#0]",
                "modify " + R + " +rbsContent=[" + T + "#0#0]",
                "modify " + T + " +rbsContentMembership=[" + R + "#0#0]",
                "add " + S + " objectclass=[rbsScope2] rbsContext=[]",
                "modify " + S + " +equivalentToMe=[" + A + "] +member=[" + A + "]",
                "modify t=t1 +ACL=[1073741839#subtree#" + S + "#[Entry Rights],1073741863#subtree#" + S +
                    "#[All Attributes Rights]]",
                "modify " + A + " +rbsAssignedRoles2=[" + R + "#0#0] +groupMembership=[" + S +
                    "] +rbsOwnedCollections2=[" + C + "]",
                "modify " + C + " +ACL=[1073741840#subtree#" + A + "#[Entry Rights],1073741826#subtree#" + S +
                    "#[All Attributes Rights]]",
            }));
  EXPECT_NE(log_.find("successMessage"), std::string::npos) << log_;
}

// The body leaves out "inheritable", which therefore stays false: the trustee level becomes 2
// instead of 3, and the rights on the scope entry say "entry" instead of "subtree".
TEST_F(Collections, ScopeObjectsOfAPathScopeAndRightsThatDoNotInherit) {
  // Inside the raw string the two backslashes are a JSON escape for one, so the handler receives
  // `ou=a\,b`. The comma belongs to the name and must neither split the DN nor gain a second
  // backslash.
  auto a = Post("createRBSCollection",
                R"({"dn":"o=org/ou=rbs/cn=Coll1","scope":"o=org/ou=a\\,b","assignrights":true,
                    "install":{"role":[{"id":"CertificateAdmin","version":"1.0","required-version":"1.6.0"}]}})");
  EXPECT_EQ(a.status, 201) << a.body;
  const std::string R = "cn=CertificateAdmin," + std::string(kColl), S = "cn=a\\,b," + R;
  const auto sent = Sent();
  // With no modules there are neither module and task entries nor links. What remains is the
  // collection, the role, two requests for the scope object, and one each for the scope entry, the
  // user and the collection's rights.
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[1],
            "add " + R +
                " cn=[CertificateAdmin] objectclass=[RBSRole2] rbsParameters=[version=1.0;required-version="
                "1.6.0;module=] rbsTrusteeOf=[ou=a\\,b,o=org#2#0] rbsMember=[" +
                std::string(kUser) + "#0#0]");
  EXPECT_EQ(sent[2], "add " + S + " objectclass=[rbsScope2] rbsContext=[ou=a\\,b,o=org]");
  EXPECT_EQ(sent[4], "modify ou=a\\,b,o=org +ACL=[1073741841#entry#" + S +
                         "#[Entry Rights],1073741863#entry#" + S + "#[All Attributes Rights]]");
}

// An absent scope leaves the role without `rbsTrusteeOf` and `rbsMember` and skips the scope
// object as well as the changes to the user. The version missing from the body is written as an
// empty value, not left out.
TEST_F(Collections, CreateWithoutScopeWritesNothingOutsideTheCollection) {
  auto a = Post(
      "createRBSCollection",
      R"({"dn":"o=org/ou=rbs/cn=Coll1","install":{"role":[{"id":"Lonely","required-version":"1.6.0"}]}})");
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(
      Sent(),
      (std::vector<std::string>{
          "add " + std::string(kColl) + " rbsParameters=[ZintVersion=1.6.0] owner=[" + std::string(kUser) +
              "] objectclass=[RBSCollection2] ACL=[1073741826#subtree#[Public]#"
              "rbsParameters]",
          "add cn=Lonely," + std::string(kColl) +
              " cn=[Lonely] objectclass=[RBSRole2] rbsParameters=[version=;required-version=1.6.0;"
              "module=]",
      }));
}

// The first body decodes, but its scope's leaf `users` has no "=", so no scope name exists and a
// message is returned. The other three fail to decode, by a number for a string, by broken JSON
// and by an object where a list belongs, and get an empty body.
TEST_F(Collections, RefusalsBeforeAnythingIsWritten) {
  const struct {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"dn":"o=org/ou=rbs/cn=Coll1","scope":"o=org/users"})", 400, "\"Scope creation error\"\n"},
      {R"({"dn":"o=org/ou=rbs/cn=Coll1","description":7})", 400, ""},
      {"not json", 400, ""},
      {R"({"dn":"o=org/ou=rbs/cn=Coll1","install":{"module":{"id":"x"}}})", 400, ""},
  };
  for (const auto& c : cases) {
    auto a = Post("createRBSCollection", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
  // Checked once after the loop, as all cases share one connection: none of them may have sent a
  // request.
  EXPECT_TRUE(Sent().empty());
}

// A failing step: the collection is deleted again (leaves first), then the step's answer goes out.
TEST_F(Collections, AFailedStepRollsTheCollectionBack) {
  const struct {
    std::string refused;  // start of the refused request's line
    int64_t code;
    int status;
    std::string answer;
  } cases[] = {
      // The module add: through HandleLdapError.
      {"add cn=Users,", 68, 409, "{\"code\":68,\"message\":\"Entry Already Exists\"}\n"},
      // The role-task link: the table answer.
      {"modify cn=UserAdmin,", 32, 404,
       "{\"code\":32,\"message\":\"No Such Object\",\"matchedDN\":\"ou=rbs,o=org\"}\n"},
      // Recording the roles on the creator.
      {"modify cn=rbsadmin,", 50, 403, "{\"code\":50,\"message\":\"Insufficient Access Rights\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    // Each case needs its own request record, because the checks below count from the end of the
    // list.
    SetUp();
    refusals_ = {{c.refused, {c.code, ""}}};
    // The rollback finds what to delete by searching, so the module has to be listed as a child or
    // only the collection itself would be deleted.
    children_[std::string(kColl)] = {"cn=Users," + std::string(kColl)};
    auto a = Post("createRBSCollection", kCreate);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    auto sent = Sent();
    ASSERT_GE(sent.size(), 5u);
    // LDAP deletes only entries without children, so the searches go down first and the deletes
    // come back up, with the collection last.
    EXPECT_EQ(
        std::vector<std::string>(sent.end() - 4, sent.end()),
        (std::vector<std::string>{"search " + std::string(kColl), "search cn=Users," + std::string(kColl),
                                  "delete cn=Users," + std::string(kColl), "delete " + std::string(kColl)}));
    // The request right before the rollback must be the refused one, which shows that no later
    // step ran after the failure.
    EXPECT_NE(sent[sent.size() - 5].find(c.refused), std::string::npos) << sent[sent.size() - 5];
  }
}

TEST_F(Collections, ARoleTheDirectoryReportsWith606IsPassedOver) {
  // The result code is 68 in both halves of this test; only the "606" in the diagnostic text makes
  // the difference between passing over the role and failing the request.
  refusals_ = {{"add cn=Spare,", {68, "NDS error: entry already exists (-606)"}}};
  auto a = Post("createRBSCollection",
                R"({"dn":"o=org/ou=rbs/cn=Coll1","install":{"role":[{"id":"Spare"},{"id":"Next"}]}})");
  EXPECT_EQ(a.status, 201) << a.body;
  const auto sent = Sent();
  // The collection, the refused "Spare" and then "Next": the loop over the roles goes on after the
  // refusal.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[2].starts_with("add cn=Next,")) << sent[2];

  SetUp();
  refusals_ = {{"add cn=Spare,", {68, "exists"}}};
  a = Post("createRBSCollection",
           R"({"dn":"o=org/ou=rbs/cn=Coll1","install":{"role":[{"id":"Spare"},{"id":"Next"}]}})");
  EXPECT_EQ(a.status, 409);
  // The collection has no scripted children here, so the rollback ends with its own delete.
  EXPECT_EQ(Sent().back(), "delete " + std::string(kColl));
}

// An install into an existing collection sends five requests: module, task, role and the two
// directions of the link. Although a scope and rights are given, no scope object is added; they
// show only in the role's trustee pair, at level 2 because "inheritable" is absent.
TEST_F(Collections, InstallAddsWithoutScopeObjectsAndKeepsWhatItAddedOnFailure) {
  auto a = Post("editRBSCollection",
                R"({"dn":"o=org/ou=rbs/cn=Coll1","scope":"[root]","assignrights":true,
                    "install":{"module":[{"id":"Reports","task":[{"id":"Reports.Run","role-assignment":["Auditor"],
                    "rights-assignment":[]}]}],"role":[{"id":"Auditor","required-version":"1.6.0"}]}})");
  EXPECT_EQ(a.status, 201);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_NE(sent[2].find("rbsTrusteeOf=[#2#0] rbsMember=[" + std::string(kUser) + "#0#0]"),
            std::string::npos);
  EXPECT_TRUE(sent[4].starts_with("modify cn=Run,cn=Reports,")) << sent[4];

  refusals_ = {{"add cn=Reports,", {68, ""}}};
  a = Post("editRBSCollection", R"({"dn":"o=org/ou=rbs/cn=Coll1","install":{"module":[{"id":"Reports"}]}})");
  EXPECT_EQ(a.status, 409);
  // The five requests of the first install plus the one refused add, on the same connection.
  EXPECT_EQ(Sent().size(), 6u);  // no rollback
}

// The first body names a role but has an empty module list, and still nothing is sent: roles alone
// do not start an install. An empty uninstall list is treated the same way, with 200 and no body.
TEST_F(Collections, EditWithNothingToDoSendsNothing) {
  for (const std::string body :
       {R"({"dn":"o=org/ou=rbs/cn=Coll1","install":{"module":[],"role":[{"id":"x"}]}})",
        R"({"dn":"o=org/ou=rbs/cn=Coll1","uninstall":[]})"}) {
    auto a = Post("editRBSCollection", body);
    EXPECT_EQ(a.status, 200) << body;
    EXPECT_EQ(a.body, "") << body;
  }
  EXPECT_TRUE(Sent().empty());
}

TEST_F(Collections, UninstallReportsEachModuleAndSweepsRolesWithoutTasks) {
  const std::string C(kColl);
  // The code 0 entry leaves the search for "Nope" successful, so the failure comes from its delete
  // and is reported for that module alone.
  refusals_ = {{"search cn=Nope,", {0, ""}}, {"delete cn=Nope,", {32, ""}}};
  // "UserAdmin" still has content and must survive the sweep; "Spare" has none and is removed
  // together with the scope object below it.
  roles_ = {{"cn=UserAdmin," + C, {"cn=Create,cn=Users," + C + "#0#0"}}, {"cn=Spare," + C, {}}};
  children_["cn=Spare," + C] = {"cn=[root],cn=Spare," + C};
  auto a = Post("editRBSCollection", R"({"dn":"o=org/ou=rbs/cn=Coll1","uninstall":["Users","Nope"]})");
  // One failed module does not change the status; the body alone tells which modules were removed.
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(
      a.body,
      "{\"success\":false,\"succeeded\":[\"Users\"],\"failed\":[{\"module\":\"Nope\",\"error\":{\"code\":32,"
      "\"message\":\"No Such Object\",\"matchedDN\":\"ou=rbs,o=org\"}}]}\n");
  const auto sent = Sent();
  // One check of the collection, a search and a delete for each of the two modules, the sweep's
  // search, and four requests to remove "Spare": 1 + 4 + 1 + 4 = 10.
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(sent[0], "search " + C);  // the collection itself, before anything is deleted
  EXPECT_EQ(sent[5], "search " + C);  // the sweep
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 6, sent.end()),
            (std::vector<std::string>{"search cn=Spare," + C, "search cn=[root],cn=Spare," + C,
                                      "delete cn=[root],cn=Spare," + C, "delete cn=Spare," + C}));

  roles_.clear();
  a = Post("editRBSCollection", R"({"dn":"o=org/ou=rbs/cn=Coll1","uninstall":["Users"]})");
  // With no failures "failed" is null, not an empty list.
  EXPECT_EQ(a.body, "{\"success\":true,\"succeeded\":[\"Users\"],\"failed\":null}\n");
}

// An uninstall sweeps roles from its base down: a base that is no collection (its version marker
// missing, or no entry at all) is refused before anything is deleted.
TEST_F(Collections, UninstallOutsideACollectionDeletesNothing) {
  const struct {
    std::string_view path;
    std::string dn;
    int status;
    std::string body;
  } cases[] = {
      {"o=org/ou=sandbox", "ou=sandbox,o=org", 400, "\"DN is not an RBS collection\"\n"},
      {"o=org/ou=rbs/cn=Gone", "cn=Gone,ou=rbs,o=org", 404,
       "{\"code\":32,\"message\":\"No Such Object\",\"matchedDN\":\"ou=rbs,o=org\"}\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    notCollections_ = {"ou=sandbox,o=org"};
    refusals_ = {{"search cn=Gone,", {32, ""}}};
    // A role without content is on offer, so a sweep that ran in spite of the refusal would send
    // further requests and break the comparison with the single search below.
    roles_ = {{"cn=R,cn=Coll1,ou=rbs,o=org", {}}};
    const auto a =
        Post("editRBSCollection", R"({"dn":")" + std::string(c.path) + R"(","uninstall":["nothing"]})");
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
    EXPECT_EQ(Sent(), std::vector<std::string>{"search " + c.dn}) << c.path;
  }
}

// The controls of every request: proxied authorization as the session's user, unless the session
// came from a simple bind.
TEST_F(Collections, EveryRequestActsForTheUserOfATokenSession) {
  for (const bool simple : {true, false}) {
    SCOPED_TRACE(simple);
    SetUp();
    // Replaces the session that SetUp signed in, on the same connection, to choose whether it
    // counts as a simple bind.
    harness_.SignInOn(conn_, std::string(kUser), simple);
    children_[std::string(kColl)] = {"cn=Users," + std::string(kColl)};
    roles_ = {{"cn=Spare," + std::string(kColl), {}}};
    ASSERT_EQ(Post("createRBSCollection", kCreate).status, 201);
    ASSERT_EQ(Post("editRBSCollection", R"({"dn":"o=org/ou=rbs/cn=Coll1","uninstall":["Users"]})").status,
              200);
    const auto sent = conn_->Sent();
    // Eleven requests from the create and six from the uninstall. The exact count makes sure that
    // the loop below checks the requests of both handlers, searches and deletes included.
    ASSERT_EQ(sent.size(), 17u);
    for (const auto& e : sent) {
      if (simple) {
        // An LDAP message holds its id, the operation and optionally a list of controls, so two
        // children mean that no controls were sent.
        EXPECT_EQ(e.children.size(), 2u) << Render(e);
        continue;
      }
      ASSERT_EQ(e.children.size(), 3u) << Render(e);
      ASSERT_EQ(e.children[2].children.size(), 1u) << Render(e);
      const ber::Packet& control = e.children[2].children[0];
      EXPECT_EQ(control.children[0].Text(), "2.16.840.1.113730.3.4.18") << Render(e);
      // The value is read from the back because a control may carry a criticality flag between its
      // OID and its value.
      EXPECT_EQ(control.children.back().Text(), "dn:" + std::string(kUser)) << Render(e);
    }
  }
}

}  // namespace
}  // namespace quellis::rbs
