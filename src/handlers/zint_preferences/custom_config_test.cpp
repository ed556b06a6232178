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
#include "ldapclient/fakedir_conn_testing.hpp"
#include "logger/logger.hpp"
#include "paths/paths.hpp"
#include "support/files.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"

namespace quellis::zint_preferences {
namespace {

namespace fs = std::filesystem;

using testpeers::Reply;
using testpeers::Rule;

// The effective-rights answer that makes the caller a tree administrator (supervisor) or not.
Reply Rights(uint8_t rights) {
  // The rights are the last of the 30 bytes: 14 + 1 + 6 + 8 come before them.
  return Reply::Extended(0).Value(std::string(14, '\0') + '\x01' + std::string(6, '\0') +
                                  std::string(8, '\0') + static_cast<char>(rights));
}

// Every tree administrator test of a test.
Rule AdminTest() { return Rule().Op("extended").Oid("2.16.840.1.113719.1.27.100.103").Times(0); }

// The resource through the service's routes; the session's connection goes to the fake directory
// server, which answers the tree administrator test.
class CustomConfigTest : public ldapclient::testing::FakeDirConnTest {
 protected:
  // The base class comes first because fake_ and conn_ are used below. A fatal failure there only
  // returns from the base SetUp(), so it has to be checked here.
  void SetUp() override {
    FakeDirConnTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fake_->Script(AdminTest().Then(Rights(0x10))));
    testsupport::ResetProcessState();
    root_.emplace();
    // ReplaceFile() does not create the directory, so a store would fail without this.
    fs::create_directories(paths::ConfDir());
    logger::SetStderrForTest([this](std::string_view line) { log_ += line; });
    auth::Session s;
    s.ID = "sid";
    s.DN = "cn=admin,o=org";
    s.TreeName = "t1";
    s.LDAPServer = fake_->Address();
    s.Conn = conn_;
    s.SimpleLogIn = true;
    harness_.SignIn(s);
  }
  void TearDown() override {
    FakeDirConnTest::TearDown();
    testsupport::ResetProcessState();
    root_.reset();
  }

  // The body picks the method: an empty one sends GET, so a POST without a body cannot be made
  // through here. The content type is checked even for answers that have no body.
  std::pair<int, std::string> Call(const std::string& target, const std::string& body = "") {
    auto res = harness_.Call(body.empty() ? "GET" : "POST", target, body);
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    return {res.status, res.body};
  }
  std::pair<int, std::string> Set(const std::string& body) {
    return Call("/Quellis/v1/t1/plugins/setCustomConfig", body);
  }
  std::pair<int, std::string> Get() { return Call("/Quellis/v1/t1/plugins/getCustomConfig"); }

  testsupport::HandlerHarness harness_;
  std::optional<testsupport::PrivateRoot> root_;
  std::string log_;
};

TEST_F(CustomConfigTest, StoreAndReadBack) {
  // The first record has a key in another case, the second lacks ModuleEntries and has an unknown
  // key. All of it is accepted: the missing field becomes an empty string and the unknown key is
  // dropped.
  EXPECT_EQ(Set(R"([{"ModuleName":"a<b","moduleentries":"x"},{"ModuleName":"c","Other":1}])").first, 201);
  std::ifstream in(paths::CustomConfigFile());
  std::stringstream text;
  text << in.rdbuf();
  // The "<" is stored in its escaped form, which shows that the file is rendered from the records
  // and not copied from the body.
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
  // Storing null succeeds, but it leaves no list to return, so the read answers as if there were
  // no file.
  EXPECT_EQ(Set("null").first, 201);
  EXPECT_EQ(Get(), std::make_pair(400, std::string()));
  // In turn: not a list, an item that is not an object, a field of the wrong type, and text that
  // does not parse. The client gets the same empty 400 for each.
  for (const std::string body : {"{}", "[1]", R"([{"ModuleName":5}])", "not json"}) {
    EXPECT_EQ(Set(body), std::make_pair(400, std::string())) << body;
  }
  // The tree name in the path must match the session's "t1" in case as well.
  EXPECT_EQ(Call("/Quellis/v1/T1/plugins/setCustomConfig", "[]").second, "\"Treename mismatch\"\n");
}

TEST_F(CustomConfigTest, OnlyATreeAdministratorChangesIt) {
  // Stored while the rule from SetUp() still grants the rights, so that the refused stores below
  // have something they could wrongly replace.
  ASSERT_EQ(Set(R"([{"ModuleName":"kept"}])").first, 201);
  struct Case {
    const char* what;
    Reply reply;
  } cases[] = {
      {"rights without supervisor", Rights(0x0F)},
      {"rights refused", Reply::Extended(50)},
  };
  for (const auto& c : cases) {
    // The granting rule from SetUp() is cleared first, so that the refusing one answers the next
    // store.
    ASSERT_TRUE(fake_->ClearScript());
    ASSERT_TRUE(fake_->Script(AdminTest().Then(c.reply)));
    EXPECT_EQ(Set(R"([{"ModuleName":"replaced"}])"),
              std::make_pair(403, "\"" + std::string(kNotAdministrator) + "\"\n"))
        << c.what;
    // Nothing was written, and reading stays open.
    auto read = Get();
    EXPECT_EQ(read.first, 200) << c.what;
    EXPECT_NE(read.second.find("kept"), std::string::npos) << c.what;
  }
}

TEST_F(CustomConfigTest, FailedWriteIsLoggedAnd400) {
  // Without the directory mkstemp() fails, which takes the store through the error path of
  // ReplaceFile().
  fs::remove_all(paths::ConfDir());
  EXPECT_EQ(Set("[]"), std::make_pair(400, std::string()));
  EXPECT_NE(log_.find("Error="), std::string::npos) << log_;
  EXPECT_NE(log_.find("treeName=t1"), std::string::npos) << log_;
}

// Stores of very different length alternate while this thread reads the file. Were the file
// rewritten in place, a reader could meet an empty or cut-off list; with the rename, a stream
// opened earlier keeps reading the old file to its end.
TEST_F(CustomConfigTest, ReadersSeeWholeListsWhileStoresRun) {
  const std::string small = R"([{"ModuleName":"s","ModuleEntries":"1"}])";
  std::string big = "[";
  for (int i = 0; i < 2000; ++i)
    big += std::string(i ? "," : "") + R"({"ModuleName":"big","ModuleEntries":"2"})";
  big += "]";
  ASSERT_EQ(Set(small).first, 201);
  std::atomic<bool> stop{false};
  // Even turns store the list of 2000 records and odd turns the single one, so each store changes
  // the length; the last, i = 199, leaves the small list.
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i)
      harness_.Call("POST", "/Quellis/v1/t1/plugins/setCustomConfig", i % 2 ? small : big);
    stop = true;
  });
  int reads = 0;
  while (!stop) {
    // The file is read directly and not through getCustomConfig, which would hide torn text behind
    // a plain 400.
    std::ifstream in(paths::CustomConfigFile());
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, bad text gives a discarded value. Empty text does too, so a file
    // caught just after truncation would also count as torn.
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "a torn file after " << reads << " reads";
    ++reads;
  }
  writer.join();
}

}  // namespace
}  // namespace quellis::zint_preferences
