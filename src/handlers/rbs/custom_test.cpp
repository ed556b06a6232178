// The custom-content resources on a scripted connection: the stored form description of a custom task,
// the requests that making a task sends (with and without its module), a module description that
// cannot be read, and how custom roles treat members by their class.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "auth/session.hpp"
#include "handlers/rbs/rbs.hpp"
#include "handlers/rbs/rbs_testing.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "schemacache/schema_cache.hpp"
#include "support/fake_conn.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"
#include "utils/base64.hpp"

namespace quellis::rbs {
namespace {

using testsupport::FakeConn;

// Sends one JSON text through DecodeRBSCustomTasks and WriteJson, so a test sees what the record
// keeps of it. The body must be well-formed, because nlohmann's parse throws otherwise. A failed
// decode is reported but does not stop the helper, which still returns whatever the form then
// holds.
std::string Stored(std::string_view body) {
  RBSCustomTasks form;
  auto decoded = DecodeRBSCustomTasks(nlohmann::json::parse(body), form);
  EXPECT_TRUE(decoded.has_value()) << body;
  json::Writer w;
  WriteJson(w, form);
  return w.Take();
}

TEST(CustomForms, LeftOutKeysComeBackEmptyInDeclaredOrder) {
  // Even an empty object is written out in full. Only roleName and formIcon are missing, since
  // those two keys are left out when empty, while the nested class object appears with its own
  // empty fields and the lists appear as null.
  EXPECT_EQ(
      Stored("{}"),
      R"({"formName":"","taskType":"","description":"","version":"","rbsCollectionDN":"","moduleName":"",)"
      R"("formAttributes":null,"selectedClassObject":{"name":"","dispName":""},"auxClassStrings":null})");
  // One input covers several rules at once: FORMICON is matched despite its case, the unknown key
  // disappears, and roleName moves to its declared place. Inside free values the keys are sorted
  // (z, a becomes a, z) and 1.0 comes back as 1. An empty list stays [] and does not turn into
  // null.
  EXPECT_EQ(
      Stored(R"({"FORMICON":"i","roleName":"R","formName":"a<b>&c","formAttributes":[{"field":"mail",
        "value":{"z":[1.0,2.5],"a":"x"},"preDefinedValues":[null,{"b":1,"a":2}],"cssStyleProperties":{},
        "localization":[{"language":"de"}],"upperbound":"9"}],"auxClassStrings":[],"unknown":1})"),
      R"({"formName":"a\u003cb\u003e\u0026c","taskType":"","description":"","version":"","rbsCollectionDN":"",)"
      R"("roleName":"R","moduleName":"","formIcon":"i","formAttributes":[{"deleteVal":false,"displayFlag":false,)"
      R"("field":"mail","hasVal":false,"isMand":false,"isOther":false,"isSingleValued":false,"modifyVal":false,)"
      R"("state":false,"type":"","value":{"a":"x","z":[1,2.5]},"isReadOnly":false,)"
      R"("preDefinedValues":[null,{"a":2,"b":1}],"cssStyleProperties":{},"regexExpression":"",)"
      R"("regexExpressionErrorMessage":"","displayFieldName":"","localization":[{"language":"de",)"
      R"("translationText":""}],"inputFieldSize":"","lowerbound":"","upperbound":"9"}],)"
      R"("selectedClassObject":{"name":"","dispName":""},"auxClassStrings":[]})");
}

TEST(CustomForms, ValuesOfAnotherKindAreRefused) {
  // Each body is valid JSON, so a refusal can only come from the decoder meeting the wrong kind of
  // value, be it at the top level, in a list element or in a nested record.
  for (const std::string body :
       {R"({"formAttributes":{}})", R"({"formAttributes":[{"preDefinedValues":[1]}]})",
        R"({"formAttributes":[{"cssStyleProperties":[]}]})", R"({"auxClassStrings":["a"]})",
        R"({"selectedClassObject":{"name":1}})", R"({"formAttributes":[{"isMand":"yes"}]})", R"([])"}) {
    // A new form for every body keeps fields filled by an earlier, partly decoded one out of the
    // next check.
    RBSCustomTasks form;
    EXPECT_FALSE(DecodeRBSCustomTasks(nlohmann::json::parse(body), form).has_value()) << body;
  }
}

