// The client against the SMTP peer: what it sends, when it secures the connection, and how each step
// fails.
#include "peers/smtp_peer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "smtp/smtp.hpp"
#include "support/freed_blocks.hpp"

namespace quellis::smtp {
namespace {

class SmtpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto peer = testpeers::SmtpPeer::Start();
    ASSERT_TRUE(peer) << peer.error();
    peer_ = peer->release();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(peer_, nullptr);
    ASSERT_TRUE(peer_->Reset());
  }

  TestOptions Options(std::string host = "127.0.0.1") {
    TestOptions o;
    o.host = std::move(host);
    o.port = std::to_string(peer_->Port());
    o.caFile = peer_->CaFile();
    o.timeout = std::chrono::seconds(10);
    return o;
  }
  std::vector<std::string> Commands() {
    auto c = peer_->Commands();
    EXPECT_TRUE(c) << c.error();
    return c ? *c : std::vector<std::string>{};
  }
  static bool Has(const std::vector<std::string>& lines, std::string_view prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  }

  inline static testpeers::SmtpPeer* peer_ = nullptr;
};

TEST_F(SmtpClientTest, PlainLoginToLoopbackSendsTheCredentialsAndNothingElse) {
  loginAuth auth("u", "p");
  auto r = TestLogin(Options(), auth);
  ASSERT_TRUE(r) << r.error().text;
  // "u" and "p" in base64; no mail, and no QUIT: the connection is just closed.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"EHLO localhost", "AUTH LOGIN", "dQ==", "cA=="}));
}

TEST_F(SmtpClientTest, CredentialsLeaveNoCopyInFreedMemory) {
  // Long enough to live outside a string object; the start of it, or of its base64 form as sent, would
  // betray it.
  const std::string password = "Sesame-0123456789abcdefghij-ABCDEFGHIJ-open";
  loginAuth auth("user-0123456789abcdefghij", password);
  ASSERT_TRUE(peer_->Configure({{"user", "user-0123456789abcdefghij"}, {"password", password}}));
  {
    testsupport::FreedBlockWatch watch({password.substr(0, 11), "U2VzYW1lLTAx"});
    auto r = TestLogin(Options(), auth);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(watch.Hits(), 0u);
  }
  EXPECT_TRUE(Has(Commands(), "U2VzYW1lLTAxMjM0NTY3"));
}

TEST_F(SmtpClientTest, EachStepFailsWithItsStage) {
  struct Case {
    std::string name;
    nlohmann::json peer;
    bool useTLS;
    std::string host;
    Stage stage;
    std::string text;  // the start of the failure's text
  } cases[] = {
      {"refused", {{"password", "other"}}, false, "127.0.0.1", Stage::Auth, "535 "},
      {"other challenge",
       {{"challenges", {"Login:", "Password:"}}},
       false,
       "127.0.0.1",
       Stage::Auth,
       "unexpected server challenge: login"},
      {"no STARTTLS offered", {}, true, "localhost", Stage::StartTLS, "454 "},
      {"other host's certificate",
       {{"starttls", true}, {"cert", "otherhost"}},
       true,
       "localhost",
       Stage::StartTLS,
       "tls: failed to verify certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer_->Reset());
    ASSERT_TRUE(peer_->Configure(c.peer));
    loginAuth auth("u", "p");
    auto o = Options(c.host);
    o.useTLS = c.useTLS;
    auto r = TestLogin(o, auth);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, c.stage);
    EXPECT_TRUE(r.error().text.starts_with(c.text)) << r.error().text;
    if (c.stage == Stage::StartTLS) {
      EXPECT_FALSE(Has(Commands(), "AUTH"));
    }
  }
}

TEST_F(SmtpClientTest, StartTLSOnTheNamedPortOrWhenAskedAndOnlyThen) {
  ASSERT_TRUE(peer_->Configure({{"starttls", true}}));
  struct Case {
    std::string startTLSPort;
    bool useTLS;
    bool secured;
  } cases[] = {
      {std::to_string(peer_->Port()), false, true},
      {"", true, true},
      {"587", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.startTLSPort + (c.useTLS ? " useTLS" : ""));
    ASSERT_TRUE(peer_->Configure({{"starttls", true}}));
    auto before = Commands().size();
    loginAuth auth("u", "p");
    auto o = Options("localhost");
    o.startTLSPort = c.startTLSPort;
    o.useTLS = c.useTLS;
    auto r = TestLogin(o, auth);
    ASSERT_TRUE(r) << r.error().text;
    auto lines = Commands();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    if (c.secured) {
      EXPECT_EQ(lines, (std::vector<std::string>{"EHLO localhost", "STARTTLS", "EHLO localhost", "AUTH LOGIN",
                                                 "dQ==", "cA=="}));
    } else {
      EXPECT_FALSE(Has(lines, "STARTTLS"));
    }
  }
}

