// The session resource, the endpoint list and the client-message resource, called directly with
// requests; the directory is the fake directory server (logins) and slapd (name resolution).
#include "handlers/session/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "auditlog/auditlog.hpp"
#include "auth/session.hpp"
#include "config/settings.hpp"
#include "ldap/connections.hpp"
#include "localsecret/local_secret_access.hpp"
#include "logger/logger.hpp"
#include "peers/fakedir_peer.hpp"
#include "peers/slapd_peer.hpp"
#include "schemacache/engine_schema.hpp"
#include "schemacache/schema_cache.hpp"
#include "schemacache/tree_init.hpp"
#include "secretstore/local_secret.hpp"
#include "support/files.hpp"
#include "support/freed_blocks.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"
#include "support/secrets.hpp"
#include "support/silent_listener.hpp"
#include "text/text.hpp"
#include "utils/dn.hpp"

namespace quellis::session {
namespace {

using testpeers::FakeDirPeer;
using testpeers::Reply;
using testpeers::Rule;
using testpeers::SlapdPeer;

using testsupport::PutSecret;
using testsupport::ReadFile;

struct Answer {
  int status = 0;
  std::string body;
  std::string cookie;  // the RSESSIONID value set, if any
};

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new testsupport::SecretStoreTree();
    auto fake = FakeDirPeer::Start();
    ASSERT_TRUE(fake) << fake.error();
    fake_ = fake->release();
    auto slapd = SlapdPeer::Start();
    ASSERT_TRUE(slapd) << slapd.error();
    slapd_ = slapd->release();
    ASSERT_EQ(secretstore::initializeLocalSecret(), 0);
    const std::string trust = tree_->Root() + "/trust/";
    std::filesystem::create_directories(trust);
    std::filesystem::copy_file(fake_->CaFile(), trust + "fake.pem");
    std::filesystem::copy_file(slapd_->Info().caFile, trust + "slapd.pem");
  }
  static void TearDownTestSuite() {
    delete fake_;
    delete slapd_;
    delete tree_;
  }

  void SetUp() override {
    testsupport::ResetProcessState();
    config::SetSameSiteCookie();
    config::Set(config::Id::BackendServerCertificateFile, tree_->Root() + "/trust/");
    ldap::SetupTLS();
    logger::SetStderrForTest([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_ += line;
    });
    ASSERT_TRUE(fake_->ClearScript());
    ASSERT_TRUE(fake_->ClearRequests());
    // Counted stand-ins for the schema caches of a first login.
    schemacache::TreeSteps steps;
    steps.setSchemaConn = [](const std::string&, const ldapclient::ConnPtr&) {};
    steps.fillSyntaxOids = [this](ldapclient::Conn&, const std::string&, const std::string&) {
      fills_++;
      return syntaxError_;
    };
    steps.rebuildAttributeSyntaxes = [](const std::string&) { return std::optional<ldapclient::Error>(); };
    steps.startSchemaTasks = [this](const std::string& tree, const std::string&, const ldapclient::ConnPtr&) {
      std::lock_guard lock(logMu_);
      started_.push_back(tree);
    };
    schemacache::SetTreeStepsForTest(steps);
  }
  void TearDown() override {
    schemacache::SetTreeStepsForTest({});
    testsupport::ResetProcessState();
  }

  // Through the service's routes (console mode, so that every route of the group is there).
  Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& cookie = "") {
    harness_.UseSession(cookie);
    testsupport::Answer res = harness_.Call(method, target, body);
    Answer a{res.status, res.body, ""};
    for (auto v : res.headers.Values("Set-Cookie")) {
      if (v.starts_with("RSESSIONID=")) a.cookie = std::string(v.substr(11, v.find(';') - 11));
    }
    contentType_ = res.Header("Content-Type");
    return a;
  }

  // A login from the client at `peer`; safe to call from several threads at once.
  Answer Login(const std::string& dn, const std::string& password, const std::string& server,
               const std::string& peer = "127.0.0.1:50000") {
    nlohmann::json body = {{"dn", dn}, {"password", password}, {"ldapserver", server}};
    testsupport::Answer res = harness_.Call("POST", "/Quellis/v1/session", body.dump(), {}, peer);
    Answer a{res.status, res.body, ""};
    for (auto v : res.headers.Values("Set-Cookie")) {
      if (v.starts_with("RSESSIONID=")) a.cookie = std::string(v.substr(11, v.find(';') - 11));
    }
    return a;
  }
  // Waits (at most 30 s) until the fake directory has received `n` binds of `dn`.
  bool BindsReceived(const std::string& dn, size_t n) {
    for (int i = 0; i < 300; ++i) {
      auto requests = fake_->Requests();
      if (!requests) return false;
      size_t seen = 0;
      for (const auto& r : *requests) seen += r.op == "bind" && r.json.value("dn", "") == dn ? 1 : 0;
      if (seen >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string Log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  static testsupport::SecretStoreTree* tree_;
  static FakeDirPeer* fake_;
  static SlapdPeer* slapd_;
  std::mutex logMu_;
  std::string log_;
  std::atomic<int> fills_{0};
  std::optional<ldapclient::Error> syntaxError_;
  std::vector<std::string> started_;
  testsupport::HandlerHarness harness_{true};
  std::string contentType_;
};
testsupport::SecretStoreTree* SessionTest::tree_ = nullptr;
FakeDirPeer* SessionTest::fake_ = nullptr;
SlapdPeer* SessionTest::slapd_ = nullptr;

TEST(SessionPureTest, NamesAndFilterValues) {
  EXPECT_FALSE(CheckName("cn=admin,o=org"));
  EXPECT_FALSE(CheckName("o=org"));
  EXPECT_TRUE(CheckName("admin"));
  EXPECT_TRUE(CheckName("cn=a=b,o=org"));
  EXPECT_TRUE(CheckName("Smith, John"));
  EXPECT_FALSE(CheckName("cn=Smith\\, John,o=org"));
  EXPECT_FALSE(CheckName("cn=a\\=b,o=org"));
  EXPECT_FALSE(CheckName("cn=a\\\\,o=org"));
  EXPECT_TRUE(CheckName("Smith\\, John"));
  EXPECT_EQ(EscapeFilterValue(std::string("a*b(c)d\\e\0", 10)), "a\\2ab\\28c\\29d\\5ce\\00");
}

TEST_F(SessionTest, TheThreeDnFormsLogInAsTheSameDn) {
  const std::string dn = "ou=people,o=org";
  for (const std::string& form :
       {dn, std::string("o=org/ou=people"), std::string("/Quellis/v1/o=org/ou=people"),
        std::string("%2FQuellis%2Fv1%2Fo=org%2Fou=people")}) {
    Answer a = Login(form, "secret", fake_->Address());
    EXPECT_EQ(a.status, 201) << form << " " << a.body;
    EXPECT_EQ(a.body, "");
    auto s = auth::SessionCache().Get(a.cookie);
    ASSERT_TRUE(s) << form;
    EXPECT_EQ(s->DN, dn);
    EXPECT_EQ(s->TreeName, "fakedir-tree");
    EXPECT_TRUE(s->SimpleLogIn);
    EXPECT_EQ(s->LDAPServer, fake_->Address());
  }
  auto binds = fake_->Requests();
  ASSERT_TRUE(binds);
  int count = 0;
  for (const auto& r : *binds) {
    if (r.op == "bind") {
      EXPECT_EQ(r.json.value("dn", ""), dn);
      ++count;
    }
  }
  EXPECT_EQ(count, 4);
}

TEST_F(SessionTest, BadBodiesAndEmptyFields) {
  auto before = fake_->Connections();
  ASSERT_TRUE(before);
  const std::string server = fake_->Address();
  const std::string invalid = "{\"code\":49,\"message\":\"Invalid credentials\"}\n";
  for (const nlohmann::json& body :
       {nlohmann::json{{"dn", "cn=a,o=org"}, {"password", ""}, {"ldapserver", server}},
        nlohmann::json{{"dn", ""}, {"password", "p"}, {"ldapserver", server}},
        nlohmann::json{{"dn", "cn=a,o=org"}, {"password", "p"}}}) {
    Answer a = Call("POST", "/Quellis/v1/session", body.dump());
    EXPECT_EQ(a.status, 401) << body.dump();
    EXPECT_EQ(a.body, invalid) << body.dump();
  }
  for (const std::string body : {"not json", R"({"dn":5,"password":"p","ldapserver":"h"})", "[1]"}) {
    Answer a = Call("POST", "/Quellis/v1/session", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_TRUE(a.body.starts_with("\"")) << a.body;
  }
  EXPECT_NE(Log().find("Decode error:"), std::string::npos);
  // None of them opened a connection.
  auto after = fake_->Connections();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), before->size());
}

TEST_F(SessionTest, DefaultPortIsAddedOnlyWithoutAColon) {
  Answer a = Login("cn=a,o=org", "p", "127.0.0.1");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("127.0.0.1:636"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("\"code\":200"), std::string::npos) << a.body;
  config::Set(config::Id::DefaultPort, ":" + std::to_string(fake_->Port()));
  EXPECT_EQ(Login("cn=a,o=org", "p", "127.0.0.1").status, 201);
  EXPECT_EQ(Login("cn=a,o=org", "p", fake_->Address()).status, 201);
}

TEST_F(SessionTest, RefusedBindAndServerNamedForAnotherHost) {
  ASSERT_TRUE(fake_->Script(Rule().Op("bind").Then(Reply::Result(49, "", "wrong password"))));
  Answer refused = Login("cn=a,o=org", "p", fake_->Address());
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"code\":49,\"message\":\"wrong password\"}\n");
  EXPECT_NE(Log().find("Login error: "), std::string::npos);
  // The server's certificate must name the host that was dialled.
  ASSERT_TRUE(fake_->UseOtherHostCertificate(true));
  Answer otherHost = Login("cn=a,o=org", "p", fake_->Address());
  ASSERT_TRUE(fake_->UseOtherHostCertificate(false));
  EXPECT_EQ(otherHost.status, 500);
  EXPECT_EQ(auth::SessionCache().Size(), 0u);
}

