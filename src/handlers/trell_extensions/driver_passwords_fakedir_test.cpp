// The password resources against the fake directory server's engine model: named passwords of driver
// cn=Drv and driver set cn=Set on server cn=srv, a driver's own passwords, the object password check
// and the password state.
#include <gtest/gtest.h>

#include "handlers/trell_extensions/driver_passwords.hpp"
#include "handlers/trell_extensions/trell_testing.hpp"

namespace quellis::trell_extensions {
namespace {

using testing::kUser;

const std::string kDriver = "cn=Drv,cn=Set,o=system";
const std::string kSet = "cn=Set,o=system";
const std::string kServer = "cn=srv,o=system";
// The dotted, typed form of kServer with the tree name. Named-password operations carry the server
// in this form, while a driver's own passwords carry it in the comma form of the body.
const std::string kTypedServer = ".cn=srv.o=system.T=fakedir-tree.";
const std::string kBase = "/TrellAPI/v1/fakedir-tree/";
const std::string kDriverPath = kBase + "driver/o=system/cn=Set/cn=Drv/";
const std::string kSetPath = kBase + "driverset/o=system/cn=Set/";
// The test's own copy of the prefix: the operation number is appended to it, so it has to end in a
// dot.
const std::string kOid = "2.16.840.1.113719.1.14.100.";
// Code 50 is LDAP's insufficientAccessRights. The newline belongs to the expected text, because
// bodies are compared whole.
const std::string kRefused = R"({"code":50,"message":"insufficient access rights for the engine operation"})"
                             "\n";

// The tests script the engine's replies, call a route and then look at both the answer and what
// the engine was really sent.
class PasswordRoutesTest : public testing::TrellFakeTest {
 protected:
  // Gives the decoded engine part of every request received under one operation number. A request
  // without that part still adds an empty object, so the size of the result is always the number
  // of requests.
  std::vector<nlohmann::json> Sent(const std::string& suffix) {
    std::vector<nlohmann::json> out;
    for (auto& r : Received(kOid + suffix)) out.push_back(r.json.value("engine", nlohmann::json::object()));
    return out;
  }
  // Every engine request of this family received so far.
  size_t EngineRequests() {
    // Adds up the 23 operations listed here. An operation missing from the list would go unnoticed
    // by the tests that expect zero, so a new one has to be added.
    size_t n = 0;
    for (int op : {37,  45,  67,  69,  71,  73,  103, 105, 107, 109, 128, 135,
                   136, 137, 138, 139, 140, 141, 142, 143, 144, 145, 146}) {
      n += Sent(std::to_string(op)).size();
    }
    return n;
  }
  // Gives an object its named passwords on kServer; each row is a key, a display name and a
  // password.
  static void Named(const std::string& object, std::vector<std::vector<std::string>> list) {
    ASSERT_TRUE(Engine(
        {{"action", "named_passwords"}, {"object", object}, {"server", kTypedServer}, {"list", list}}));
  }
};

TEST_F(PasswordRoutesTest, NamedPasswordsAreSetThenRemovedKeyByKey) {
  // The same key k1 is set and removed in one body. Sets go first, so it appears twice under
  // "succeeded", around k2.
  auto a = harness_.Call("PUT", kDriverPath + "namedPassword",
                         R"({"serverDN":"cn=srv,o=system","namedPasswords":[{"key":"k1","displayName":"d1",)"
                         R"("password":"p1"},{"key":"k2","password":""}],"delNamedPasswords":["k1"]})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"success":true,"succeeded":["k1","k2","k1"]})"
                    "\n");
  // Operation 143 sets a named password, one request for each key, in the order of the body.
  auto set = Sent("143");
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0]["object"], kDriver);
  EXPECT_EQ(set[0]["key"], "k1");
  EXPECT_EQ(set[0]["desc"], "d1");
  EXPECT_EQ(set[0]["password"], "p1");
  EXPECT_EQ(set[0]["server"], kTypedServer);
  // An empty description is still sent; an empty password is not.
  EXPECT_EQ(set[1]["key"], "k2");
  EXPECT_EQ(set[1]["desc"], "");
  EXPECT_TRUE(set[1]["password"].is_null());
  // Operation 144 removes one. The server named once in the body goes along with every request.
  auto removed = Sent("144");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["key"], "k1");
  EXPECT_EQ(removed[0]["server"], kTypedServer);

  // A refused key fails alone; the keys after it are still sent.
  ASSERT_TRUE(fake_->ClearRequests());
  // The failure is bound to the key k2 and to operation 143, so that setting k1 and the later
  // removal are not touched by it.
  ASSERT_TRUE(Engine(
      {{"action", "fail"}, {"name", "k2"}, {"oid", kOid + "143"}, {"code", 53}, {"message", "refused"}}));
  auto b = harness_.Call("PUT", kDriverPath + "namedPassword",
                         R"({"serverDN":"cn=srv,o=system","namedPasswords":[{"key":"k1","password":"p1"},)"
                         R"({"key":"k2","password":"p2"}],"delNamedPasswords":["k1"]})");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, R"({"success":false,"succeeded":["k1","k1"],"failed":[{"key":"k2","error":)"
                    R"({"code":53,"message":"refused"}}]})"
                    "\n");
  // The failed set of k2 does not hold back the removal of k1.
  EXPECT_EQ(Sent("144").size(), 1u);

  // The driver set's route names the set.
  ASSERT_TRUE(fake_->ClearRequests());
  // A body with removals only is enough; "namedPasswords" may be left out.
  auto s = harness_.Call("PUT", kSetPath + "namedPassword",
                         R"({"serverDN":"cn=srv,o=system","delNamedPasswords":["k9"]})");
  EXPECT_EQ(s.status, 200);
  auto onSet = Sent("144");
  ASSERT_EQ(onSet.size(), 1u);
  EXPECT_EQ(onSet[0]["object"], kSet);
}

