// Server-specific values read and changed through the engine, and the shim configuration's global
// configuration value references and password references, against the fake directory server.
#include <gtest/gtest.h>

#include "handlers/trell_extensions/server_config_testing.hpp"

namespace quellis::trell_extensions {
namespace {

using namespace testing;

// The path names the driver from the top of the tree down, while answers give its DN from the leaf
// up: this one comes back as "cn=Drv,cn=Set,o=system".
const std::string kAttrsPath = kBase + "o=system/cn=Set/cn=Drv/serverSpecificAttrs";
// The same driver in dotted form with the tree's name at the end. An engine modify (148) carries
// this form, so a failure for 148 is set on this name, while one for a read (129) is set on
// kTypedDriver.
const std::string kEngineName = "cn=Drv.cn=Set.o=system.T=fakedir-tree";
// The control type expected first on a modify sent for a bearer session;
// ChangesGoInOneEngineModifyInOrder expects no controls on its modify.
const std::string kProxyOid = "2.16.840.1.113730.3.4.18";

// The definitions are pasted in as markup without escaping, so callers pass finished elements such
// as Definition returns.
std::string Gcv(const std::string& definitions) {
  return R"(<?xml version="1.0"?><configuration-values><definitions>)" + definitions +
         "</definitions></configuration-values>";
}
// `extra` lands directly behind the closing quote of the name, so it has to bring its own leading
// space, as ` hide="true"` does. Name and value are not escaped.
std::string Definition(const std::string& name, const std::string& value, const std::string& extra = "") {
  return R"(<definition name=")" + name + "\"" + extra + R"( type="string"><value>)" + value +
         "</value></definition>";
}
// `modifications` is pasted in as a whole JSON array, brackets included.
std::string Patch(const std::string& modifications) {
  return R"({"serverDN":"cn=srv,o=system","modifications":)" + modifications + "}";
}
// Base64 keeps the shim's quotes out of the JSON text, so the shim needs no escaping there. `path`
// can be given in another letter case to test how the attribute name is matched.
std::string ShimPatch(const std::string& shim, const std::string& path = "Velkor-ShimConfigInfo") {
  return Patch(R"([{"op":"replace","path":")" + path + R"(","value":")" + utils::Base64Encode(shim) + "\"}]");
}

class ServerConfigTest : public ConfigTest {};