// The login password leaves no copy in freed memory on its way from the body to the bind: the body is
// read by the wiping decode and the credential wipes the password when it goes, whichever way the
// login ends. (The bind request itself is the directory client's.)
TEST_F(SessionTest, TheLoginPasswordIsLeftInNoFreedBlock) {
  const std::string password = "Login-Secret-0123456789abcdefghij-open";
  const std::string server = fake_->Address();
  const std::string pw = "\"password\":\"" + password + "\"";
  struct Case {
    const char* what;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"an empty dn", "{\"dn\":\"\"," + pw + ",\"ldapserver\":\"" + server + "\"}", 401},
      {"the password given twice", "{" + pw + ",\"dn\":\"\"," + pw + ",\"ldapserver\":\"" + server + "\"}",
       401},
      {"a field of the wrong kind after it", "{" + pw + ",\"dn\":5}", 400},
  };
  for (const auto& c : cases) {
    testsupport::FreedBlockWatch watch({password.substr(0, 11)});
    Answer a = Call("POST", "/Quellis/v1/session", c.body);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(watch.Hits(), 0u) << c.what;
  }
}

// A server the client names is bounded at login: the root DSE read keeps one entry, a long diagnostic
// text is cut, and the whole login has one deadline however each reply dribbles in.
TEST_F(SessionTest, ALoginIsBoundedInEntriesTextAndTime) {
  struct Case {
    std::string name;
    Rule rule;
    int status;
    std::string inBody;
    size_t maxBody;
    std::string loginTimeout;  // seconds: short only where the deadline is what is shown
  } cases[] = {
      {"a root DSE flood",
       Rule()
           .Op("search")
           .Dn("")
           .Then(Reply::Entry("", {{"directoryTreeName", {"t"}}}).Repeat(100000))
           .Then(Reply::Result(0)),
       416, "more entries than the size limit of 1", 200, "60"},
      {"a tree name over the bound",
       Rule()
           .Op("search")
           .Dn("")
           .Then(Reply::Entry("", {{"directoryTreeName", {std::string(10000, 'T')}}}))
           .Then(Reply::Result(0)),
       500, "The directory tree name is unusable", 200, "60"},
      {"a tree name with a control character",
       Rule()
           .Op("search")
           .Dn("")
           .Then(Reply::Entry("", {{"directoryTreeName", {"tree\nname"}}}))
           .Then(Reply::Result(0)),
       500, "The directory tree name is unusable", 200, "60"},
      {"an 8 MB error text", Rule().Op("bind").Then(Reply::Result(49).MessageFill(8 << 20)), 401,
       "EEEE ... (8388608 bytes)", 1200, "60"},
      {"replies dribbled past the login's deadline",
       Rule().Op("bind").Then(Reply::Result(0).Delay(std::chrono::milliseconds(2500))), 500, "timed out", 200,
       "1"},
  };
  for (const auto& c : cases) {
    config::Set(config::Id::LoginTimeout, c.loginTimeout);
    ASSERT_TRUE(fake_->ClearScript());
    ASSERT_TRUE(fake_->Script(c.rule));
    Answer a = Login("cn=a,o=org", "p", fake_->Address());
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body.substr(0, 300);
    EXPECT_NE(a.body.find(c.inBody), std::string::npos) << c.name << ": " << a.body.substr(0, 300);
    EXPECT_LE(a.body.size(), c.maxBody) << c.name;
    EXPECT_TRUE(a.cookie.empty()) << c.name;
  }
  config::Set(config::Id::LoginTimeout, std::string(config::RowOf(config::Id::LoginTimeout).builtIn));
  EXPECT_LE(Log().size(), 64u * 1024);
  EXPECT_EQ(Log().find("TTTTTTTT"), std::string::npos);
  EXPECT_EQ(auth::SessionCache().Size(), 0u);
}