// What an export item is by definition: the stored text decoded into the record, its collection and
// role emptied, written again.
std::optional<std::string> ByRecord(std::string_view text) {
  const json::Parsed parsed = json::Parse(text);
  RBSCustomTasks form;
  // The parse result is tested first, so it is dereferenced only when there is a value. Text that
  // does not parse and text that does not decode both end as nullopt.
  if (!parsed || !DecodeRBSCustomTasks(*parsed, form)) return std::nullopt;
  // Clearing the two fields has different effects when written: the collection key stays with the
  // value "", whereas an empty role loses its key altogether. This matches Export::Empty and
  // Export::Drop in the direct reader.
  form.RbsCollectionDN.clear();
  form.RoleName.clear();
  json::Writer w;
  WriteJson(w, form);
  return w.Take();
}

TEST(CustomForms, AnExportItemWrittenWhileReadingIsTheRecordsOwn) {
  // A stored description as the service writes it, with every kind of value in it.
  RBSCustomTasks full;
  // Quotes, angle brackets, an ampersand, a newline and a two-byte character are all bytes that
  // PlainByte rejects, so CopyString has to leave its quick copy and go through DecodeString and
  // AppendString.
  full.FormName = "F<1>&\"x\"\n\xc3\xa9";
  full.TaskType = "T";
  full.RbsCollectionDN = "cn=Coll1,ou=rbs,o=org";
  full.RoleName = "Desk";
  full.FormIcon = "icon";
  full.SelectedClass = {"inetOrgPerson", "User"};
  FormField field;
  field.Field = "mail";
  field.IsMand = true;
  // The value is held as JSON text. Its keys already stand in byte order and its integers are
  // short, which CopyObject and CopyInteger demand; otherwise this text would not be read
  // directly.
  field.Value = R"({"a":[1,-2,0,true,null,"s\u003c"],"b":{}})";
  field.PreDefinedValues = std::vector<std::string>{"", R"({"key":"a"})"};
  field.CssStyleProperties = "{}";
  field.Localization = std::vector<FormLocalization>{{"de", "Post"}};
  // The second, default-built field checks that a record with nothing set is also read back in the
  // form in which it was written.
  full.FormAttributes = std::vector<FormField>{field, FormField{}};
  // An empty list differs from one that is not set: it is written as [] and not as null.
  full.AuxClassStrings = std::vector<std::string>{};
  json::Writer stored;
  WriteJson(stored, full);

  struct Case {
    std::string text;
    bool direct;  // read in one pass; otherwise the record's way decides
  };
  // The text ending in "tail" is direct because Item() returns at the closing brace and does not
  // look further. The escaped pair d83d, de00 is joined as 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600. Among the refused numbers, the long one has 20 digits against a limit of 18, and 01
  // fails on its leading zero.
  const Case cases[] = {
      {stored.Text(), true},
      {"{}", true},
      {R"( { "formName" : "a" , "roleName" : null, "formIcon" : "" , "formAttributes" : [ ] } tail)", true},
      {R"({"formName":null,"formAttributes":[null,{"value":null,"localization":[null]}],)"
       R"("selectedClassObject":null,"auxClassStrings":[null,{}]})",
       true},
      {R"({"formName":"\u00e9\ud83d\ude00\/\"<\ufffd\u0000","formAttributes":[{"value":"\t"}]})", true},
      {R"({"formAttributes":[{"value":[{"b":{"c":[]}},"x",-12,0]}]})", true},
      // Given up: another order, spelling, a repeated or unknown key.
      {R"({"taskType":"t","formName":"f"})", false},
      {R"({"FORMNAME":"f"})", false},
      {R"({"formName":"a","formName":"b"})", false},
      {R"({"formName":"a","x":1})", false},
      // Given up: values that may come back in another form.
      {R"({"formAttributes":[{"value":1.0}]})", false},
      {R"({"formAttributes":[{"value":-0}]})", false},
      {R"({"formAttributes":[{"value":12345678901234567890}]})", false},
      {R"({"formAttributes":[{"value":{"b":1,"a":2}}]})", false},
      {R"({"formAttributes":[{"cssStyleProperties":{"a":1,"a":2}}]})", false},
      {"null", false},
      // Given up: what does not decode.
      {"{", false},
      {R"({"formName":1})", false},
      {R"({"roleName":1})", false},
      {R"({"formIcon":false})", false},
      {R"({"formAttributes":[1]})", false},
      {R"({"auxClassStrings":["a"]})", false},
      {R"({"selectedClassObject":[]})", false},
      {R"({"formAttributes":[{"isMand":"yes"}]})", false},
      {R"({"formAttributes":[{"value":01}]})", false},
      {"{\"formName\":\"\xff\"}", false},
      {R"({"formName":"\udc00"})", false},
      {"{\"formName\":\"a\tb\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The answer already holds some text, as it does in the middle of an export, so the checks
    // show that an item is appended and that giving up removes only what was added.
    std::string out = "[x,";
    EXPECT_EQ(AppendExportItem(c.text, out), c.direct);
    if (c.direct) {
      const auto expected = ByRecord(c.text);
      // This has to be an ASSERT, because the next line dereferences the optional.
      ASSERT_TRUE(expected);
      EXPECT_EQ(out, "[x," + *expected);
    } else {
      // Giving up can come late. With formName given twice, the second key matches no later field,
      // so the whole record is written before ReadRecordBody sees a key left over and returns
      // false; the output must still shrink back to its old length. The record's own result is not
      // compared here, since some of these texts do decode that way.
      EXPECT_EQ(out, "[x,");
    }
  }
}