TEST_F(PasswordRoutesTest, NamedPasswordRequestsRefusedBeforeTheEngine) {
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"nothing to do", "PUT", "namedPassword", R"({"serverDN":"cn=srv,o=system","namedPasswords":[]})", 200,
       "{\"success\":true}\n"},
      {"empty server", "PUT", "namedPassword", R"({"serverDN":"","namedPasswords":[{"key":"k"}]})", 400, ""},
      {"no server", "PUT", "namedPassword", R"({"namedPasswords":[{"key":"k"}]})", 400, ""},
      {"server that is a driver", "PUT", "namedPassword",
       R"({"serverDN":"cn=Drv,cn=Set,o=system","namedPasswords":[{"key":"k"}]})", 400, ""},
      {"server that does not exist", "DELETE", "namedPasswordAll", R"({"serverDN":"cn=gone,o=system"})", 400,
       ""},
      {"listing without a server", "POST", "namedPasswordAll", "{}", 400, ""},
      {"POST to the set route", "POST", "namedPassword", R"({"serverDN":"cn=srv,o=system"})", 400, ""},
      {"PUT to the listing route", "PUT", "namedPasswordAll", R"({"serverDN":"cn=srv,o=system"})", 400, ""},
  };
  // No case may reach the engine, not even the first, which is valid and answers 200 because there
  // is nothing to set or remove. The others fail on the server or on the method.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = harness_.Call(c.method, kDriverPath + c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_EQ(EngineRequests(), 0u);
  }
}