// Sessions are bounded per client and on servers other than the configured one, of which one client
// may hold a quarter: beyond, a login answers 503 before it dials, and one record a minute says how
// many were refused. A client is an IPv4 address or an IPv6 /64.
TEST_F(SessionTest, SessionsPerClientAndOnOtherServersAreBounded) {
  const std::string perClient = "Too many sessions from this client address";
  const std::string others = "Too many sessions on directory servers other than the configured one";
  const std::string first = "127.0.0.1:50000";
  struct Case {
    std::string name;
    std::string sessionsPerClient, sessionsOtherServers, configuredServer;
    std::string peer;
    int status;
    std::string body;
  } cases[] = {
      {"first", "2", "0", "", first, 201, ""},
      {"second", "2", "0", "", first, 201, ""},
      {"third from the same address", "2", "0", "", first, 503, perClient},
      {"again", "2", "0", "", first, 503, perClient},
      {"on another server", "0", "2", "", first, 503, others},
      {"on the configured server", "0", "2", fake_->Address(), first, 201, ""},
      // The first client's two sessions on another server are its share of 8.
      {"the first client at its share on other servers", "0", "8", "", first, 503, others},
      {"another client", "0", "8", "", "192.0.2.7:1", 201, ""},
      {"an IPv6 client", "0", "8", "", "[2001:db8::1]:1", 201, ""},
      {"the same /64", "2", "8", "", "[2001:db8::2]:2", 201, ""},
      {"the /64 at its count", "2", "8", "", "[2001:db8::ffff]:3", 503, perClient},
      {"another /64", "2", "8", "", "[2001:db8:0:1::1]:1", 201, ""},
  };
  for (const auto& c : cases) {
    config::Set(config::Id::SessionsPerClient, c.sessionsPerClient);
    config::Set(config::Id::SessionsOtherServers, c.sessionsOtherServers);
    config::Set(config::Id::LDAPServer, c.configuredServer);
    auto before = fake_->Connections();
    ASSERT_TRUE(before);
    Answer a = Login("cn=a,o=org", "p", fake_->Address(), c.peer);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 503) {
      EXPECT_EQ(a.body, "\"" + c.body + "\"\n") << c.name;
      auto after = fake_->Connections();
      ASSERT_TRUE(after);
      EXPECT_EQ(after->size(), before->size()) << c.name;
    }
  }
  const std::string log = Log();
  for (const auto& why : {perClient, others}) {
    const size_t at = log.find(why);
    ASSERT_NE(at, std::string::npos) << why;
    EXPECT_EQ(log.find(why, at + 1), std::string::npos) << why;  // one record in the interval
  }
}

// A login holds its place from its check to its end: logins at once never pass a bound, however
// slowly the server binds, and a login that fails gives its place back.
TEST_F(SessionTest, ParallelLoginsNeverPassABound) {
  struct Case {
    std::string name;
    config::Id bound;
    bool clientEach;  // each login from a client of its own, else all from one
  } cases[] = {
      {"sessions of one client", config::Id::SessionsPerClient, false},
      {"sessions on other servers", config::Id::SessionsOtherServers, true},
  };
  constexpr size_t kMost = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = [&](int i) {
      return c.clientEach ? "192.0.2." + std::to_string(i + 1) + ":1" : "127.0.0.1:1";
    };
    config::Set(c.bound, std::to_string(kMost));
    ASSERT_TRUE(fake_->Script(
        Rule().Op("bind").Times(0).Then(Reply::Result(0).Delay(std::chrono::milliseconds(300)))));
    std::vector<std::future<Answer>> logins;
    for (int i = 0; i < 8; ++i) {
      logins.push_back(std::async(
          std::launch::async, [this, p = peer(i)] { return Login("cn=a,o=org", "p", fake_->Address(), p); }));
    }
    size_t created = 0;
    for (auto& l : logins) {
      Answer a = l.get();
      EXPECT_TRUE(a.status == 201 || a.status == 503) << a.status << a.body;
      created += a.status == 201 ? 1 : 0;
    }
    EXPECT_GE(created, 1u);
    EXPECT_LE(created, kMost);
    EXPECT_EQ(auth::SessionCache().Size(), created);
    ASSERT_TRUE(fake_->ClearScript());
    auth::SessionCache().ClearForTest();
    // A refused bind holds nothing: all the places are there for the next logins.
    ASSERT_TRUE(fake_->Script(Rule().Op("bind").Then(Reply::Result(49))));
    EXPECT_EQ(Login("cn=a,o=org", "p", fake_->Address(), peer(10)).status, 401);
    for (size_t i = 0; i < kMost; ++i) {
      EXPECT_EQ(Login("cn=a,o=org", "p", fake_->Address(), peer(20 + static_cast<int>(i))).status, 201);
    }
    EXPECT_EQ(Login("cn=a,o=org", "p", fake_->Address(), peer(30)).status, 503);
    config::Set(c.bound, "0");
    auth::SessionCache().ClearForTest();
  }
}

// Logins to servers a client named run only a few at once, a client's share of them fewer: one beyond
// is answered 503 as soon as its server is known, while logins to the configured server go on.
TEST_F(SessionTest, LoginsToOtherServersRunABoundedFewAtOnce) {
  config::Set(config::Id::LDAPServer, fake_->Address());
  config::Set(config::Id::PreSessionWorkers, "8");  // 4 at once, one client's share: 1
  const std::string busy =
      "\"Too many logins to directory servers other than the configured one in progress; try again later\"\n";
  // The other server (the configured one by another name) leaves these binds unanswered.
  const std::string other = "localhost:" + std::to_string(fake_->Port());
  ASSERT_TRUE(fake_->Script(Rule().Op("bind").Dn("cn=hold,o=org").Times(0)));
  std::vector<std::future<Answer>> held;
  for (int i = 0; i < 4; ++i) {
    const std::string peer = "192.0.2." + std::to_string(i + 1) + ":1";
    held.push_back(std::async(std::launch::async,
                              [this, other, peer] { return Login("cn=hold,o=org", "p", other, peer); }));
  }
  ASSERT_TRUE(BindsReceived("cn=hold,o=org", 4)) << "the held logins did not reach their binds";
  struct Case {
    std::string name, server, peer;
    int status;
  } cases[] = {
      {"a client at its share", other, "192.0.2.1:2", 503},
      {"another client, all running", other, "198.51.100.1:1", 503},
      {"the configured server", fake_->Address(), "198.51.100.1:1", 201},
      {"the configured server, a holding client", fake_->Address(), "192.0.2.1:3", 201},
  };
  for (const auto& c : cases) {
    Answer a = Login("cn=a,o=org", "p", c.server, c.peer);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 503) {
      EXPECT_EQ(a.body, busy) << c.name;
    }
  }
  ASSERT_TRUE(fake_->ClearScript());
  ASSERT_TRUE(fake_->CloseConnections());  // the held logins fail
  for (auto& h : held) {
    ASSERT_EQ(h.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(h.get().status, 201);
  }
  // Their places are back.
  Answer after = Login("cn=a,o=org", "p", other, "198.51.100.1:1");
  EXPECT_EQ(after.status, 201) << after.body;
}

TEST_F(SessionTest, FirstLoginStepsRunOncePerTreeAndAgainAfterAFailure) {
  syntaxError_ = ldapclient::NewError(53, "busy");
  Answer failed = Login("cn=a,o=org", "p", fake_->Address());
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(
      failed.body,
      "\"Unable to initialize schema cache: LDAP Result Code 53 \\\"Unwilling To Perform\\\": busy\"\n");
  EXPECT_TRUE(failed.cookie.empty());
  EXPECT_EQ(auth::SessionCache().Size(), 0u);
  // The tree of a server that the client named is known by its name and that server.
  const std::string key = ldap::TreeKey("fakedir-tree", fake_->Address());
  EXPECT_FALSE(config::InitializationDone().IsSet(key));

  syntaxError_.reset();
  // Many first logins at once (of several clients, each within its share of the logins to a server
  // other than the configured one): one performs the steps, the others find them done.
  std::vector<std::future<Answer>> logins;
  for (int i = 0; i < 6; ++i) {
    logins.push_back(std::async(std::launch::async, [this, i] {
      return Login("cn=a,o=org", "p", fake_->Address(), "192.0.2." + std::to_string(i + 1) + ":1");
    }));
  }
  for (auto& l : logins) EXPECT_EQ(l.get().status, 201);
  EXPECT_EQ(fills_.load(), 2);
  EXPECT_EQ(started_, std::vector<std::string>{key});
  EXPECT_TRUE(config::InitializationDone().IsSet(key));
}