// Steps of a scripted server (the peer's "script").
nlohmann::json Send(std::string text) { return {{"send", std::move(text)}}; }
nlohmann::json Read(int lines = 1) { return {{"read", lines}}; }
nlohmann::json Sleep(double seconds) { return {{"sleep", seconds}}; }
nlohmann::json Repeat(int times, nlohmann::json steps) {
  return {{"repeat", times}, {"steps", std::move(steps)}};
}
nlohmann::json ServeTLS() { return {{"starttls", true}}; }

// Hostile mail servers, scripted: each would have held the test (and its thread) for as long as it
// liked, or slipped in a reply of its own, and each makes the test fail instead.
TEST_F(SmtpClientTest, HostileServersFailTheTest) {
  using nlohmann::json;
  // Each step in time, none of them quick: five of them outlast three step bounds.
  json slowSteps = json::array({Sleep(0.8), Send("220 slow\r\n")});
  for (const char* reply :
       {"250 AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"}) {
    for (json step : {Read(), Sleep(0.8), Send(reply)}) slowSteps.push_back(std::move(step));
  }
  // A greeting of many lines, each in time, the whole of it not.
  json slowGreeting = json::array({Repeat(8, json::array({Send("220-line\r\n"), Sleep(0.25)})),
                                   Send("220 last\r\n"), Read(), Send("250 ok\r\n")});
  struct Case {
    std::string name;
    json script;
    std::string host;
    bool useTLS;
    Stage stage;
    std::string text;
    std::vector<std::string> commands;
    // The step bound: short where the case is about the bounds, else far beyond what a loaded machine
    // needs for the exchange.
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
  } cases[] = {
      {"endless LOGIN challenges",
       json::array({Send("220 hostile\r\n"), Read(), Send("250-hostile\r\n250 AUTH LOGIN\r\n"), Read(),
                    Repeat(1000, json::array({Send("334 VXNlcm5hbWU6\r\n"), Read()})), Send("235 ok\r\n")}),
       "127.0.0.1",
       false,
       Stage::Auth,
       "too many server challenges",
       {"EHLO localhost", "AUTH LOGIN", "dQ==", "dQ==", "*"}},
      {"a reply line by line",
       slowGreeting,
       "127.0.0.1",
       false,
       Stage::Connect,
       "i/o timeout",
       {},
       std::chrono::seconds(1)},
      {"slow steps", slowSteps, "127.0.0.1", false, Stage::Auth, "i/o timeout", {}, std::chrono::seconds(1)},
      {"plain text after the STARTTLS reply",
       json::array({Send("220 hostile\r\n"), Read(),
                    Send("250-hostile\r\n250-STARTTLS\r\n250 AUTH LOGIN\r\n"), Read(),
                    Send("220 go ahead\r\n250 INJECTED\r\n"), ServeTLS(), Read(), Send("250 AUTH LOGIN\r\n"),
                    Read(), Send("334 VXNlcm5hbWU6\r\n"), Read(), Send("334 UGFzc3dvcmQ6\r\n"), Read(),
                    Send("235 ok\r\n")}),
       "localhost",
       true,
       Stage::StartTLS,
       "unexpected data after the STARTTLS reply",
       {"EHLO localhost", "STARTTLS"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer_->Reset());
    ASSERT_TRUE(peer_->Configure({{"script", c.script}}));
    loginAuth auth("u", "p");
    auto o = Options(c.host);
    o.useTLS = c.useTLS;
    o.timeout = c.timeout;
    auto r = TestLogin(o, auth);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, c.stage);
    EXPECT_EQ(r.error().text, c.text);
    if (!c.commands.empty()) {
      EXPECT_EQ(Commands(), c.commands);
    }
  }
}

TEST_F(SmtpClientTest, ASilentServerOrNoServerFailsTheConnection) {
  // A port nobody listens on: bound and kept bound (without listening) until the attempt is over, so
  // that no other program takes it meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  loginAuth auth("u", "p");
  auto o = Options();
  o.port = std::to_string(ntohs(a.sin_port));
  auto refused = TestLogin(o, auth);
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, Stage::Connect);
  EXPECT_NE(refused.error().text.find("refused"), std::string::npos) << refused.error().text;

  ASSERT_TRUE(peer_->Configure({{"silent", true}}));
  o = Options();
  o.timeout = std::chrono::milliseconds(300);
  auto silent = TestLogin(o, auth);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().stage, Stage::Connect);
  EXPECT_EQ(silent.error().text, "i/o timeout");
}

}  // namespace
}  // namespace quellis::smtp