TEST_F(PasswordRoutesTest, AnUnknownKeyIsRefusedAndTheRecordHoldsNoPassword) {
  // The password stands before the unknown key, so the decoder has already met the secret when it
  // fails. That is the moment at which it could slip into the log.
  const std::string body =
      R"({"serverDN":"cn=srv,o=system","namedPasswords":[{"key":"k1","password":"s3cret","extra":1}]})";
  // The same with the unknown keys at the top level, where for these routes "password" is itself
  // unknown.
  const std::string topLevel = R"({"serverDN":"cn=srv,o=system","password":"s3cret","other":true})";
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"PUT", "namedPassword", body},
      {"PUT", "namedPassword", topLevel},
      {"POST", "namedPasswordAll", topLevel},
      {"DELETE", "namedPasswordAll", topLevel},
      {"PUT", "namedPassword", R"({"namedPasswords":[{"key":"k1","password":"s3cret"}],"x":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto a = harness_.Call(c.method, kDriverPath + c.path, c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "");
  }
  EXPECT_EQ(EngineRequests(), 0u);
  const std::string log = Log();
  size_t records = 0;
  // The search goes on one character past each hit; starting from the hit itself would find it
  // again without end.
  for (size_t at = log.find("Request Decode Error : "); at != std::string::npos;
       at = log.find("Request Decode Error : ", at + 1)) {
    ++records;
  }
  // One record for each refused body. This also proves that the log was written, without which the
  // next check would pass for nothing.
  EXPECT_EQ(records, std::size(cases)) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

TEST_F(PasswordRoutesTest, ListingAndRemovingAll) {
  // The third text is the password. The listing is compared whole, so it would fail if "hidden"
  // were in it.
  Named(kDriver, {{"k1", "d1", "hidden"}});
  const std::string server = R"({"serverDN":"cn=srv,o=system"})";
  auto listed = harness_.Call("POST", kDriverPath + "namedPasswordAll", server);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, R"([{"key":"k1","displayName":"d1"}])"
                         "\n");

  auto removed = harness_.Call("DELETE", kDriverPath + "namedPasswordAll", server);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "");
  // Removing all is a single request, operation 145, and not one removal for each key.
  auto sent = Sent("145");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["object"], kDriver);
  EXPECT_EQ(sent[0]["server"], kTypedServer);

  // None listed: no body at all.
  auto none = harness_.Call("POST", kDriverPath + "namedPasswordAll", server);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "");

  // Operation 146 is the listing. The engine's code 32 comes out as status 404, with code and
  // message kept in the body.
  ASSERT_TRUE(Engine({{"action", "fail"},
                      {"object", kDriver},
                      {"oid", kOid + "146"},
                      {"code", 32},
                      {"message", "no driver"}}));
  auto failed = harness_.Call("POST", kDriverPath + "namedPasswordAll", server);
  EXPECT_EQ(failed.status, 404);
  EXPECT_EQ(failed.body, R"({"code":32,"message":"no driver"})"
                         "\n");
}

TEST_F(PasswordRoutesTest, DriverPasswordsSetAndClearedDriverWideOrPerServer) {
  // An unusual text, so that finding it in the log cannot be chance.
  const std::string secret = "pw-7QxZ-secret";
  struct Route {
    std::string suffix;
    // Written out again instead of taken from the handler's table, so that a wrong number there
    // shows up here.
    int setAll, setServer, clearAll, clearServer;
  } routes[] = {{"appPassword", 67, 135, 69, 136},
                {"rlPassword", 71, 137, 73, 138},
                {"keystorePassword", 103, 139, 105, 140},
                {"keyPassword", 107, 141, 109, 142}};
  // Four routes with four steps each: set and clear, first driver-wide, then for one server.
  for (const auto& r : routes) {
    struct Step {
      std::string method, body;
      int op;
      std::vector<std::string> texts;
      std::string message;
    } steps[] = {
        {"POST",
         R"({"password":")" + secret + R"("})",
         r.setAll,
         {kDriver, secret},
         "Password set Successfully"},
        {"POST",
         R"({"password":")" + secret + R"(","serverDN":"cn=srv,o=system","x":1})",
         r.setServer,
         {kDriver, secret, kServer},
         "Password set Successfully"},
        {"DELETE", "{}", r.clearAll, {kDriver}, "Password cleared Successfully"},
        {"DELETE",
         R"({"serverDN":"cn=srv,o=system","password":")" + secret + R"("})",
         r.clearServer,
         {kDriver, kServer},
         "Password cleared Successfully"},
    };
    for (const auto& s : steps) {
      SCOPED_TRACE(r.suffix + " " + s.method + " " + s.body);
      // Emptied before each step, so that the counts below belong to that step alone.
      ASSERT_TRUE(fake_->ClearRequests());
      auto a = harness_.Call(s.method, kDriverPath + r.suffix, s.body);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, R"({"code":0,"message":")" + s.message + "\"}\n");
      auto sent = Sent(std::to_string(s.op));
      ASSERT_EQ(sent.size(), 1u);
      // The order of the texts matters: driver, password, server. A driver-wide request has no
      // text for the server, and a clear carries no password even when its body held one.
      EXPECT_EQ(sent[0]["texts"], nlohmann::json(s.texts));
      // Together with the check above this shows that the expected operation was the only one
      // sent.
      EXPECT_EQ(EngineRequests(), 1u);
    }
  }
  const std::string log = Log();
  // The record has to be there first; otherwise the secret's absence would prove nothing.
  EXPECT_NE(log.find("password request"), std::string::npos);
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