TEST_F(SessionTest, BareNamesResolveWithTheNameResolutionAccount) {
  const auto& d = slapd_->Info();
  // Without the account's items the name cannot be resolved.
  Answer unresolved = Login("Uma Foster", d.users[5].password, d.address);
  EXPECT_EQ(unresolved.status, 400);
  EXPECT_EQ(unresolved.body, "{\"code\":49,\"message\":\"Invalid Credentials\"}\n");
  EXPECT_NE(Log().find("Credentials not stored inside localsecretstore"), std::string::npos);

  // The account stored for the host goes to that host's configured directory port.
  config::Set(config::Id::LDAPServer, d.address);
  PutSecret("user-" + d.host, d.resolverDn);
  PutSecret("passwd-" + d.host, d.resolverPassword);
  Answer a = Login("Uma Foster", d.users[5].password, d.address);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(auth::SessionCache().Get(a.cookie)->DN, d.users[5].dn);
  EXPECT_EQ(ResolveNameToDN("Uma Foster", d.address), d.users[5].dn);
  // Filter syntax in a name is only text.
  EXPECT_EQ(ResolveNameToDN("*", d.address), "");
  EXPECT_EQ(ResolveNameToDN("x)(uid=adams", d.address), "");
  // A name found twice: the last entry returned wins.
  const std::string twice = ResolveNameToDN(d.users[0].cn, d.address).value_or("");
  EXPECT_TRUE(twice == d.users[0].dn || twice == d.users.back().dn) << twice;
}

TEST_F(SessionTest, ReadAndLogOut) {
  config::Set(config::Id::EnableAudit, "true");
  config::Set(config::Id::EnableLogSessionCreationAudit, "true");
  config::Set(config::Id::EnableLogSessionTerminationAudit, "true");
  ASSERT_TRUE(auditlog::CreateFile());
  Answer login = Login("ou=people,o=org", "p", fake_->Address());
  ASSERT_EQ(login.status, 201);
  ASSERT_TRUE(
      fake_->Script(Rule()
                        .Op("extended")
                        .Oid("2.16.840.1.113719.1.27.100.103")
                        .Then(Reply::Extended(0).Value(std::string(14, '\0') + '\x01' + std::string(6, '\0') +
                                                       std::string(8, '\0') + '\x10'))));
  Answer read = Call("GET", "/Quellis/v1/session", "", login.cookie);
  EXPECT_EQ(read.status, 200);
  auto s = auth::SessionCache().Get(login.cookie);
  ASSERT_TRUE(s);
  EXPECT_EQ(read.body, "{\"dn\":\"/Quellis%2Fv1%2Ffakedir-tree%2Fo=org%2Fou=people\",\"end_time\":\"" +
                           logger::FormatRfc3339Nano(s->TimeOut) +
                           "\",\"treeName\":\"fakedir-tree\",\"isAdmin\":true}\n");
  // Without the supervisor right (the default answer has no value): not an administrator.
  Answer again = Call("GET", "/Quellis/v1/session", "", login.cookie);
  EXPECT_NE(again.body.find("\"isAdmin\":false"), std::string::npos) << again.body;

  Answer out = Call("DELETE", "/Quellis/v1/session", "", login.cookie);
  EXPECT_EQ(out.status, 204);
  EXPECT_FALSE(auth::SessionCache().Get(login.cookie));
  Answer gone = Call("GET", "/Quellis/v1/session", "", login.cookie);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(Call("DELETE", "/Quellis/v1/session", "", login.cookie).status, 204);
  EXPECT_EQ(Call("DELETE", "/Quellis/v1/session").status, 401);
  EXPECT_EQ(Call("PUT", "/Quellis/v1/session").status, 405);

  const std::string audit = ReadFile(config::AuditLogFile());
  EXPECT_NE(audit.find("reason=201"), std::string::npos) << audit;
  EXPECT_NE(audit.find("reason=204"), std::string::npos) << audit;
  EXPECT_NE(audit.find("cn1=" + auditlog::SessionLogId(login.cookie)), std::string::npos);
  EXPECT_EQ(audit.find(login.cookie), std::string::npos);
}

TEST_F(SessionTest, AReadThatMeetsABrokenConnectionEndsTheSession) {
  config::Set(config::Id::EnableAudit, "true");
  config::Set(config::Id::EnableLogSessionTerminationAudit, "true");
  ASSERT_TRUE(auditlog::CreateFile());
  Answer login = Login("ou=people,o=org", "p", fake_->Address());
  ASSERT_EQ(login.status, 201);
  // The server drops the connection instead of answering the read; it still takes new connections.
  ASSERT_TRUE(fake_->Script(Rule().Op("search").Close(testpeers::CloseMode::kAbort)));
  Answer read = Call("GET", "/Quellis/v1/session", "", login.cookie);
  EXPECT_EQ(read.status, 401);
  EXPECT_EQ(read.body, "\"Invalid Session\"\n");
  EXPECT_FALSE(auth::SessionCache().Get(login.cookie));
  EXPECT_NE(Log().find("Invalid Session"), std::string::npos);
  // The session's end is audited at once, with its user.
  const std::string audit = ReadFile(config::AuditLogFile());
  const std::size_t record = audit.rfind("SESSION_DELETE");
  ASSERT_NE(record, std::string::npos) << audit;
  const std::string line = audit.substr(record, audit.find('\n', record) - record);
  EXPECT_NE(line.find("suser=ou\\=people,o\\=org"), std::string::npos) << line;
  EXPECT_NE(line.find("cn1=" + auditlog::SessionLogId(login.cookie)), std::string::npos) << line;
  EXPECT_NE(line.find("reason=401"), std::string::npos) << line;
}

TEST_F(SessionTest, AReadOnADeadConnectionEndsTheSessionEvenWhileItsServerRefusesConnections) {
  struct Case {
    const char* name;
    bool dropBeforeTheRead;  // else the server drops the connection instead of answering the read
  } cases[] = {{"the read meets the drop", false}, {"the connection died before the read", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->ClearScript());
    Answer login = Login("ou=people,o=org", "p", fake_->Address());
    ASSERT_EQ(login.status, 201);
    auto session = auth::SessionCache().Get(login.cookie);
    ASSERT_TRUE(session);
    if (c.dropBeforeTheRead) {
      ASSERT_TRUE(fake_->CloseConnections(std::nullopt, testpeers::CloseMode::kAbort));
    } else {
      ASSERT_TRUE(fake_->Script(Rule().Op("search").Close(testpeers::CloseMode::kAbort)));
    }
    // New connections fail their handshake, as with a server that has stopped: no probe may decide this.
    ASSERT_TRUE(fake_->UseOtherHostCertificate(true));
    auto before = fake_->Connections();
    Answer read = Call("GET", "/Quellis/v1/session", "", login.cookie);
    auto after = fake_->Connections();
    ASSERT_TRUE(fake_->UseOtherHostCertificate(false));
    EXPECT_EQ(read.status, 401);
    EXPECT_EQ(read.body, "\"Invalid Session\"\n");
    EXPECT_FALSE(auth::SessionCache().Get(login.cookie));
    EXPECT_TRUE(session->Conn->IsClosing());
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->size(), before->size());
  }
  EXPECT_NE(Log().find("Invalid Session"), std::string::npos);
}