// --- Handlers on a scripted connection ---------------------------------------------------------------

constexpr std::string_view kColl = "cn=Coll1,ou=rbs,o=org";

// Fixture that plays the directory. Tests fill found_, refusals_ and searchCode_, post a request,
// and compare the rendered lines from Sent() with the expected ones.
class Custom : public testsupport::FreshProcessTest {
 protected:
  // Some tests call this again by hand. That gives them a new connection with an empty list of
  // sent requests, but found_, refusals_ and searchCode_ keep their contents.
  void SetUp() override {
    testing::InstallTree();
    // The callback reads the fixture's members at the time of each request, so a test may change
    // them after the connection is made.
    conn_ = std::make_shared<FakeConn>([this](const ber::Packet& e) { return Answer(e); });
    harness_.SignInOn(conn_, "cn=rbsadmin,ou=rbs,o=org");
  }

  // Searches find what `found` lists under their base; other requests succeed unless `refusals`
  // names the start of their line.
  FakeConn::Replies Answer(const ber::Packet& e) {
    const int64_t id = testsupport::IdOf(e);
    const uint32_t op = testsupport::OpOf(e);
    const std::string line = testing::Render(e);
    if (op == ldapclient::ApplicationSearchRequest) {
      FakeConn::Replies out;
      // The lookup goes by the search base alone; scope and filter play no part. An unlisted base
      // gives an empty list, so that search is answered with its closing result only.
      for (const auto& entry : found_[e.children[1].children[0].Text()]) {
        out.push_back(testsupport::Reply(id, testsupport::Entry(entry.first, entry.second)));
      }
      // The closing result follows the entries even when searchCode_ is an error, so a search can
      // deliver entries and still fail.
      out.push_back(
          testsupport::Reply(id, testsupport::Result(ldapclient::ApplicationSearchResultDone, searchCode_)));
      return out;
    }
    int64_t code = 0;
    // There is no early exit, so if several prefixes fit, the last one in the list decides the
    // code.
    for (const auto& [prefix, refused] : refusals_) {
      if (line.starts_with(prefix)) code = refused;
    }
    // In LDAP the response to an add or modify has the tag just after its request, for example 8
    // for an add request and 9 for its response.
    return {testsupport::Reply(id, testsupport::Result(op + 1, code))};
  }

  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& e : conn_->Sent()) out.push_back(testing::Render(e));
    return out;
  }

  testsupport::Answer Post(std::string_view route, const std::string& body) {
    return harness_.Call("POST", "/Quellis/v1/t1/" + std::string(route), body);
  }

  using Attributes = std::vector<std::pair<std::string, std::vector<std::string>>>;
  std::shared_ptr<FakeConn> conn_;
  testsupport::HandlerHarness harness_;
  // Pairs of a line prefix, as testing::Render writes it, and the result code to answer with.
  std::vector<std::pair<std::string, int64_t>> refusals_;
  // Search base to the entries found there, each a DN with its attributes, answered in list order.
  std::map<std::string, std::vector<std::pair<std::string, Attributes>>> found_;
  int64_t searchCode_ = 0;  // the result code that ends every search
};