// Missing or null names are refused, as is a serverDN that names no server object, but an empty
// list is a valid request. An engine failure with code 16 counts as an attribute without a value,
// so the answer is still 200 with empty attributes.
TEST_F(ServerConfigTest, ReadAnswersAndRefusals) {
  struct Case {
    std::string name, body;
    bool noSuchAttribute;
    int status;
    // Compared byte for byte: a 200 answer ends in a line feed, and a refusal has an empty body.
    std::string answer;
  } cases[] = {
      {"no names", R"({"serverDN":"cn=srv,o=system","attrNames":[]})", false, 200,
       R"({"dn":"cn=Drv,cn=Set,o=system","attributes":{}})"
       "\n"},
      {"names missing", kServerBody, false, 400, ""},
      {"names null", R"({"serverDN":"cn=srv,o=system","attrNames":null})", false, 400, ""},
      {"no server object", R"({"serverDN":"cn=Set,o=system","attrNames":["Velkor-State"]})", false, 400, ""},
      {"engine without the attribute", R"({"serverDN":"cn=srv,o=system","attrNames":["Velkor-State"]})", true,
       200,
       R"({"dn":"cn=Drv,cn=Set,o=system","attributes":{}})"
       "\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    if (c.noSuchAttribute) Fail({{"object", kTypedDriver}}, "129", 16, "no such attribute");
    auto a = harness_.Call("POST", kAttrsPath, c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.answer) << c.name;
  }
}

// g1 gets a different value in each document that competes for it, so the value in the answer
// tells which one supplied it: "d" for the driver, "s" for the set, and the policy's own DN for a
// policy. A name defined nowhere leaves its reference as it was.
TEST_F(ServerConfigTest, ShimReferencesAreFilledFromTheFirstDocumentDefiningThem) {
  // A filled-in copy keeps the reference's name in gcv-ref, which is what fixupGcvReferences later
  // recognises it by, and the parameter name in gcv-driver-param-name, empty when the reference
  // had none. The percent sign marks where `with` puts the value.
  const std::string filled =
      R"(<c><x><definition name="g1" type="string" gcv-ref="g1" gcv-driver-param-name=""><value>%</value></definition></x></c>)";
  auto with = [&](const std::string& v) {
    std::string out = filled;
    return out.replace(out.find('%'), 1, v);
  };
  struct Case {
    std::string name;
    std::string shim;
    std::string driverDoc, setDoc;
    std::vector<std::string>
        policies;  // the driver's references; each policy's document defines g1 as its RDN
    // Makes one read of the configuration values fail, which has to send the lookup on to the set
    // instead of ending the request.
    bool driverReadFails;
    std::string want;
  } cases[] = {
      {"driver's own, hide dropped",
       R"(<c><x><gcv-ref name="g1"/></x></c>)",
       Gcv(Definition("g1", "v", R"( hide="true")")),
       "",
       {},
       false,
       with("v")},
      {"driver's before the set's",
       R"(<c><x><gcv-ref name="g1"/></x></c>)",
       Gcv(Definition("g1", "d")),
       Gcv(Definition("g1", "s")),
       {},
       false,
       with("d")},
      {"the set's when the driver's is unreadable",
       R"(<c><x><gcv-ref name="g1"/></x></c>)",
       Gcv(Definition("g1", "d")),
       Gcv(Definition("g1", "s")),
       {},
       true,
       with("s")},
      {"only a global-values policy's",
       R"(<c><x><gcv-ref name="g1"/></x></c>)",
       Gcv(Definition("other", "o")),
       "",
       {"cn=P0,o=system#1#0", "cn=P140,o=system#1#140", "cn=P14,o=system#1#14"},
       false,
       with("cn=P14,o=system")},
      {"the driver parameter name carried",
       R"(<c><x><gcv-ref driver-param-name="p" name="g1"/></x></c>)",
       Gcv(Definition("g1", "v")),
       "",
       {},
       false,
       R"(<c><x><definition name="g1" type="string" gcv-ref="g1" gcv-driver-param-name="p"><value>v</value></definition></x></c>)"},
      {"nowhere",
       R"(<c><x><gcv-ref name="g9"/></x></c>)",
       Gcv(Definition("g1", "v")),
       "",
       {},
       false,
       R"(<c><x><gcv-ref name="g9"/></x></c>)"},
      {"no markup", "just text", Gcv(Definition("g1", "v")), "", {}, false, ""},
  };
  for (const auto& c : cases) {
    // Empty documents are not written below, so values left from an earlier case would still be
    // found. The set's "s" from the third case, for example, would be taken before P14's value in
    // the fourth.
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    ASSERT_TRUE(fake_->ClearRequests());
    Values(kDriver, "Velkor-ShimConfigInfo", {c.shim}, true);
    if (!c.driverDoc.empty()) Values(kDriver, "Velkor-ConfigValues", {c.driverDoc}, true);
    if (!c.setDoc.empty()) Values(kSet, "Velkor-ConfigValues", {c.setDoc}, true);
    if (c.driverReadFails) {
      // The driver is read first, so a failure that lasts for one read hits its document and lets
      // the following read of the set succeed.
      ASSERT_TRUE(Engine({{"action", "fail"}, {"name", "Velkor-ConfigValues"}, {"code", 80}, {"times", 1}}));
    }
    ASSERT_TRUE(fake_->PutEntry(
        kDriver,
        {{"objectClass", {"top", "Velkor-Driver"}}, {"cn", {"Drv"}}, {"Velkor-Policies", c.policies}}));
    for (const auto& p : c.policies) {
      // Cutting at the first "#" turns "cn=P14,o=system#1#14" into "cn=P14,o=system", which serves
      // both as the object to store under and as the value of g1 there.
      const std::string dn = p.substr(0, p.find('#'));
      Values(dn, "Velkor-ConfigValues", {Gcv(Definition("g1", dn))}, true);
    }
    auto a = harness_.Call("POST", kAttrsPath,
                           R"({"serverDN":"cn=srv,o=system","attrNames":["Velkor-ShimConfigInfo"]})");
    ASSERT_EQ(a.status, 200) << c.name << a.body;
    auto answer = nlohmann::json::parse(a.body);
    EXPECT_EQ(answer["dn"], kDriver) << c.name;
    EXPECT_EQ(Decoded(answer, "Velkor-ShimConfigInfo"), c.want) << c.name;
    // A reference counts as a global-values policy when its last part is exactly 14. P0 (0) and
    // P140 (140) must not even be read; the latter would slip through if "14" were matched as a
    // mere beginning.
    for (const auto& r : Sent("129")) {
      EXPECT_EQ(r["object"].get<std::string>().find("P140"), std::string::npos) << c.name;
      EXPECT_EQ(r["object"].get<std::string>().find("P0"), std::string::npos) << c.name;
    }
    // The failed read leaves its trace in the log, not in the answer, which was 200 above.
    if (c.driverReadFails) {
      EXPECT_NE(Log().find("Error while reading server specific attributes: "), std::string::npos);
    }
  }
}

// The fault lies once in the shim itself and once in the driver's values. The second shim is well
// formed and has to contain a reference, as that is what brings the broken document into play.
// Both end in the same kind of answer, a 400 with code 80.
TEST_F(ServerConfigTest, UnreadableDocumentsAnswerTheReadersText) {
  for (const auto& [shim, doc] : std::vector<std::pair<std::string, std::string>>{
           {"<c><a></c>", Gcv(Definition("g1", "v"))},
           {R"(<c><gcv-ref name="g1"/></c>)", R"(<?xml version="1.0"?><d><definition name="g1"></d>)"}}) {
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    Values(kDriver, "Velkor-ShimConfigInfo", {shim}, true);
    Values(kDriver, "Velkor-ConfigValues", {doc}, true);
    auto a = harness_.Call("POST", kAttrsPath,
                           R"({"serverDN":"cn=srv,o=system","attrNames":["Velkor-ShimConfigInfo"]})");
    EXPECT_EQ(a.status, 400) << shim;
    auto body = nlohmann::json::parse(a.body, nullptr, false);
    EXPECT_EQ(body.value("code", 0), 80) << a.body;
    EXPECT_FALSE(body.value("message", "").empty()) << a.body;
  }
}

// Of the four changes three reach the engine: appPwd is passed over without disturbing the order
// of the others. Operations go out as numbers, add as 0, delete as 1 and replace as 2, and a
// delete without a value carries an empty list.
TEST_F(ServerConfigTest, ChangesGoInOneEngineModifyInOrder) {
  auto a = harness_.Call(
      "PATCH", kAttrsPath,
      Patch(
          R"([{"op":"replace","path":"Velkor-Values","value":["a","b"]},{"op":"delete","path":"Velkor-Shown"},)"
          R"({"op":"replace","path":"appPwd","value":"pw"},{"op":"add","path":"Velkor-Values","value":["c"]}])"));
  EXPECT_EQ(a.status, 204) << a.body;
  auto sent = Sent("148");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["texts"], nlohmann::json({kEngineName, kTypedServer}));
  EXPECT_EQ(sent[0]["changes"],
            nlohmann::json::parse(R"([{"operation":2,"type":"Velkor-Values","values":["a","b"]},)"
                                  R"({"operation":1,"type":"Velkor-Shown","values":[]},)"
                                  R"({"operation":0,"type":"Velkor-Values","values":["c"]}])"));
  EXPECT_FALSE(Received(kEngineOid + "148")[0].json.contains("controls"));
  // The engine keeps what it was sent: a read shows it.
  auto read =
      harness_.Call("POST", kAttrsPath, R"({"serverDN":"cn=srv,o=system","attrNames":["Velkor-Values"]})");
  // The result depends on the order: replace with a and b, then add c, gives all three, whereas
  // the add followed by the replace would leave a and b.
  EXPECT_EQ(nlohmann::json::parse(read.body)["attributes"]["Velkor-Values"], nlohmann::json({"a", "b", "c"}));
}