// Each request fails before the rights check: by an empty or missing password, a password that is
// not a string, an empty body or a wrong method.
TEST_F(PasswordRoutesTest, DriverPasswordRequestsRefused) {
  struct Case {
    std::string method, suffix, body;
  } cases[] = {
      {"POST", "appPassword", R"({"password":""})"},
      {"POST", "rlPassword", R"({"serverDN":"cn=srv,o=system"})"},
      {"POST", "keyPassword", ""},
      {"POST", "keyPassword", R"({"password":5})"},
      {"DELETE", "appPassword", ""},
      {"GET", "appPassword", ""},
      {"GET", "checkObjectPassword", R"({"objectDN":"cn=u,o=org"})"},
      {"POST", "checkObjectPassword", ""},
      {"GET", "passwordState", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.suffix + " " + c.body);
    auto a = harness_.Call(c.method, kDriverPath + c.suffix, c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "");
  }
  EXPECT_EQ(EngineRequests(), 0u);
  // The text searched for is also part of "check object password request", so this covers the
  // records of both routes.
  EXPECT_EQ(Log().find("password request"), std::string::npos) << Log();
}

TEST_F(PasswordRoutesTest, ObjectPasswordCheck) {
  struct Case {
    std::vector<int64_t> reply;
    std::string answer;
  } cases[] = {
      {{0, 5, 12}, R"({"ResultCode":0,"DataHandle":5,"DataSize":12})"},
      {{7, 5}, R"({"ResultCode":0,"DataHandle":0,"DataSize":0})"},
  };
  // A reply of three numbers is passed on in order. With only two, {7, 5}, all three fields are 0,
  // and even the 7 is not reported.
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_->ClearRequests());
    ASSERT_TRUE(Engine({{"action", "object_password"}, {"driver", kDriver}, {"numbers", c.reply}}));
    auto a = harness_.Call("POST", kDriverPath + "checkObjectPassword", R"({"objectDN":"cn=u,o=org"})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.answer + "\n");
    auto sent = Sent("37");
    ASSERT_EQ(sent.size(), 1u);
    // The object stands before the driver here, unlike the driver-first order of the other
    // requests. The client gives only these two; the empty text and the zeros are sent without its
    // doing.
    EXPECT_EQ(sent[0]["texts"], nlohmann::json({"", "cn=u,o=org", kDriver}));
    EXPECT_EQ(sent[0]["numbers"], nlohmann::json({0, 0}));
  }
}