// The collection is written root first with slashes and names the same entry as kColl. No
// moduleName is given, so the task goes under cn=custom.
const std::string kForm =
    R"({"formName":"Form1","taskType":"T","rbsCollectionDN":"o=org/ou=rbs/cn=Coll1","formIcon":"icon1",
        "roleName":"Desk","selectedClassObject":{"name":"inetOrgPerson","dispName":"User"}})";

TEST_F(Custom, ANewModuleIsMarkedCustomBeforeTheTaskIsAdded) {
  const std::string C(kColl), M = "cn=custom," + C, T = "cn=Form1," + M, R = "cn=Desk," + C;
  // The module's description as the directory holds it, with an icon the form does not replace.
  found_[M] = {{M, {{"rbsXMLInfo", {utils::Base64Encode(ModuleXMLDocument("1.0.0", "1.7.0", "", "old"))}}}}};
  auto a = Post("rbs/CreateCustomTasks", R"({"formName":"Form1","rbsCollectionDN":"o=org/ou=rbs/cn=Coll1"})");
  EXPECT_EQ(a.status, 201) << a.body;
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  // The module is first added without the custom mark. Its description is then read back, and the
  // modify adds the mark while keeping the icon "old" that the directory holds.
  EXPECT_EQ(sent[0], "add " + M + " cn=[custom] objectclass=[RBSModule2] rbsXMLInfo=[" +
                         utils::Base64Encode(ModuleXMLDocument("1.0.0", "1.7.0")) + "]");
  EXPECT_EQ(sent[1], "search " + M);
  EXPECT_EQ(sent[2], "modify " + M + " =rbsXMLInfo=[" +
                         utils::Base64Encode(ModuleXMLDocument("1.0.0", "1.7.0", "custom", "old")) +
                         "] +ACL=[1073741826#subtree#[Public]#rbsXMLInfo]");
  EXPECT_TRUE(sent[3].starts_with("add " + T + " cn=[Form1] objectclass=[rbsTask2] rbsParameters=["))
      << sent[3];

  // The module exists: it is left as it is; the role link follows the task.
  SetUp();
  // Code 68 is LDAP's entryAlreadyExists. The prefix hits only the module's add, because the
  // task's line begins with "add cn=Form1".
  refusals_ = {{"add " + M, 68}};
  a = Post("rbs/CreateCustomTasks", kForm);
  EXPECT_EQ(a.status, 201) << a.body;
  const auto linked = Sent();
  // The comparison starts at the third request and runs to the end, so nothing may follow the two
  // halves of the link: the role named by roleName lists the task, then the task lists the role.
  EXPECT_EQ(std::vector<std::string>(linked.begin() + 2, linked.end()),
            (std::vector<std::string>{"modify " + R + " +rbsContent=[" + T + "#0#0]",
                                      "modify " + T + " +rbsContentMembership=[" + R + "#0#0]"}));
}

