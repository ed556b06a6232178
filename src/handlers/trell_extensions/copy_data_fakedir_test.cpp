// Copying a driver's per-server data against the fake directory server's engine model: driver
// cn=Drv,cn=Set,o=system, source server cn=srv,o=system, target cn=srv2,o=system.
#include <gtest/gtest.h>

#include <optional>

#include "handlers/trell_extensions/gcv.hpp"
#include "handlers/trell_extensions/server_specific.hpp"
#include "handlers/trell_extensions/trell_testing.hpp"
#include "support/process_state.hpp"
#include "utils/base64.hpp"

namespace quellis::trell_extensions {
namespace {

using testing::kUser;

const std::string kDriver = "cn=Drv,cn=Set,o=system";
const std::string kS1 = "cn=srv,o=system";
const std::string kS2 = "cn=srv2,o=system";
// The dotted form with the tree name that the handler derives from the plain DN. Tests compare it
// with what the engine received, which proves that the typed field and not the plain one was sent.
const std::string kTypedS1 = ".cn=srv.o=system.T=fakedir-tree.";
const std::string kTypedS2 = ".cn=srv2.o=system.T=fakedir-tree.";
// The DN runs from the root down in the path, the reverse of kDriver, so requests also exercise
// the handler's conversion to the LDAP form.
const std::string kPath = "/TrellAPI/v1/fakedir-tree/driver/o=system/cn=Set/cn=Drv/copyData";
// Common start of the engine OIDs; Sent and the injected failures add the last number to it.
const std::string kOid = "2.16.840.1.113719.1.14.100.";

// Tests post through the real handler and then look at two things: the answer's exact body and the
// engine requests that the fake server recorded.
class CopyDataTest : public testing::TrellFakeTest {
 protected:
  // Source is always kS1; a test changes only the target, as the named password case does to copy
  // a server onto itself.
  testsupport::Answer Copy(const nlohmann::json& modules, const std::string& target = kS2) {
    return harness_.Call(
        "POST", kPath,
        nlohmann::json{{"sourceServerDN", kS1}, {"targetServerDN", target}, {"moduleNames", modules}}.dump());
  }
  // Gives the "engine" part of each recorded request with that OID. An entry lacking the part
  // yields an empty object rather than being dropped, so the size still counts requests.
  std::vector<nlohmann::json> Sent(const std::string& suffix) {
    std::vector<nlohmann::json> out;
    for (auto& r : Received(kOid + suffix)) out.push_back(r.json.value("engine", nlohmann::json::object()));
    return out;
  }
  // A server-specific value as the reader gives it ("" when absent).
  std::string Read(const std::string& server, const std::string& name) {
    // Uses the same reader as the handler and so sends engine reads of its own; count requests
    // with Sent before calling this.
    auto read = ReadServerSpecificAttrsOverride(kDriver, server, {name}, session_, false);
    EXPECT_TRUE(read) << read.error().Text();
    return read ? ServerSpecificText(*read, name) : "<failed>";
  }
  // ASSERT_TRUE needs a void function and leaves only this helper when it fails, so the calling
  // test goes on with the failure recorded.
  static void NamedPasswords(const std::string& server, const std::vector<std::vector<std::string>>& list) {
    ASSERT_TRUE(
        Engine({{"action", "named_passwords"}, {"object", kDriver}, {"server", server}, {"list", list}}));
  }
};

std::string B64(std::string_view s) { return utils::Base64Encode(s); }

// Empty lists appear as null, not as [], and the body ends with a newline. The comparison is on
// the exact text, so both matter.
constexpr std::string_view kEmptyAnswer = "{\"success\":true,\"succeeded\":null,\"failed\":null}\n";

// One body leaves moduleNames out and the other sends an empty list; both must succeed alike. The
// second names "x" as target, which shows that a target is not looked up when no module needs it.
TEST_F(CopyDataTest, NoModulesCopiesNothing) {
  for (const std::string body :
       {R"({"sourceServerDN":"cn=srv,o=system","targetServerDN":"cn=srv2,o=system"})",
        R"({"sourceServerDN":"cn=srv,o=system","targetServerDN":"x","moduleNames":[]})"}) {
    auto a = harness_.Call("POST", kPath, body);
    EXPECT_EQ(a.status, 200) << body;
    EXPECT_EQ(a.body, kEmptyAnswer) << body;
  }
  auto all = fake_->Requests();
  ASSERT_TRUE(all);
  // Engine calls are extended operations, so finding none proves that neither a read nor a write
  // was attempted.
  for (const auto& r : *all) EXPECT_NE(r.op, "extended") << r.json.dump();
}

// Covers the modules that copy a single attribute. Each case fixes what the target reads
// afterwards, including the absent source and the blanks cut from the driver parameters.
TEST_F(CopyDataTest, ServerSpecificValuesReachTheTargetAsRead) {
  struct Case {
    std::string name, module, attribute;
    std::vector<std::string> source;  // the stream value on the source; none: absent
    std::string written;              // what the target then reads
  } cases[] = {
      {"configuration values",
       "global configuration values",
       "Velkor-ConfigValues",
       {"<?xml version=\"1.0\"?><configuration-values/>"},
       B64("<?xml version=\"1.0\"?><configuration-values/>")},
      {"engine control values",
       "Engine Control Values",
       "Velkor-EngineControlValues",
       {"<engine-control-values/>"},
       B64("<engine-control-values/>")},
      {"engine control values absent", "engine control values", "Velkor-EngineControlValues", {}, ""},
      {"driver parameters after blanks",
       "driver parameters",
       "Velkor-ShimConfigInfo",
       {"\n  <driver-config/>"},
       B64("<driver-config/>")},
      {"driver parameters as they are",
       "driver parameters",
       "Velkor-ShimConfigInfo",
       {"<driver-config><x>1</x></driver-config>"},
       B64("<driver-config><x>1</x></driver-config>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fake server. Without clearing, the engine control values set by the
    // second case would still be there for the third, which needs them absent, and the request
    // counts below would add up.
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    ASSERT_TRUE(fake_->ClearRequests());
    if (!c.source.empty()) Values(kDriver, c.attribute, c.source, true, kS1);
    // The target starts with a different value, so the case with an absent source proves that the
    // old value is removed and not merely left alone.
    Values(kDriver, c.attribute, {"old target value"}, true, kS2);
    auto a = Copy({c.module});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"success\":true,\"succeeded\":[\"" + c.module + "\"],\"failed\":null}\n");
    // One read, and from the source: the target's old value is not consulted before it is
    // replaced.
    auto reads = Sent("129");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]["server"], kTypedS1);
    auto writes = Sent("148");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0]["server"], kTypedS2);
    ASSERT_EQ(writes[0]["changes"].size(), 1u);
    // WriteTarget asks for "replace" in every module, so the operation is the same for all cases,
    // the one with an empty value included.
    EXPECT_EQ(writes[0]["changes"][0]["operation"], 2);
    EXPECT_EQ(writes[0]["changes"][0]["type"], c.attribute);
    // Comes last because Read sends its own read request, which would spoil the count of one
    // checked above.
    EXPECT_EQ(Read(kS2, c.attribute), c.written);
  }
}

