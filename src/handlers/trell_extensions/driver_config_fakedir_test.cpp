// A driver's configuration read and changed against the fake directory server's engine model.
#include <gtest/gtest.h>

#include "handlers/trell_extensions/server_config_testing.hpp"

namespace quellis::trell_extensions {
namespace {

using namespace testing;

const std::string kConfigPath = kDriverPath + "driverConfig";
// Repeated here because the handler's constant lies in an unnamed namespace; the two texts must
// stay equal for the "Remote" case.
const std::string kRemoteShim = "com.vestrane.skarn.velkor.remote.driver.DriverShimImpl";

class DriverConfigTest : public ConfigTest {
 protected:
  // An empty argument leaves its attribute out of the entry, which is how the cases get a driver
  // with one module or none.
  void Driver(const std::string& java, const std::string& native) {
    testpeers::Attributes attrs{{"objectClass", {"top", "Velkor-Driver"}}, {"cn", {"Drv"}}};
    if (!java.empty()) attrs.push_back({"Velkor-JavaModule", {java}});
    if (!native.empty()) attrs.push_back({"Velkor-NativeModule", {native}});
    ASSERT_TRUE(fake_->PutEntry(kDriver, attrs));
  }
};

// The body is compared as text, so the order of the keys and the closing line feed count as well
// as the values.
TEST_F(DriverConfigTest, ReadGivesEveryKeyInOrder) {
  Driver("", "");
  ASSERT_TRUE(
      Engine({{"action", "cache_limit"}, {"driver", kDriver}, {"server", kTypedServer}, {"limit", 4096}}));
  ASSERT_TRUE(
      Engine({{"action", "password_flags"}, {"driver", kDriver}, {"server", kTypedServer}, {"flags", 2}}));
  // The length 9 is needed because the value holds two NUL bytes; without it the string would end
  // after the second CR. The answer shows "admin".
  Values(kDriver, "Velkor-ShimAuthID", {std::string("ad\r\r\0\0min", 9)});
  Values(kDriver, "Velkor-ShimAuthServer",
         {"REMOTE(a=1 b=2 useMutualAuth=true key='k1' keystore='/k/s')ctx"});
  auto a = harness_.Call("POST", kConfigPath, kServerBody);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(
      a.body,
      R"({"serverDN":"cn=srv,o=system","driverDN":"cn=Drv,cn=Set,o=system","moduleType":"",)"
      R"("useMutualAuth":true,"remoteLoaderParams":"a=1 b=2","keyAlias":"k1","keystoreFile":"/k/s",)"
      R"("driverModule":"","authID":"admin","authContext":"ctx","driverCacheLimit":4096,"isObjectPwdSet":0,)"
      R"("isApplicationPwdSet":1,"isRemoteLoaderPwdSet":0,"isKeyPwdSet":1,"isKeyStorePwdSet":1})"
      "\n");
  EXPECT_EQ(Sent("131")[0]["texts"], nlohmann::json({kDriver, kTypedServer}));
  // The read passes -1 as its limit, and this checks that no number goes out with the request.
  EXPECT_TRUE(Sent("131")[0]["numbers"].empty());
  EXPECT_EQ(Sent("128")[0]["texts"], nlohmann::json({kDriver, kTypedServer}));
}

// The flags show which states are set: 5 gives the object and remote loader passwords, 7 all
// three, and null leaves each at -1. The key state stays 0 because no case stores a context with
// mutual authentication.
TEST_F(DriverConfigTest, ModuleTypesAndPasswordFlags) {
  struct Case {
    std::string java, native, type, module;
    nlohmann::json flags;
    int object, application, remote;
  } cases[] = {
      {kRemoteShim, "", "Remote", kRemoteShim, 5, 1, 0, 1},
      {"com.x.Shim", "native.so", "Java", "com.x.Shim", nullptr, -1, -1, -1},
      {"", "native.so", "Native", "native.so", 0, 0, 0, 0},
      {"", "", "", "", 7, 1, 1, 1},
  };
  for (const auto& c : cases) {
    Driver(c.java, c.native);
    ASSERT_TRUE(Engine(
        {{"action", "password_flags"}, {"driver", kDriver}, {"server", kTypedServer}, {"flags", c.flags}}));
    auto a = harness_.Call("POST", kConfigPath, kServerBody);
    ASSERT_EQ(a.status, 200);
    auto body = nlohmann::json::parse(a.body);
    EXPECT_EQ(body["moduleType"], c.type) << c.type;
    EXPECT_EQ(body["driverModule"], c.module) << c.type;
    EXPECT_EQ(body["isObjectPwdSet"], c.object) << c.type;
    EXPECT_EQ(body["isApplicationPwdSet"], c.application) << c.type;
    EXPECT_EQ(body["isRemoteLoaderPwdSet"], c.remote) << c.type;
    EXPECT_EQ(body["isKeyPwdSet"], 0);
  }
}

// Bodies refused by the handler give 400 with nothing in them, while an engine refusal gives 403
// and passes on the engine's code 50.
TEST_F(DriverConfigTest, ReadRefusals) {
  struct Case {
    std::string name, body, failing;
    int status;
  } cases[] = {
      {"unknown key", R"({"serverDN":"cn=srv,o=system","server":"x"})", "", 400},
      {"not a server", R"({"serverDN":"cn=Set,o=system"})", "", 400},
      {"cache limit refused", kServerBody, "131", 403},
      {"password states refused", kServerBody, "128", 403},
  };
  for (const auto& c : cases) {
    // Removes the failure set up by the case before, which would otherwise still apply.
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    if (!c.failing.empty()) Fail({{"object", kDriver}}, c.failing, 50, "no rights");
    auto a = harness_.Call("POST", kConfigPath, c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.failing.empty()) {
      EXPECT_EQ(a.body, "") << c.name;
    } else {
      EXPECT_EQ(nlohmann::json::parse(a.body)["code"], 50) << c.name;
    }
  }
}

// One list mixes passwords, the cache limit and plain attributes, so the order of the engine
// requests and what is left for the final modify both show.
TEST_F(DriverConfigTest, ChangesSendPasswordsAndLimitThenTheModify) {
  auto a = harness_.Call(
      "PATCH", kConfigPath,
      R"({"serverDN":"cn=srv,o=system","modifications":[)"
      R"({"op":"replace","path":"appPwd","value":"pw-app"},{"op":"add","path":"objectPwd","value":"pw-obj"},)"
      R"({"op":"delete","path":"appPwd"},{"op":"remove","path":"remotePwd","value":"pw-rl"},)"
      R"({"op":"replace","path":"Velkor-DriverCacheLimit","value":12.9},)"
      R"({"op":"replace","path":"Velkor-DriverStartOption","value":"1"},)"
      R"({"op":"replace","path":"Velkor-Values","value":["v"]}]})");
  EXPECT_EQ(a.status, 204) << a.body;
  // In list order: set appPwd, set objectPwd, clear appPwd, set the limit, then the modify. The
  // "remove" of remotePwd adds no request.
  EXPECT_EQ(EngineSequence(), std::vector<std::string>({"135", "175", "136", "133", "148"}));
  EXPECT_EQ(Sent("135")[0]["texts"], nlohmann::json({kDriver, "pw-app", kTypedServer}));
  // The object password goes out with the dotted name without outer dots and with no server,
  // unlike 135 above, which names the driver in LDAP form and the server last.
  EXPECT_EQ(Sent("175")[0]["texts"], nlohmann::json({"cn=Drv.cn=Set.o=system.T=fakedir-tree", "pw-obj"}));
  EXPECT_EQ(Sent("136")[0]["texts"], nlohmann::json({kDriver, kTypedServer}));
  // The 12.9 of the body arrives as 12.
  EXPECT_EQ(Sent("133")[0]["numbers"], nlohmann::json({12}));
  // The passwords, the limit and the start option of the same list are absent from the modify.
  EXPECT_EQ(Sent("148")[0]["changes"],
            nlohmann::json::parse(R"([{"operation":2,"type":"Velkor-Values","values":["v"]}])"));
  // "pw-rl" is looked for too: a value that is never sent must not be logged either.
  for (const auto* secret : {"pw-app", "pw-obj", "pw-rl"}) EXPECT_EQ(Log().find(secret), std::string::npos);
}

// Each case puts a valid appPwd change ahead of the refused entry, which shows at what point the
// refusal comes.
TEST_F(DriverConfigTest, ChangeRefusals) {
  struct Case {
    std::string name, modification;
    int status;
    nlohmann::json body;
  } cases[] = {
      {"limit as text",
       R"({"op":"replace","path":"Velkor-DriverCacheLimit","value":"500"})",
       400,
       {{"code", 80}, {"message", "error driver cache limit is invalid"}}},
      {"negative limit",
       R"({"op":"replace","path":"Velkor-DriverCacheLimit","value":-1})",
       400,
       {{"code", 80}, {"message", "error driver cache limit cannot be negative"}}},
      {"password not a string", R"({"op":"replace","path":"keyPwd","value":5})", 400,
       "password value must be a string"},
      {"object password cleared", R"({"op":"delete","path":"objectPwd"})", 400,
       "the driver object password cannot be cleared"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call("PATCH", kConfigPath,
                           R"({"serverDN":"cn=srv,o=system","modifications":[)"
                           R"({"op":"replace","path":"appPwd","value":"pw"},)" +
                               c.modification + "]}");
    EXPECT_EQ(a.status, c.status) << c.name;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
    // comparison fails with the case name instead of throwing.
    EXPECT_EQ(nlohmann::json::parse(a.body, nullptr, false), c.body) << c.name << a.body;
    EXPECT_TRUE(Sent("148").empty()) << c.name;
    EXPECT_TRUE(Sent("133").empty()) << c.name;
    // Text answers come from the check made before the loop, so appPwd was not sent. The cache
    // limit is refused inside the loop, after the appPwd entry has had its turn, so nothing is
    // claimed about 135 there.
    if (c.body.is_string()) {
      EXPECT_TRUE(Sent("135").empty()) << c.name;  // refused before any request
    }
  }
}

}  // namespace
}  // namespace quellis::trell_extensions