TEST_F(Custom, AModuleDescriptionThatCannotBeReadFailsTheTaskButNotTheSession) {
  const std::string M = "cn=custom," + std::string(kColl);
  for (const std::string& stored :
       {std::string("%%%"), utils::Base64Encode("not xml <"), utils::Base64Encode("<other/>")}) {
    SCOPED_TRACE(stored);
    // A new connection per stored text is what makes the count of two requests below hold in every
    // round.
    SetUp();
    found_[M] = {{M, {{"rbsXMLInfo", {stored}}}}};
    auto a = Post("rbs/CreateCustomTasks", kForm);
    EXPECT_EQ(a.status, 500);
    EXPECT_TRUE(a.body.starts_with("\"module description is not")) << a.body;
    EXPECT_EQ(Sent().size(), 2u);  // no task without a custom module
    // In an import the text is the task's failure, and the next task is made.
    a = Post("rac/importCustomTasks/o=org/ou=rbs/cn=Coll1",
             R"([{"formName":"A"},{"formName":"B","moduleName":"other"}])");
    EXPECT_EQ(a.status, 202);
    EXPECT_TRUE(
        a.body.starts_with(R"({"failedDN":{"cn=A,cn=custom,cn=Coll1,ou=rbs,o=org":"module description)"))
        << a.body;
    // The second task names another module, so it must not appear among the failures.
    EXPECT_EQ(a.body.find("cn=B"), std::string::npos) << a.body;
  }
}

TEST_F(Custom, MembersGetWhatTheirClassCalls) {
  const std::string C(kColl), R = "cn=Role," + C, S = "cn=[root]," + R;
  const std::string user = "cn=u,o=org", org = "o=dept,o=org", unit = "ou=unit,o=org", device = "cn=d,o=org";
  // The mixed-case "Organization" is still expected to be treated as a container, like the unit.
  found_[""] = {{device, {{"structuralObjectClass", {"device"}}}},
                {unit, {{"structuralObjectClass", {"organizationalUnit"}}}},
                {org, {{"structuralObjectClass", {"Organization"}}}},
                {user, {{"structuralObjectClass", {"inetOrgPerson"}}}}};
  // Rights on a member's own entry refused with 80 or 20 are passed over.
  refusals_ = {{"modify " + org + " +ACL", 80}, {"modify " + unit + " +ACL", 20}};
  auto a = Post("rbs/addCustomRoles",
                R"({"roleCN":"CN=Role","requiredVersion":"1.7.0","collectionDN":")" + C +
                    R"(","member":["o=org/cn=d","o=org/ou=unit","o=org/o=dept","o=org/cn=u"],)"
                    R"("scope":["[root]"]})");
  EXPECT_EQ(a.status, 201) << a.body;
  const auto rights = [](const std::string& trustee) {
    return "1073741845#subtree#" + trustee + "#[Entry Rights]";
  };
  const auto assigned = [&](const std::string& dn) {
    return "modify " + dn + " +rbsAssignedRoles2=[" + R + "#0#0]";
  };
  const auto self = [](const std::string& dn) {
    return "modify " + dn + " +ACL=[1073741826#entry#" + dn + "#rbsAssignedRoles2]";
  };
  const auto sent = Sent();
  // Ten of the 13 requests are listed below. The user joins the scope, the two containers get
  // rights on the collection, and the device gets only its role assignment. Assignments follow the
  // order of the members, while rights name the organization before the unit.
  ASSERT_EQ(sent.size(), 13u);
  EXPECT_EQ(sent[1], "search ");
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 3, sent.end()),
            (std::vector<std::string>{
                "add " + S + " objectclass=[rbsScope2] rbsContext=[]",
                "modify " + S + " +equivalentToMe=[" + user + "] +member=[" + user + "]",
                "modify " + user + " +groupMembership=[" + S + "]",
                "modify " + C + " +ACL=[" + rights(S) + "," + rights(org) + "," + rights(unit) + "]",
                assigned(device),
                assigned(unit),
                assigned(org),
                assigned(user),
                self(org),
                self(unit),
            }));
}

TEST_F(Custom, ExportAnswersTheSearchFailureBeforeAValueThatCannotBeRead) {
  const std::string T = "cn=Form1,cn=custom," + std::string(kColl);
  // The unreadable value comes first and a readable one follows, so the first alone can cause the
  // 500 when the search itself succeeds.
  found_[""] = {{T, {{"rbsXMLInfo", {"%%%"}}}}, {T, {{"rbsXMLInfo", {utils::Base64Encode("{}")}}}}};
  struct Case {
    int64_t searchCode;
    int status;
  };
  // With noSuchObject the same entries still arrive before the closing result, yet the answer must
  // be 404, so the search's code has to be looked at before a bad value is reported.
  for (const Case c : {Case{0, 500}, Case{ldapclient::LDAPResultNoSuchObject, 404}}) {
    searchCode_ = c.searchCode;
    const auto a = Post("rac/exportCustomTasks", R"({"dns":["x"]})");
    EXPECT_EQ(a.status, c.status) << c.searchCode;
  }
}

}  // namespace
}  // namespace quellis::rbs