TEST_F(CopyDataTest, DriverParametersThatAreNotBase64AreRefused) {
  // Without the tree's schema the reader takes the value as the text the engine gave.
  testsupport::ResetProcessState();
  // Signing in again has to follow the reset, which would otherwise leave the request without the
  // session it needs.
  harness_.SignIn(session_);
  // '<' is not in the base64 alphabet, so this plain text makes the decoding in
  // CopyDriverParameters fail.
  Values(kDriver, "Velkor-ShimConfigInfo", {"<driver-config/>"}, false, kS1);
  auto a = Copy({"driver parameters"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(
      a.body,
      "{\"success\":false,\"succeeded\":null,\"failed\":[{\"module\":\"driver parameters\",\"error\":{"
      "\"code\":0,\"message\":\"\"},\"error_message\":\"attribute do not have standard encoding\"}]}\n");
  // The refusal comes before WriteTarget, so no modify may have been sent.
  EXPECT_TRUE(Sent("148").empty());
}

// Both cases send the same requests; only the engine's reply to the last one differs. That lets
// one set of checks show that a refused limit changes the answer but not the steps before it.
TEST_F(CopyDataTest, AuthenticationInformationAndCacheLimit) {
  struct Case {
    std::string name;
    bool refuseSet;
    std::string answer;
  } cases[] = {
      {"copied", false,
       "{\"success\":true,\"succeeded\":[\"driver authentication information\"],\"failed\":null}\n"},
      {"cache limit refused", true,
       "{\"success\":false,\"succeeded\":null,\"failed\":[{\"module\":\"driver authentication information\","
       "\"error\":{\"code\":53,\"message\":\"no limit here\"}}]}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    ASSERT_TRUE(fake_->ClearRequests());
    Values(kDriver, "Velkor-ShimAuthID", {"cn=proxy"}, false, kS1);
    Values(kDriver, "Velkor-ShimAuthServer", {"app.example:8080"}, false, kS1);
    // The limit is stored for the source alone, so 500 in the set request further down can only
    // have come from the read.
    ASSERT_TRUE(
        Engine({{"action", "cache_limit"}, {"driver", kDriver}, {"server", kTypedS1}, {"limit", 500}}));
    if (c.refuseSet) {
      // Only the set OID is made to fail. The read with 131 still works, so the module gets as far
      // as its last step.
      ASSERT_TRUE(Engine({{"action", "fail"},
                          {"object", kDriver},
                          {"oid", kOid + "133"},
                          {"code", 53},
                          {"message", "no limit here"}}));
    }
    auto a = Copy({"driver authentication information"});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.answer);
    auto reads = Sent("129");
    ASSERT_EQ(reads.size(), 1u);
    // Both attributes are asked for in one read, and the modify below carries both as well, in the
    // same order.
    EXPECT_EQ(reads[0]["names"], nlohmann::json({"Velkor-ShimAuthID", "Velkor-ShimAuthServer"}));
    auto writes = Sent("148");
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_EQ(writes[0]["changes"].size(), 2u);
    EXPECT_EQ(writes[0]["changes"][0]["type"], "Velkor-ShimAuthID");
    EXPECT_EQ(writes[0]["changes"][1]["type"], "Velkor-ShimAuthServer");
    auto get = Sent("131");
    ASSERT_EQ(get.size(), 1u);
    EXPECT_EQ(get[0]["texts"], nlohmann::json({kDriver, kTypedS1}));
    // The -1 that the handler puts in a read request is not sent as a number.
    EXPECT_TRUE(get[0]["numbers"].empty());
    auto set = Sent("133");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0]["texts"], nlohmann::json({kDriver, kTypedS2}));
    EXPECT_EQ(set[0]["numbers"], nlohmann::json({500}));
    // Steps done stay done: the attributes are on the target even when the limit is refused.
    EXPECT_EQ(Read(kS2, "Velkor-ShimAuthID"), "cn=proxy");
    EXPECT_EQ(Read(kS2, "Velkor-ShimAuthServer"), "app.example:8080");
  }
}