TEST_F(SessionTest, AReadTheDirectoryLeavesUnansweredTimesOutAndTheSessionGoesOn) {
  config::Set(config::Id::LDAPRequestTimeout, "1");
  Answer login = Login("ou=people,o=org", "p", fake_->Address());
  ASSERT_EQ(login.status, 201);
  // The session's search is taken and never answered.
  ASSERT_TRUE(fake_->Script(Rule().Op("search").Times(1)));
  Answer silent = Call("GET", "/Quellis/v1/session", "", login.cookie);
  EXPECT_EQ(silent.status, 500);
  EXPECT_EQ(silent.body, "{\"code\":85,\"message\":\"ldap: connection timed out\"}\n");
  ASSERT_TRUE(auth::SessionCache().Get(login.cookie));
  Answer next = Call("GET", "/Quellis/v1/session", "", login.cookie);
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_NE(next.body.find("\"treeName\":\"fakedir-tree\""), std::string::npos) << next.body;
}

TEST_F(SessionTest, ALoginToAServerThatNeverFinishesTheHandshakeGivesUp) {
  // The kernel accepts the TCP connection; nothing ever answers the TLS hello.
  testsupport::SilentListener listener;
  ASSERT_FALSE(listener.Address().empty());
  const std::string silent = listener.Address();
  config::Set(config::Id::HandshakeTimeout, "1");
  // Far beyond the handshake time-out, far short of the dial's own 60 s.
  auto login = std::async(std::launch::async, [&] { return Login("cn=a,o=org", "p", silent); });
  ASSERT_EQ(login.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  listener.Close();
  Answer a = login.get();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "{\"code\":200,\"message\":\"tls: handshake i/o timeout\"}\n");
}

TEST_F(SessionTest, ABareNameWhileTheDirectoryIsDownIsAConnectionFailure) {
  // Nothing listens there: the name cannot be looked up, which is not the same as an unknown name.
  Answer a = Login("Uma Foster", "p", "127.0.0.1:1");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("\"code\":200"), std::string::npos) << a.body;
  EXPECT_NE(Log().find("127.0.0.1:1"), std::string::npos) << Log();
}

TEST_F(SessionTest, AnswersCarryTheJsonContentType) {
  const std::string json = "application/json";
  struct Case {
    std::string method, target;
    std::string contentType;
  } cases[] = {
      {"GET", "/Quellis/v1/session", json},  // refused: no session
      {"PUT", "/Quellis/v1/session", json},  // refused: no such method
      {"POST", "/", ""},                     // the endpoint list refuses before it answers
      {"POST", "/Quellis/v1/t/logger", ""},  // the client-message log refuses before it is set
      {"GET", "/Quellis/v1/t/loginmode", json},
  };
  for (const auto& c : cases) {
    Call(c.method, c.target);
    EXPECT_EQ(contentType_, c.contentType) << c.method << " " << c.target;
  }
}

TEST_F(SessionTest, EndpointList) {
  config::SetServerTreeName("");
  Answer a = Call("GET", "/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(
      a.body,
      "[\"/Quellis%2Fv1%2F%2Fschema%2Fsyntaxes\",\"/Quellis%2Fv1%2F%2Fschema%2Fattributes\","
      "\"/Quellis%2Fv1%2F%2Fschema%2FobjectClasses\",\"/Quellis%2Fv1%2F%2F\",\"/Quellis%2Fv1%2F%2Fsession\","
      "\"/Quellis%2Fv1%2F%2Fbraskconfig\",\"/Quellis%2Fv1%2F%2Fgetanticsrftoken\"]\n");
  config::Set(config::Id::QuorilMode, "TRUE");
  Answer login = Login("ou=people,o=org", "p", fake_->Address());
  Answer console = Call("GET", "/", "", login.cookie);
  EXPECT_NE(console.body.find("\"/Quellis%2Fv1%2Ffakedir-tree%2Fauthcoderedirect\"]"), std::string::npos)
      << console.body;
  EXPECT_EQ(Call("POST", "/").status, 405);
}

TEST_F(SessionTest, ClientMessages) {
  config::Set(config::Id::QuorilMode, "true");
  Answer login = Login("ou=people,o=org", "p", fake_->Address());
  ASSERT_EQ(login.status, 201);
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"message":"m1","loglevel":"WARN"})", 200, "\"log success\"\n"},
      {R"({"message":"m2","loglevel":"Fatal"})", 400, "\"fatal: unsupported log level\"\n"},
      {R"({"message":"m3","loglevel":"panic"})", 400, "\"panic: unsupported log level\"\n"},
      {R"({"message":"m4","loglevel":"trace"})", 400, "\"invalid log level\"\n"},
      {R"({"loglevel":"info"})", 400, "\"message is required\"\n"},
      {R"({"other":1})", 400, "\"message and log level are required\"\n"},
      {R"({"message":"m"})", 400, "\"log level is required\"\n"},
      {R"({"message":5,"loglevel":"info"})", 400, "{\"code\":0,\"message\":\"\"}\n"},
      {"not json", 400, "{\"code\":0,\"message\":\"\"}\n"},
      {"[1,2]", 400, ""},
      {R"({"message":")" + std::string(1048577, 'x') + R"(","loglevel":"info"})", 400,
       "\"log size is too large\"\n"},
      // Within the length limit, but its record (fields and escapes added) is more than the log takes:
      // nothing was logged, so it is no success.
      {R"({"message":")" + std::string(1048576, 'x') + R"(","loglevel":"info"})", 400,
       "\"log size is too large\"\n"},
      {R"({"message":")" + std::string(300000, '<') + R"(","loglevel":"info"})", 400,
       "\"log size is too large\"\n"},
  };
  for (const auto& c : cases) {
    Answer a = Call("POST", "/Quellis/v1/fakedir-tree/logger", c.body, login.cookie);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(a.body, c.answer) << c.body.substr(0, 60);
  }
  const std::string records = ReadFile(config::LoggerFileName());
  EXPECT_NE(records.find("\"@session_id\":\"" + auditlog::SessionLogId(login.cookie) +
                         "\",\"level\":\"warning\",\"msg\":\"m1\""),
            std::string::npos)
      << records;
  EXPECT_EQ(records.find("m2"), std::string::npos);
  EXPECT_EQ(
      Call("POST", "/Quellis/v1/Fakedir-Tree/logger", R"({"message":"m","loglevel":"info"})", login.cookie)
          .body,
      "\"Treename mismatch\"\n");
  Answer noSession = Call("POST", "/Quellis/v1/fakedir-tree/logger", "{}");
  EXPECT_EQ(noSession.status, 401);
  EXPECT_EQ(noSession.body, "\"http: named cookie not present\"\n");
}

