// The plug-in configuration resource: store and read back, the answers for bad bodies and files, and
// that a reader never sees a half-written file.
#include "handlers/zint_preferences/custom_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "auth/session.hpp"
#include "config/settings.hpp"
#include "logger/logger.hpp"
#include "paths/paths.hpp"
#include "support/files.hpp"
#include "support/process_state.hpp"

namespace quellis::zint_preferences {
namespace {

namespace fs = std::filesystem;

// A fresh process state and a private QUELLIS_ROOT for every test.
class CustomConfigTest : public testsupport::FreshProcessTest {
 protected:
  void SetUp() override {
    fs::create_directories(paths::ConfDir());
    logger::SetStderrForTest([this](std::string_view line) { log_ += line; });
    auth::Session s;
    s.ID = "sid";
    s.DN = "cn=admin,o=org";
    s.TreeName = "t1";
    s.LDAPServer = "dir:636";
    s.TimeOut = auth::Now() + std::chrono::hours(1);
    s.HardTimeOut = s.TimeOut;
    s.LastUpdateTime = auth::UnixSeconds(auth::Now());
    auth::SessionCache().Put(s);
  }

  std::pair<int, std::string> Call(void (*handler)(http::Request&, http::Response&),
                                   const std::string& target, const std::string& body = "") {
    http::Request req;
    req.SetMethod(body.empty() ? "GET" : "POST");
    EXPECT_TRUE(req.SetTarget(target));
    req.SetRouteVars({{"treeName", target.substr(12, target.find('/', 12) - 12)}});
    req.Header().Add("Cookie", "RSESSIONID=sid");
    req.SetBody(body);
    http::Response res;
    handler(req, res);
    EXPECT_EQ(res.Header().Get("Content-Type").value_or(""), "application/json");
    return {res.Status(), res.Body()};
  }
  std::pair<int, std::string> Set(const std::string& body) {
    return Call(SetCustomConfig, "/Quellis/v1/t1/plugins/setCustomConfig", body);
  }
  std::pair<int, std::string> Get() {
    return Call(GetCustomConfig, "/Quellis/v1/t1/plugins/getCustomConfig");
  }

  testsupport::PrivateRoot root_;
  std::string log_;
};

TEST_F(CustomConfigTest, StoreAndReadBack) {
  EXPECT_EQ(Set(R"([{"ModuleName":"a<b","moduleentries":"x"},{"ModuleName":"c","Other":1}])").first, 201);
  std::ifstream in(paths::CustomConfigFile());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "[\n {\n  \"ModuleName\": \"a\\u003cb\",\n  \"ModuleEntries\": \"x\"\n },\n {\n  \"ModuleName\": "
            "\"c\",\n"
            "  \"ModuleEntries\": \"\"\n }\n]");
  struct stat st {};
  ASSERT_EQ(::stat(paths::CustomConfigFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Get(), std::make_pair(
                       200, std::string(R"({"customConfig":[{"ModuleName":"a\u003cb","ModuleEntries":"x"},)"
                                        R"({"ModuleName":"c","ModuleEntries":""}],"userDN":"cn=admin,o=org"})"
                                        "\n")));
}

TEST_F(CustomConfigTest, EmptyNullAndBadBodies) {
  EXPECT_EQ(Get(), std::make_pair(400, std::string()));  // no file yet
  EXPECT_EQ(Set("[]").first, 201);
  EXPECT_EQ(Get(), std::make_pair(200, std::string("{\"customConfig\":[],\"userDN\":\"cn=admin,o=org\"}\n")));
  EXPECT_EQ(Set("null").first, 201);
  EXPECT_EQ(Get(), std::make_pair(400, std::string()));
  for (const std::string body : {"{}", "[1]", R"([{"ModuleName":5}])", "not json"}) {
    EXPECT_EQ(Set(body), std::make_pair(400, std::string())) << body;
  }
  EXPECT_EQ(Call(SetCustomConfig, "/Quellis/v1/T1/plugins/setCustomConfig", "[]").second,
            "\"Treename mismatch\"\n");
}

TEST_F(CustomConfigTest, FailedWriteIsLoggedAnd400) {
  fs::remove_all(paths::ConfDir());
  EXPECT_EQ(Set("[]"), std::make_pair(400, std::string()));
  EXPECT_NE(log_.find("Error="), std::string::npos) << log_;
  EXPECT_NE(log_.find("treeName=t1"), std::string::npos) << log_;
}

TEST_F(CustomConfigTest, ReadersSeeWholeListsWhileStoresRun) {
  const std::string small = R"([{"ModuleName":"s","ModuleEntries":"1"}])";
  std::string big = "[";
  for (int i = 0; i < 2000; ++i)
    big += std::string(i ? "," : "") + R"({"ModuleName":"big","ModuleEntries":"2"})";
  big += "]";
  ASSERT_EQ(Set(small).first, 201);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      http::Request req;
      req.SetMethod("POST");
      req.SetTarget("/Quellis/v1/t1/plugins/setCustomConfig");
      req.SetRouteVars({{"treeName", "t1"}});
      req.Header().Add("Cookie", "RSESSIONID=sid");
      req.SetBody(i % 2 ? small : big);
      http::Response res;
      SetCustomConfig(req, res);
    }
    stop = true;
  });
  int reads = 0;
  while (!stop) {
    std::ifstream in(paths::CustomConfigFile());
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "a torn file after " << reads << " reads";
    ++reads;
  }
  writer.join();
}

}  // namespace
}  // namespace quellis::zint_preferences