// 0 and 2 are copied and 3 is the first value refused, so the cases sit on both sides of the
// handler's limit.
TEST_F(CopyDataTest, StartupOption) {
  struct Case {
    int option;
    std::string answer;
    bool set;
  } cases[] = {
      {2, "{\"success\":true,\"succeeded\":[\"Driver Startup Option\"],\"failed\":null}\n", true},
      {0, "{\"success\":true,\"succeeded\":[\"Driver Startup Option\"],\"failed\":null}\n", true},
      {3,
       "{\"success\":false,\"succeeded\":null,\"failed\":[{\"module\":\"Driver Startup Option\",\"error\":{"
       "\"code\":0,\"message\":\"\"},\"error_message\":\"Unsupported Operation\"}]}\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    ASSERT_TRUE(fake_->ClearRequests());
    ASSERT_TRUE(Engine(
        {{"action", "start_option"}, {"driver", kDriver}, {"server", kTypedS1}, {"option", c.option}}));
    auto a = Copy({"Driver Startup Option"});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.answer);
    auto get = Sent("126");
    ASSERT_EQ(get.size(), 1u);
    EXPECT_EQ(get[0]["texts"], nlohmann::json({kDriver, kTypedS1}));
    EXPECT_TRUE(get[0]["numbers"].empty());
    auto set = Sent("127");
    // For option 3 the read has happened but no set may follow: the refusal depends on the value
    // that was read.
    ASSERT_EQ(set.size(), c.set ? 1u : 0u);
    if (c.set) {
      EXPECT_EQ(set[0]["texts"], nlohmann::json({kDriver, kTypedS2}));
      // The second number is SuppressResync, which the handler sets to 0 whatever the option is.
      EXPECT_EQ(set[0]["numbers"], nlohmann::json({c.option, 0}));
    }
  }
}