// The name-resolution account stored for a host goes only to that host's configured directory port
// (LDAPServer's port on its host, else 636), unless an account is stored for the host and port named.
TEST_F(SessionTest, TheNameResolutionAccountGoesOnlyToItsOwnPort) {
  const std::string port = std::to_string(fake_->Port());
  PutSecret("user-localhost", "cn=resolver-host,o=org");
  PutSecret("passwd-localhost", "host-secret");
  PutSecret("user-127.0.0.1:" + port, "cn=resolver-port,o=org");
  PutSecret("passwd-127.0.0.1:" + port, "port-secret");
  const std::string named = "localhost:" + port;
  struct Case {
    std::string configured;  // LDAPServer
    std::string address;     // the server a login names
    std::string sentDn;      // the account bound there ("": none)
    std::string defaultPort = ":636";
  } cases[] = {
      {"", named, ""},                                           // 636 is that host's port
      {"", named, "cn=resolver-host,o=org", ":" + port},         // DEFAULTPORT is
      {"localhost:1", named, ""},                                // another port of the configured host
      {"LocalHost:" + port, named, "cn=resolver-host,o=org"},    // the configured host and port
      {"[LocalHost]:" + port, named, "cn=resolver-host,o=org"},  // the same, spelled otherwise
      {"", "127.0.0.1:" + port, "cn=resolver-port,o=org"},       // stored for this host and port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured + " / " + c.address + " / " + c.defaultPort);
    config::Set(config::Id::LDAPServer, c.configured);
    config::Set(config::Id::DefaultPort, c.defaultPort);
    ASSERT_TRUE(fake_->ClearRequests());
    (void)ResolveNameToDN("Uma Foster", c.address);
    auto requests = fake_->Requests();
    ASSERT_TRUE(requests);
    std::vector<std::string> bound;
    for (const auto& r : *requests) {
      if (r.op == "bind") bound.push_back(r.json.value("dn", ""));
    }
    EXPECT_EQ(bound, c.sentDn.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.sentDn});
  }
}

// Logins with the real first-login steps against the fake directory, whose cn=schema each test fills.
class ClientTreeTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    schemacache::SetTreeStepsForTest({});
    ASSERT_TRUE(fake_->PutEntry(
        "cn=schema", {{"objectClass", {"subschema"}},
                      {"attributeTypes", {"( 2.5.4.3 NAME 'cn' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )"}},
                      {"ldapSyntaxes", {"( 1.3.6.1.4.1.1466.115.121.1.15 DESC 'Directory String' )"}},
                      {"objectClasses", {"( 2.5.6.0 NAME 'top' ABSTRACT )"}},
                      {"modifyTimestamp", {"20260101000000Z"}}}));
  }
  void TearDown() override {
    testsupport::ResetProcessState();  // pollers and fills stop before the entry goes
    ASSERT_TRUE(fake_->DeleteEntry("cn=schema"));
    SessionTest::TearDown();
  }
  // The next login's root DSE names `tree`.
  void NextTreeName(const std::string& tree) {
    ASSERT_TRUE(fake_->Script(Rule()
                                  .Op("search")
                                  .Dn("")
                                  .Then(Reply::Entry("", {{"directoryTreeName", {tree}}}))
                                  .Then(Reply::Result(0))));
  }
  std::string Localhost() const { return "localhost:" + std::to_string(fake_->Port()); }
  // The key of the caches of the session's tree.
  static std::string KeyOf(const Answer& login) {
    auto s = auth::SessionCache().Get(login.cookie);
    return s ? s->CacheKey() : "";
  }
  // Nothing of the tree is left.
  void ExpectForgotten(const std::string& tree) {
    EXPECT_FALSE(schemacache::SchemaConn(tree)) << tree;
    EXPECT_FALSE(schemacache::GetSchemaTables(tree)) << tree;
    EXPECT_FALSE(ldap::OidMap().Get(tree)) << tree;
    EXPECT_FALSE(config::InitializationDone().IsSet(tree)) << tree;
  }
};

// A tree first met through a server that a client named is held while that server's sessions hold
// it, and the last logout forgets it all. The same name from another server is another tree: each
// server's logins come and go without the other's.
TEST_F(ClientTreeTest, ATreeIsItsOwnServersAndEndsWithItsLastSession) {
  config::Set(config::Id::LDAPBind, "cn=quellis-service,ou=services,o=org");
  Answer first = Login("cn=a,o=org", "p", fake_->Address());
  ASSERT_EQ(first.status, 201) << first.body;
  Answer second = Login("cn=b,o=org", "p", fake_->Address());
  ASSERT_EQ(second.status, 201) << second.body;
  const std::string key = KeyOf(first);
  EXPECT_EQ(key, ldap::TreeKey("fakedir-tree", fake_->Address()));
  EXPECT_EQ(KeyOf(second), key);
  EXPECT_TRUE(schemacache::GetSchemaTables(key));
  EXPECT_FALSE(schemacache::GetSchemaTables("fakedir-tree"));  // nothing under the bare name
  EXPECT_EQ(schemacache::HeldClientTrees(), 1u);

  // The same tree name from another server, before and after the first server's logins end.
  Answer other = Login("cn=c,o=org", "p", Localhost());
  ASSERT_EQ(other.status, 201) << other.body;
  const std::string otherKey = KeyOf(other);
  EXPECT_NE(otherKey, key);
  EXPECT_EQ(auth::SessionCache().Get(other.cookie)->TreeName, "fakedir-tree");
  EXPECT_TRUE(schemacache::IsTreeSource(otherKey, Localhost()));
  EXPECT_FALSE(schemacache::IsTreeSource(key, Localhost()));
  EXPECT_EQ(schemacache::HeldClientTrees(), 2u);

  // The first session's connection was the tree's; the tree goes on with the second's.
  EXPECT_EQ(Call("DELETE", "/Quellis/v1/session", "", first.cookie).status, 204);
  EXPECT_EQ(schemacache::SchemaConn(key), auth::SessionCache().Get(second.cookie)->Conn);
  EXPECT_EQ(Call("DELETE", "/Quellis/v1/session", "", second.cookie).status, 204);
  ExpectForgotten(key);
  EXPECT_TRUE(schemacache::GetSchemaTables(otherKey));
  EXPECT_EQ(schemacache::HeldClientTrees(), 1u);
  Answer again = Login("cn=a,o=org", "p", fake_->Address());
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(Call("DELETE", "/Quellis/v1/session", "", other.cookie).status, 204);
  ExpectForgotten(otherKey);
  EXPECT_TRUE(schemacache::GetSchemaTables(key));
  EXPECT_EQ(schemacache::HeldClientTrees(), 1u);

  // No server that a client named was ever sent the service account's name.
  auto requests = fake_->Requests();
  ASSERT_TRUE(requests);
  for (const auto& r : *requests) {
    if (r.op == "bind") {
      EXPECT_NE(r.json.value("dn", ""), "cn=quellis-service,ou=services,o=org");
    }
  }
}