// A refusal made before sending answers with a bare JSON string, an engine failure with an object
// of code and message. In the first case the leading add is valid, yet no modify goes out, because
// the op behind it is checked first.
TEST_F(ServerConfigTest, ChangeRefusalsAndFailures) {
  struct Case {
    std::string name, modifications;
    bool engineFails;
    int status;
    nlohmann::json body;
    size_t modifies;
  } cases[] = {
      {"op in other letter case",
       R"([{"op":"add","path":"Velkor-Values","value":["a"]},{"op":"Replace","path":"Velkor-Values","value":["b"]}])",
       false, 400, "operation is not valid", 0},
      {"single value for a list", R"([{"op":"replace","path":"Velkor-Values","value":"a"}])", false, 400,
       "attribute is not single valued", 0},
      {"password only", R"([{"op":"replace","path":"appPwd","value":"pw"}])", false, 204, nullptr, 1},
      {"engine refusal",
       R"([{"op":"replace","path":"Velkor-Values","value":["a"]}])",
       true,
       403,
       {{"code", 50}, {"message", "no rights"}},
       1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    ASSERT_TRUE(fake_->ClearRequests());
    if (c.engineFails) Fail({{"object", kEngineName}}, "148", 50, "no rights");
    auto a = harness_.Call("PATCH", kAttrsPath, Patch(c.modifications));
    EXPECT_EQ(a.status, c.status) << c.name;
    // A null body in the table stands for an empty answer, which would not parse as JSON.
    if (c.body.is_null()) {
      EXPECT_EQ(a.body, "") << c.name;
    } else {
      EXPECT_EQ(nlohmann::json::parse(a.body, nullptr, false), c.body) << c.name << a.body;
    }
    auto sent = Sent("148");
    EXPECT_EQ(sent.size(), c.modifies) << c.name;
    // Passing over the one change does not cancel the request: the modify still goes out, with an
    // empty list.
    if (c.name == "password only") {
      EXPECT_EQ(sent[0]["changes"], nlohmann::json::array());
    }
  }
}

// The same body is sent twice, so the granted right is the one difference between the 403 and the
// 204. The recorded requests are not cleared in between; the single modify found at the end
// therefore also confirms that the refused call sent none.
TEST_F(ServerConfigTest, BearerSessionsNeedSupervisorAndActAsTheUser) {
  harness_.SignIn(MakeSession(false));
  const std::string body = Patch(R"([{"op":"replace","path":"Velkor-Values","value":["a"]}])");
  auto refused = harness_.Call("PATCH", kAttrsPath, body);
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(Sent("148").empty());
  ASSERT_TRUE(Engine(
      {{"action", "rights"}, {"trustee", kUser}, {"dn", kDriver}, {"rights", {{"[Entry Rights]", 16}}}}));
  auto done = harness_.Call("PATCH", kAttrsPath, body);
  EXPECT_EQ(done.status, 204) << done.body;
  auto modifies = Received(kEngineOid + "148");
  ASSERT_EQ(modifies.size(), 1u);
  ASSERT_TRUE(modifies[0].json.contains("controls"));
  EXPECT_EQ(modifies[0].json["controls"][0]["type"], kProxyOid);
}

// Each password is set (143) after a request 146, and the modify (148) comes last. The description
// stored for k1 reappears in its set, while k2, which has none, gets an empty one.
TEST_F(ServerConfigTest, ShimIsStoredCollapsedWithItsPasswordsMovedToNamedPasswords) {
  Named(kDriver, {{"k1", "Key one", "old"}});
  // Two forms of password reference are covered: the key in a value child, and the key as the
  // element's own text. The blanks around k2 are trimmed for the key but stay in the stored text.
  const std::string shim =
      R"(<driver-config name="d"><driver-options><definition name="pw" type="password-ref"><value>k1</value>)"
      R"(<pwd-value>s3cret</pwd-value></definition><definition name="h" gcv-ref="x" gcv-driver-param-name="">)"
      R"(<value>v</value></definition><definition gcv-ref="y" gcv-driver-param-name="p"/></driver-options>)"
      R"(<publisher-options><pw type="password-ref"> k2 <pwd-value>other</pwd-value></pw></publisher-options></driver-config>)";
  auto a = harness_.Call("PATCH", kAttrsPath, ShimPatch(shim));
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_EQ(EngineSequence(), std::vector<std::string>({"146", "143", "146", "143", "148"}));
  auto set = Sent("143");
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0]["object"], kDriver);
  EXPECT_EQ(set[0]["key"], "k1");
  EXPECT_EQ(set[0]["desc"], "Key one");
  EXPECT_EQ(set[0]["password"], "s3cret");
  EXPECT_EQ(set[0]["server"], kTypedServer);
  EXPECT_EQ(set[1]["key"], "k2");
  EXPECT_EQ(set[1]["desc"], "");
  auto modify = Sent("148");
  ASSERT_EQ(modify.size(), 1u);
  // The pwd-value elements are gone and both copies are references again. The empty
  // gcv-driver-param-name leaves no attribute behind, while "p" returns as driver-param-name.
  EXPECT_EQ(
      modify[0]["changes"][0]["values"][0],
      R"(<driver-config name="d"><driver-options><definition name="pw" type="password-ref"><value>k1</value>)"
      R"(</definition><gcv-ref name="x"/><gcv-ref driver-param-name="p" name="y"/></driver-options>)"
      R"(<publisher-options><pw type="password-ref"> k2 </pw></publisher-options></driver-config>)");
  EXPECT_EQ(Log().find("s3cret"), std::string::npos);
}