// Checks which keys get created as well as what is sent for them. The k1 on the target has a
// secret that a set would empty, so sending one for it would be the harm to catch.
TEST_F(CopyDataTest, NamedPasswordsCreateOnlyMissingKeysWithoutSecrets) {
  using Rows = std::vector<std::vector<std::string>>;  // key, display name, secret
  struct Case {
    std::string name;
    Rows source;
    // No value means that the target is not seeded separately, as when source and target are the
    // same server and one list serves for both.
    std::optional<Rows> target;
    std::string targetServer;
    std::vector<std::string> created;  // keys set on the target
  } cases[] = {
      {"missing key created", {{"k1", "d1"}, {"k2", "d2"}}, Rows{{"k1", "d1", "secret"}}, kS2, {"k2"}},
      {"nothing listed", {}, Rows{{"k1", "d1", "secret"}}, kS2, {}},
      {"source is the target", {{"k1", "d1", "s1"}, {"k2", "d2", "s2"}}, std::nullopt, kS1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    ASSERT_TRUE(fake_->ClearRequests());
    NamedPasswords(kTypedS1, c.source);
    if (c.target) NamedPasswords(kTypedS2, *c.target);
    auto a = Copy({"named passwords"}, c.targetServer);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"success\":true,\"succeeded\":[\"named passwords\"],\"failed\":null}\n");
    auto set = Sent("143");
    // Stops the test on a wrong count, since the loop below indexes created by the position in
    // set.
    ASSERT_EQ(set.size(), c.created.size());
    for (size_t i = 0; i < set.size(); ++i) {
      EXPECT_EQ(set[i]["key"], c.created[i]);
      // A fixed text is enough because k2 is the only key that any case creates, and its display
      // name is d2.
      EXPECT_EQ(set[i]["desc"], "d2");
      // The handler passes an empty secret, which must arrive as null: the key is created without
      // one.
      EXPECT_TRUE(set[i]["password"].is_null()) << set[i].dump();
      EXPECT_EQ(set[i]["server"], kTypedS2);
    }
  }
}