// A server that claims a tree's name first, with a schema of its own, takes nothing from that tree's
// real server: each logs in and each session's answers follow its own server's schema, not the other's.
TEST_F(ClientTreeTest, AServerThatClaimsATreesNameTakesNothingFromItsServer) {
  const auto& d = slapd_->Info();
  const std::string tree = text::AsciiLower(d.treeName);
  ASSERT_TRUE(fake_->DeleteEntry("cn=schema"));
  ASSERT_TRUE(fake_->PutEntry(
      "cn=schema", {{"objectClass", {"subschema"}},
                    {"attributeTypes", {"( 2.5.4.4 NAME 'sn' SINGLE-VALUE )"}},
                    {"ldapSyntaxes", {"( 1.3.6.1.4.1.1466.115.121.1.15 DESC 'Directory String' )"}},
                    {"modifyTimestamp", {"20260101000000Z"}}}));
  ASSERT_TRUE(fake_->PutEntry(
      "cn=x,o=org",
      {{"objectClass", {"person"}}, {"cn", {"x"}}, {"sn", {"x"}}, {"entryDN", {"cn=x,o=org"}}}));
  NextTreeName(d.treeName);
  Answer claim = Login("cn=a,o=org", "p", fake_->Address());
  ASSERT_EQ(claim.status, 201) << claim.body;
  Answer real = Login(d.users[0].dn, d.users[0].password, d.address);
  ASSERT_EQ(real.status, 201) << real.body;

  const std::string claimKey = KeyOf(claim);
  const std::string realKey = KeyOf(real);
  EXPECT_NE(claimKey, realKey);
  EXPECT_EQ(schemacache::HeldClientTrees(), 2u);
  EXPECT_EQ(schemacache::CardinalityOf(claimKey, "sn"), schemacache::Cardinality::SingleValued);
  EXPECT_EQ(schemacache::CardinalityOf(claimKey, "mail"), schemacache::Cardinality::Unknown);
  EXPECT_EQ(schemacache::CardinalityOf(realKey, "sn"), schemacache::Cardinality::MultiValued);
  EXPECT_EQ(schemacache::CardinalityOf(realKey, "mail"), schemacache::Cardinality::MultiValued);

  // Both under the one tree name in their paths; each entry read as its own server's schema says.
  Answer claimed = Call("GET", "/Quellis/v1/" + tree + "/o=org/cn=x", "", claim.cookie);
  EXPECT_EQ(claimed.status, 200) << claimed.body;
  EXPECT_NE(claimed.body.find("\"sn\":\"x\""), std::string::npos) << claimed.body;
  Answer own = Call("GET", "/Quellis/v1/" + tree + utils::TarnToRestRdn(d.users[0].dn), "", real.cookie);
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_NE(own.body.find("\"sn\":[\""), std::string::npos) << own.body;
  // Links and records name the tree, never its key.
  EXPECT_NE(claimed.body.find("{\"dn\":\"" + utils::EntryLink(tree, "cn=x,o=org") + "\""), std::string::npos)
      << claimed.body;
  EXPECT_EQ(claimed.body.find("\\u001f"), std::string::npos) << claimed.body;
  EXPECT_EQ(Log().find(ldap::kTreeKeySeparator), std::string::npos);
}

// A server that a client named and that reports the configured tree's name has caches of its own: a
// schema change through it is entered into its own tables only, one through the configured server into
// the configured tree's.
TEST_F(ClientTreeTest, OnlyTheTreesOwnServerChangesItsSharedTables) {
  config::Set(config::Id::LDAPServer, fake_->Address());
  Answer own = Login("cn=a,o=org", "p", fake_->Address());
  ASSERT_EQ(own.status, 201) << own.body;
  Answer other = Login("cn=b,o=org", "p", Localhost());
  ASSERT_EQ(other.status, 201) << other.body;
  EXPECT_EQ(KeyOf(own), "fakedir-tree");
  const std::string otherKey = KeyOf(other);
  EXPECT_NE(otherKey, "fakedir-tree");
  EXPECT_EQ(schemacache::HeldClientTrees(), 1u);
  ASSERT_EQ(schemacache::CardinalityOf("fakedir-tree", "cn"), schemacache::Cardinality::MultiValued);
  ASSERT_EQ(schemacache::CardinalityOf(otherKey, "cn"), schemacache::Cardinality::MultiValued);

  using schemacache::Cardinality;
  struct Case {
    std::string cookie;
    const char* oid;
    Cardinality configured, others;  // cn afterwards in the configured tree's tables and the other's
  } cases[] = {{other.cookie, "2.5.4.3.1", Cardinality::MultiValued, Cardinality::SingleValued},
               {own.cookie, "2.5.4.3.2", Cardinality::SingleValued, Cardinality::SingleValued}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oid);
    nlohmann::json body = {{"name", {"cn"}}, {"oid", c.oid}, {"flags", {"SINGLE-VALUE"}}};
    Answer added = Call("POST", "/Quellis/v1/fakedir-tree/schema/attributes", body.dump(), c.cookie);
    ASSERT_EQ(added.status, 201) << added.body;
    EXPECT_EQ(schemacache::CardinalityOf("fakedir-tree", "cn"), c.configured);
    EXPECT_EQ(schemacache::CardinalityOf(otherKey, "cn"), c.others);
  }
}

// MAXCLIENTTREES bounds the trees held for servers that clients named, and one client may hold a
// session on only a quarter of them; joining a tree held already costs nothing; a tree's end makes room.
TEST_F(ClientTreeTest, TheTreesOfOtherServersAreBounded) {
  config::Set(config::Id::MaxClientTrees, "4");  // a client's share: 1
  const std::string full = "\"Too many directory trees in use; try again later\"\n";
  struct Case {
    std::string tree, peer;
    int status;
  } cases[] = {
      {"t-1", "192.0.2.1:1", 201}, {"t-2", "192.0.2.1:2", 503},  // the client's share
      {"t-2", "192.0.2.2:1", 201},                               // another client
      {"t-1", "192.0.2.2:2", 201},                               // a tree held already
      {"t-3", "192.0.2.3:1", 201}, {"t-4", "192.0.2.4:1", 201}, {"t-5", "192.0.2.5:1", 503},  // all of them
  };
  std::map<std::string, std::vector<std::string>> cookies;  // by tree
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree + " from " + c.peer);
    NextTreeName(c.tree);
    Answer a = Login("cn=a,o=org", "p", fake_->Address(), c.peer);
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status == 201) cookies[c.tree].push_back(a.cookie);
    if (c.status == 503) {
      EXPECT_EQ(a.body, full);
    }
  }
  ExpectForgotten(ldap::TreeKey("t-5", fake_->Address()));
  EXPECT_EQ(schemacache::HeldClientTrees(), 4u);

  for (const auto& cookie : cookies["t-1"])
    EXPECT_EQ(Call("DELETE", "/Quellis/v1/session", "", cookie).status, 204);
  ExpectForgotten(ldap::TreeKey("t-1", fake_->Address()));
  NextTreeName("t-5");
  EXPECT_EQ(Login("cn=a,o=org", "p", fake_->Address(), "192.0.2.5:1").status, 201);
  EXPECT_EQ(schemacache::HeldClientTrees(), 4u);
}