TEST_F(PasswordRoutesTest, PasswordState) {
  // Flags 5 is binary 101: the first and third passwords are set and the second is not, which
  // gives 1, 0, 1 in the answers.
  ASSERT_TRUE(Engine({{"action", "password_state"}, {"driver", kDriver}, {"flags", 5}}));
  // For the server the reply is given as raw bytes. It makes all three fields -1, and the status
  // is still 200, so a client must not take the fields for plain booleans.
  ASSERT_TRUE(Engine(
      {{"action", "password_state"}, {"driver", kDriver}, {"server", kServer}, {"hex", "3084000000020400"}}));
  struct Case {
    std::string body;
    std::string op;
    std::vector<std::string> texts;
    std::string answer;
  } cases[] = {
      {"", "45", {kDriver}, R"({"DriverObjectPassword":1,"ApplicationPassword":0,"RemoteLoaderPassword":1})"},
      {"{",
       "45",
       {kDriver},
       R"({"DriverObjectPassword":1,"ApplicationPassword":0,"RemoteLoaderPassword":1})"},
      // What a broken body held before its fault is used.
      {R"({"serverDN":"cn=srv,o=system", "x":)",
       "128",
       {kDriver, kServer},
       R"({"DriverObjectPassword":-1,"ApplicationPassword":-1,"RemoteLoaderPassword":-1})"},
      {R"({"serverDN":"cn=srv,o=system"})",
       "128",
       {kDriver, kServer},
       R"({"DriverObjectPassword":-1,"ApplicationPassword":-1,"RemoteLoaderPassword":-1})"},
  };
  // The empty body and "{" name no server and lead to operation 45. The body cut off after "x":
  // had already given its server, so it leads to 128 just like the complete one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call("POST", kDriverPath + "passwordState", c.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.answer + "\n");
    auto sent = Sent(c.op);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["texts"], nlohmann::json(c.texts));
  }
}

TEST_F(PasswordRoutesTest, SessionsWithoutSupervisorSendNothing) {
  // Replaces the fixture's session with one that lacks the Supervisor right.
  harness_.SignIn(MakeSession(false));
  const std::string server = R"({"serverDN":"cn=srv,o=system"})";
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"POST", kDriverPath + "appPassword", R"({"password":"x"})"},
      {"DELETE", kDriverPath + "keyPassword", "{}"},
      {"POST", kDriverPath + "passwordState", ""},
      {"POST", kDriverPath + "checkObjectPassword", R"({"objectDN":"cn=u,o=org"})"},
      {"POST", kDriverPath + "namedPasswordAll", server},
      {"DELETE", kSetPath + "namedPasswordAll", server},
  };
  // The bodies are all acceptable, so the 403 comes from the missing right alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto a = harness_.Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, kRefused);
  }
  // Named passwords are refused key by key: the status is 200 and the error is repeated for each
  // key, the one to set before the one to remove.
  auto put = harness_.Call("PUT", kDriverPath + "namedPassword",
                           R"({"serverDN":"cn=srv,o=system","namedPasswords":[{"key":"k1","password":"p"}],)"
                           R"("delNamedPasswords":["k2"]})");
  EXPECT_EQ(put.status, 200);
  const std::string error = R"({"code":50,"message":"insufficient access rights for the engine operation"})";
  EXPECT_EQ(put.body, R"({"success":false,"failed":[{"key":"k1","error":)" + error +
                          R"(},{"key":"k2","error":)" + error + "}]}\n");
  // Counts over all the calls above, since the record was not emptied between them.
  EXPECT_EQ(EngineRequests(), 0u);

  // With Supervisor on the driver the same session is served.
  ASSERT_TRUE(Engine(
      {{"action", "rights"}, {"trustee", kUser}, {"dn", kDriver}, {"rights", {{"[Entry Rights]", 16}}}}));
  // There is no new sign-in after the grant, so the right is looked up at the request and not
  // fixed when the session began.
  auto allowed = harness_.Call("POST", kDriverPath + "appPassword", R"({"password":"x"})");
  EXPECT_EQ(allowed.status, 200);
  // The body names no server, hence the driver-wide operation 67.
  EXPECT_EQ(Sent("67").size(), 1u);
}

}  // namespace
}  // namespace quellis::trell_extensions