// The unknown name comes first, so the two copies after it prove that a failure does not end the
// loop. The other two names differ only in case, and each is echoed as it was sent.
TEST_F(CopyDataTest, UnknownModulesFailAloneAndRepeatedModulesRunTwice) {
  Values(kDriver, "Velkor-ConfigValues", {"<configuration-values/>"}, true, kS1);
  auto a = Copy({"x", "global configuration values", "Global Configuration Values"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(
      a.body,
      "{\"success\":false,\"succeeded\":[\"global configuration values\",\"Global Configuration Values\"],"
      "\"failed\":[{\"module\":\"x\",\"error\":{\"code\":0,\"message\":\"\"},\"error_message\":"
      "\"Invalid module name\"}]}\n");
  // One modify per listed name: names equal but for case are not merged.
  EXPECT_EQ(Sent("148").size(), 2u);
}

// The bodies miss the source, leave the source empty, leave the target empty and give moduleNames
// as a string. The GET has a body that would pass as a POST, so its method alone is the reason for
// the 400.
TEST_F(CopyDataTest, RefusedRequests) {
  struct Case {
    std::string method, body;
  } cases[] = {
      {"POST", R"({"targetServerDN":"cn=srv2,o=system","moduleNames":["named passwords"]})"},
      {"POST",
       R"({"sourceServerDN":"","targetServerDN":"cn=srv2,o=system","moduleNames":["named passwords"]})"},
      {"POST",
       R"({"sourceServerDN":"cn=srv,o=system","targetServerDN":"","moduleNames":["named passwords"]})"},
      {"POST",
       R"({"sourceServerDN":"cn=srv,o=system","targetServerDN":"cn=srv2,o=system","moduleNames":"x"})"},
      {"GET", R"({"sourceServerDN":"cn=srv,o=system","targetServerDN":"cn=srv2,o=system","moduleNames":[]})"},
  };
  for (const auto& c : cases) {
    auto a = harness_.Call(c.method, kPath, c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.body, "") << c.body;
  }
  EXPECT_TRUE(Sent("146").empty());
}

// Runs each module that RunModule knows as a user without supervisor rights. The rights given on
// the entry and its attributes leave room for reads, but no module may go on to change the target.
TEST_F(CopyDataTest, WithoutSupervisorEveryModuleFailsAndNothingIsWritten) {
  session_ = MakeSession(false);
  // The fixture's session is replaced, so the new one must be signed in before the request is
  // made.
  harness_.SignIn(session_);
  ASSERT_TRUE(Engine({{"action", "rights"},
                      {"trustee", kUser},
                      {"dn", kDriver},
                      {"rights",
                       {{"[Entry Rights]", 0},
                        {"Velkor-ConfigValues", 2},
                        {"Velkor-EngineControlValues", 2},
                        {"Velkor-ShimConfigInfo", 2},
                        {"Velkor-ShimAuthID", 2},
                        {"Velkor-ShimAuthServer", 2},
                        {"Velkor-DriverStartOption", 2}}}}));
  Values(kDriver, "Velkor-ConfigValues", {"<configuration-values/>"}, true, kS1);
  // Option 1 is below 3, so the module cannot end with "Unsupported Operation", which would show
  // code 0 and not the 50 expected below.
  ASSERT_TRUE(Engine({{"action", "start_option"}, {"driver", kDriver}, {"server", kTypedS1}, {"option", 1}}));
  // With no key at the source the module would return success early, so one is needed to make a
  // failure possible.
  NamedPasswords(kTypedS1, std::vector<std::vector<std::string>>{{"k1", "d1"}});
  const std::vector<std::string> modules = {
      "global configuration values",       "engine control values", "driver parameters",
      "driver authentication information", "driver startup option", "named passwords"};
  auto a = Copy(modules);
  EXPECT_EQ(a.status, 200);
  auto body = nlohmann::json::parse(a.body);
  EXPECT_EQ(body["success"], false);
  EXPECT_TRUE(body["succeeded"].is_null());
  // The loop below indexes failed by position, which works because failures are reported in the
  // order the modules were named.
  ASSERT_EQ(body["failed"].size(), modules.size());
  for (size_t i = 0; i < modules.size(); ++i) {
    EXPECT_EQ(body["failed"][i]["module"], modules[i]);
    // 50 is LDAP's insufficientAccessRights; a refusal worded by the handler itself would have
    // code 0 here.
    EXPECT_EQ(body["failed"][i]["error"]["code"], 50) << modules[i];
  }
  // 126 and 129, the reads of the start option and of the attributes, are left out because they
  // may be sent. 131 is listed although it reads, since the modify and the supervisor check come
  // before it and one of them must already have ended the module.
  for (const std::string suffix : {"148", "127", "131", "133", "143", "146"}) {
    EXPECT_TRUE(Sent(suffix).empty()) << suffix;
  }
}

}  // namespace
}  // namespace quellis::trell_extensions