// A server that does not answer a new tree's first schema read holds up only its own login: another
// tree's first login goes through all its first steps meanwhile.
TEST_F(ClientTreeTest, ASlowServerHoldsUpNoOtherTreesFirstLogin) {
  NextTreeName("slow-tree");
  ASSERT_TRUE(fake_->Script(Rule().Op("search").Dn("cn=schema")));  // left unanswered
  auto slow = std::async(std::launch::async, [this] { return Login("cn=a,o=org", "p", fake_->Address()); });
  // Wait until the slow login waits for its schema read.
  bool waiting = false;
  for (int i = 0; i < 300 && !waiting; ++i) {
    auto requests = fake_->Requests();
    ASSERT_TRUE(requests);
    for (const auto& r : *requests)
      waiting = waiting || (r.op == "search" && r.json.value("base", "") == "cn=schema");
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(waiting);
  NextTreeName("quick-tree");
  auto quick = std::async(std::launch::async, [this] { return Login("cn=b,o=org", "p", fake_->Address()); });
  const bool quickDone = quick.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The other tree is done while the slow one is not.
  const bool quickTreeDone =
      config::InitializationDone().IsSet(ldap::TreeKey("quick-tree", fake_->Address()));
  const bool slowTreeDone = config::InitializationDone().IsSet(ldap::TreeKey("slow-tree", fake_->Address()));
  ASSERT_TRUE(fake_->CloseConnections());  // ends the slow read
  EXPECT_TRUE(quickDone);
  EXPECT_TRUE(quickTreeDone);
  EXPECT_FALSE(slowTreeDone);
  EXPECT_EQ(quick.get().status, 201);
  EXPECT_EQ(slow.get().status, 400);
  ExpectForgotten(ldap::TreeKey("slow-tree", fake_->Address()));
}

// Every read of cn=schema that a new tree of a client-named server makes is met with a flood of
// entries: the login's three reads, the engine-schema fills it starts and its poller's read each ask
// for one entry and end with the size-limit answer at the second, keeping none of the flood.
TEST_F(ClientTreeTest, EverySchemaReadOfANewTreeEndsAtItsBound) {
  const std::string tree = "fakedir-tree";
  const std::string sizeLimit = "more entries than the size limit of 1";
  auto flood = [](int times) {
    return Rule()
        .Op("search")
        .Dn("cn=schema")
        .Times(times)
        .Then(
            Reply::Entry("cn=schema",
                         {{"attributeTypes", {"( 2.5.4.4 NAME 'sn' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )"}},
                          {"ldapSyntaxes", {"( 1.3.6.1.4.1.1466.115.121.1.15 X-SKARN_SYNTAX '3' )"}},
                          {"objectClasses", {"( 2.5.6.6 NAME 'person' SUP top STRUCTURAL )"}},
                          {"modifyTimestamp", {"20270101000000Z"}}})
                .Repeat(20000))
        .Then(Reply::Result(0));
  };
  // The cn=schema reads received since request `since`: the attribute each asked for, with its size limit.
  auto schemaReads = [&](size_t since) {
    std::vector<std::pair<std::string, int>> reads;
    auto requests = fake_->Requests(since);
    EXPECT_TRUE(requests);
    if (!requests) return reads;
    for (const auto& r : *requests) {
      if (r.op != "search" || r.json.value("base", "") != "cn=schema") continue;
      const auto& attributes = r.json["attributes"];
      reads.emplace_back(attributes.empty() ? "" : attributes[0].get<std::string>(),
                         r.json["size_limit"].get<int>());
    }
    return reads;
  };
  // Log records since `mark` that name both texts.
  auto logged = [&](size_t mark, const std::string& a, const std::string& b) {
    const std::string log = Log().substr(mark);
    size_t n = 0;
    for (size_t at = 0; at < log.size();) {
      const size_t end = std::min(log.find('\n', at), log.size());
      const std::string_view line(log.data() + at, end - at);
      n += line.find(a) != std::string_view::npos && line.find(b) != std::string_view::npos ? 1 : 0;
      at = end + 1;
    }
    return n;
  };
  enum class Read { OidMap, RebuildAttributes, RebuildSyntaxes, EngineFills, Poller };
  struct Case {
    std::string name;
    Read read;
    int answeredBefore;  // cn=schema reads answered from the tree before the flood
    int flooded;         // reads flooded from then on (0: every later one)
    int status;          // of the login
  } cases[] = {
      {"the syntax OID read", Read::OidMap, 0, 1, 400},
      {"the rebuild's attribute types", Read::RebuildAttributes, 1, 1, 201},
      {"the rebuild's syntaxes", Read::RebuildSyntaxes, 2, 1, 201},
      {"the engine-schema fills", Read::EngineFills, 3, 0, 201},
      {"the poller's read", Read::Poller, 0, 0, 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->ClearScript());
    ASSERT_TRUE(fake_->ClearRequests());
    const size_t logMark = Log().size();
    if (c.read == Read::Poller) config::SetSchemaCacheUpdateFreq(1);
    if (c.read != Read::Poller) {
      for (int i = 0; i < c.answeredBefore; ++i) {
        ASSERT_TRUE(fake_->Script(Rule().Op("search").Dn("cn=schema").Then(Reply::Default())));
      }
      ASSERT_TRUE(fake_->Script(flood(c.flooded)));
    }
    Answer a = Login("cn=a,o=org", "p", fake_->Address());
    ASSERT_EQ(a.status, c.status) << a.body.substr(0, 300);
    schemacache::WaitForEngineSchemaFills();
    size_t floodedFrom = 0;  // index of the first request the flood may have met
    switch (c.read) {
      case Read::OidMap:
        EXPECT_NE(a.body.find(sizeLimit), std::string::npos) << a.body.substr(0, 300);
        break;
      case Read::RebuildAttributes:
        EXPECT_EQ(logged(logMark, sizeLimit, "attributeTypes"), 1u) << Log().substr(logMark, 2000);
        break;
      case Read::RebuildSyntaxes:
        EXPECT_EQ(logged(logMark, sizeLimit, "ldapSyntaxes"), 1u) << Log().substr(logMark, 2000);
        break;
      case Read::EngineFills:
        // A fill that read the flood would have installed its types and classes.
        EXPECT_TRUE(schemacache::GlobalAttributesSchema(ldap::TreeKey(tree, fake_->Address()))->empty());
        EXPECT_TRUE(schemacache::GlobalObjectClassesSchema(ldap::TreeKey(tree, fake_->Address()))->empty());
        schemacache::WaitForEngineSchemaFills();  // the retries those reads asked for
        break;
      case Read::Poller: {
        auto requests = fake_->Requests();
        ASSERT_TRUE(requests);
        floodedFrom = requests->size();
        ASSERT_TRUE(fake_->Script(flood(0)));
        bool seen = false;
        for (int i = 0; i < 300 && !seen; ++i) {
          seen = logged(logMark, sizeLimit, "modifyTimestamp") > 0;
          if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(seen) << "no poll met the flood within 30 s";
        break;
      }
    }
    const auto reads = schemaReads(0);
    ASSERT_GT(reads.size(), static_cast<size_t>(c.answeredBefore));
    for (size_t i = 0; i < reads.size(); ++i) {
      EXPECT_EQ(reads[i].second, 1) << "read " << i << " of " << reads[i].first;
    }
    if (c.read == Read::EngineFills) {
      std::set<std::string> filled;
      for (size_t i = static_cast<size_t>(c.answeredBefore); i < reads.size(); ++i)
        filled.insert(reads[i].first);
      EXPECT_EQ(filled, (std::set<std::string>{"attributeTypes", "objectClasses"}));
    }
    if (c.read == Read::Poller) {
      const auto polled = schemaReads(floodedFrom);
      EXPECT_TRUE(std::any_of(polled.begin(), polled.end(),
                              [](const auto& read) { return read.first == "modifyTimestamp"; }));
    }
    if (a.status == 201) {
      EXPECT_EQ(Call("DELETE", "/Quellis/v1/session", "", a.cookie).status, 204);
    }
    ExpectForgotten(tree);
    config::SetSchemaCacheUpdateFreq(config::DefaultSchemaCacheUpdateFreq);
  }
}

}  // namespace
}  // namespace quellis::session