// `sequence` lists the engine requests in order. A removal needs no 146 before its 144, and a
// blank key causes no password request at all. When the modify fails after the set, no further
// request follows, so the new password stays set.
TEST_F(ServerConfigTest, PasswordReferenceCases) {
  const std::string ref = R"(<driver-config><driver-options><definition type="password-ref"><value>%</value>)"
                          R"(<pwd-value%>s3cret</pwd-value></definition></driver-options></driver-config>)";
  auto shim = [&](const std::string& name, const std::string& attrs) {
    // The placeholders are filled from left to right by searching for the first percent sign, so
    // the name must not contain one or the attributes would land inside it.
    std::string s = ref;
    s.replace(s.find('%'), 1, name);
    s.replace(s.find('%'), 1, attrs);
    return s;
  };
  struct Case {
    std::string name, shim, path;
    bool modifyFails;
    int status;
    std::vector<std::string> sequence;
  } cases[] = {
      {"clear of an unset key",
       shim("k1", R"( removePwd="TRUE")"),
       "Velkor-ShimConfigInfo",
       false,
       204,
       {"144", "148"}},
      {"empty name", shim(" ", ""), "Velkor-ShimConfigInfo", false, 204, {"148"}},
      {"attribute name in other letter case",
       shim("k1", ""),
       "velkor-shimconfiginfo",
       false,
       204,
       {"146", "143", "148"}},
      {"modify failing after the set",
       shim("k1", ""),
       "Velkor-ShimConfigInfo",
       true,
       403,
       {"146", "143", "148"}},
      {"password value outside a reference",
       R"(<driver-config><driver-options/><other><pwd-value>s3cret</pwd-value></other></driver-config>)",
       "Velkor-ShimConfigInfo",
       false,
       400,
       {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    ASSERT_TRUE(fake_->ClearRequests());
    if (c.modifyFails) Fail({{"object", kEngineName}}, "148", 50, "no rights");
    auto a = harness_.Call("PATCH", kAttrsPath, ShimPatch(c.shim, c.path));
    EXPECT_EQ(a.status, c.status) << c.name << a.body;
    EXPECT_EQ(EngineSequence(), c.sequence) << c.name;
    if (c.status == 400) {
      EXPECT_TRUE(nlohmann::json::parse(a.body).is_string()) << a.body;
    }
    // The password must be missing from the modify even where no named password was set for it, as
    // with the blank key.
    for (const auto& m : Sent("148")) {
      EXPECT_EQ(m["changes"][0]["values"][0].get<std::string>().find("pwd-value"), std::string::npos)
          << c.name;
    }
  }
  EXPECT_EQ(Log().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace quellis::trell_extensions
