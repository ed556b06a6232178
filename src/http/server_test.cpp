// The server over real TLS on 127.0.0.1: both protocols on one port, request and answer framing,
// body limit, 100-continue, streaming, peers that leave, socket hand-over and stop.
#include "http/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "http/server_testing.hpp"

// Drives a TLS server running in this process with curl, h2load, a Python HTTP/2 script and a raw
// TLS client. One handler picks its behaviour from the request path and records in atomic counters
// what a client cannot see. A gate lets a test hold that handler in the middle of an answer, look
// at what has arrived or drop the connection, and then let it go on. Server threads move at their
// own pace, so their effects are mostly polled with Eventually(). The last test starts this same
// binary again under systemd-socket-activate to take over a listening socket.
extern char** environ;

namespace quellis::http {
namespace {

using namespace std::chrono_literals;
using testing::CertPair;
using testing::Eventually;
using testing::Gate;
using testing::MakeCert;
using testing::NextResponse;
using testing::RunCommand;
using testing::RunningServer;
using testing::TakeResponse;
using testing::TempDir;
using testing::TlsClient;

// Small enough to write bodies on either side of it by hand: 10 bytes pass, 11 are refused. It
// applies to POST alone; see the bodyLimit callback in SetUp().
constexpr std::uint64_t kPostLimit = 10;

std::string H2Client() { return "/usr/bin/python3 " + testing::H2ClientScript(); }

// An answer body larger than the server copies behind the head.
std::string BigBody() {
  // 307200 bytes of 'a' to 'w'. The period of 23 shares no factor with power-of-two block sizes,
  // so a block that is lost, doubled or moved shows up: at offset 16384 the pattern is at 16384 %
  // 23 = 8, not at 0.
  std::string body(300 * 1024, ' ');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  return body;
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Reads a child process's output line by line while it runs.
class Lines {
 public:
  // timeout ends a stuck command after 30 s, so a read in Next() cannot wait forever. stderr is
  // merged in, so a script's error text shows up in the failed expectation.
  explicit Lines(const std::string& command)
      : p_(::popen(("timeout 30 " + command + " 2>&1").c_str(), "r")) {}
  // pclose() waits for the child to exit, so leaving the scope can take as long as the command
  // still runs.
  ~Lines() {
    if (p_ != nullptr) ::pclose(p_);
  }
  // Returns a line with its newline, or an empty string at the end of the output. A blank line is
  // "\n" and so does not look like the end, which Rest() relies on. A line longer than 65535 bytes
  // comes in pieces.
  std::string Next() {
    char buf[65536];
    if (p_ == nullptr || std::fgets(buf, sizeof buf, p_) == nullptr) return "";
    return buf;
  }
  std::string Rest() {
    std::string all;
    for (std::string l = Next(); !l.empty(); l = Next()) all += l;
    return all;
  }

 private:
  FILE* p_;
};

// The certificate is made once for the suite, because generating a key is slow; the server, gate,
// counters and log are new for each test.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    cert_ = new CertPair(MakeCert(*dir_, "srv", "rsa"));
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete dir_;
  }

  void SetUp() override {
    // MakeCert() returns an empty pair when the openssl command fails, so a missing tool is
    // reported here and not as a TLS error later.
    ASSERT_FALSE(cert_->keyPem.empty());
    ServerOptions opts;
    opts.bodyLimit = [](const Request& r) -> std::uint64_t {
      return r.Method() == "POST" ? kPostLimit : kDefaultBodyLimit;
    };
    // Called from the server's threads while the test thread may read log_, hence the lock. The
    // text is copied, as a string_view does not own its bytes.
    opts.errorLog = [this](std::string_view text) {
      std::lock_guard lock(logMu_);
      log_.emplace_back(text);
    };
    opts.ioThreads = 2;
    opts.workerThreads = 4;
    s_ = std::make_unique<RunningServer>(
        *cert_, [this](Request& q, Response& r) { Handle(q, r); }, opts);
    // RunningServer cannot return an error from its constructor; it leaves server null when the
    // certificate, Listen() or Start() failed.
    ASSERT_TRUE(s_->server);
  }
  // The gate opens first, so that a handler still waiting in it returns at once and not after the
  // gate's 20 s. The server must then go before the members its handler uses: they are declared
  // after s_, so without the reset they would be destroyed while the server still ran.
  void TearDown() override {
    gate_.Open();
    s_.reset();
  }

  // Runs on server threads, possibly several at once, which is why what it shares with the tests
  // is atomic, locked or a Gate.
  void Handle(Request& req, Response& res) {
    std::string_view p = req.Path();
    if (p == "/hello") {
      res.Write("hello\n");
    } else if (p == "/big") {
      res.Write(BigBody());
    } else if (p.starts_with("/echo")) {
      // A body beyond the limit arrives as an error, and it is the handler that turns it into a
      // 413. The tests look for the error's message in the answer to see that this path was taken.
      auto body = req.Body();
      if (!body) {
        res.SetStatus(413);
        res.Write(body.error().message);
        return;
      }
      res.Header().Set("Content-Type", "text/plain");
      std::string out;
      out += "method " + std::string(req.Method()) + "\n";
      out += "path " + std::string(req.Path()) + "\n";
      out += "rawpath " + std::string(req.RawPath()) + "\n";
      out += "query " + std::string(req.RawQuery()) + "\n";
      out += "host " + std::string(req.Host()) + "\n";
      out += "proto " + std::string(req.ProtoText()) + "\n";
      out += "peer " + std::string(req.PeerAddress()) + "\n";
      // The odd spelling is on purpose: the client sends X-Test, so finding the value shows that
      // lookup ignores case. "-" marks a missing field.
      out += "x-test " + std::string(req.Header().Get("x-TEST").value_or("-")) + "\n";
      out += "body " + std::string(*body) + "\n";
      res.Write(out);
    } else if (p == "/stream") {
      res.Header().Set("X-Streamed", "yes");
      res.Write("chunk-0\n");
      res.Flush();
      // Holds the answer between two flushes. A client that already has chunk-0 can have got it
      // only from the first Flush().
      gate_.Wait();
      res.Write("chunk-1\n");
      res.Flush();
      // Has no Flush() after it: the last piece must go out when the handler returns.
      res.Write("chunk-2\n");
    } else if (p == "/forever") {
      // 16384 blocks of 64 KiB make 1 GiB, far more than the socket buffers take, so the handler
      // is still writing when the client leaves. A false Flush() is what ends the loop early.
      std::string block(64 * 1024, 'z');
      for (int i = 0; i < 16384; ++i) {
        res.Write(block);
        if (!res.Flush()) {
          ++flushFailures_;
          break;
        }
      }
      ++handlerEnds_;
    } else if (p == "/block") {
      ++handlerStarts_;
      gate_.Wait();
      res.Write("released\n");
      ++handlerEnds_;
    } else if (p == "/until-gone") {
      // A handler that works in pieces (a chunked fetch) and stops once nobody waits for its answer.
      ++handlerStarts_;
      // The limit ends the handler even if PeerGone() never turns true. It is longer than the 20 s
      // of Eventually(), so in that case the test fails on handlerEnds_ first.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!res.PeerGone() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Stored before handlerEnds_ is raised: a test that has seen the count may read sawGone_
      // without polling.
      sawGone_ = res.PeerGone();
      ++handlerEnds_;
    } else if (p == "/throw") {
      throw std::runtime_error("boom");
    } else if (p == "/empty") {
      res.SetStatus(204);
    } else if (p == "/inject") {
      res.Header().Set("X-Bad", "a\r\nInjected: yes");
      res.Header().Add("Bad Name", "x");
      res.Write("ok\n");
    } else {
      res.SetStatus(404);
      res.Write("404 page not found\n");
    }
  }

  // -k accepts the self-signed certificate, and -sS hides the progress meter but keeps error
  // messages. `status`, when given, receives curl's exit code, which tells a closed connection
  // from a reset stream.
  std::string Curl(const std::string& args, int* status = nullptr) {
    auto r = RunCommand("curl -sSk --max-time 20 " + args);
    if (status != nullptr) *status = r.status;
    return r.output;
  }
  std::string H2(const std::string& args) {
    return RunCommand(H2Client() + " " + args + " --port " + std::to_string(s_->port)).output;
  }
  std::unique_ptr<TlsClient> Client() { return TlsClient::Connect(s_->port); }
  std::size_t Connections() { return s_->server->ConnectionCount(); }

  static TempDir* dir_;
  static CertPair* cert_;
  std::unique_ptr<RunningServer> s_;
  // Stays open once opened, so a test can hold a handler back only once.
  Gate gate_;
  std::atomic<int> flushFailures_{0};
  std::atomic<int> handlerStarts_{0};
  std::atomic<int> handlerEnds_{0};
  std::atomic<bool> sawGone_{false};
  std::mutex logMu_;
  std::vector<std::string> log_;
};
TempDir* ServerTest::dir_;
CertPair* ServerTest::cert_;

// The target has an escaped slash and an escaped space. Path() gives them decoded ("/echo/a/b c"),
// while RawPath() and RawQuery() keep the bytes as sent, so "%41" does not become "A". The 3-byte
// body stays within the POST limit.
TEST_F(ServerTest, BothProtocolsOnOnePortWithTheRequestAsSent) {
  struct Case {
    std::string flag;
    std::string version;
    std::string proto;
  } cases[] = {{"--http1.1", "1.1", "HTTP/1.1"}, {"--http2", "2", "HTTP/2.0"}};
  for (const auto& c : cases) {
    std::string out = Curl(c.flag + " -H 'X-Test: v1' -d abc -w '\\nVERSION %{http_version}' '" +
                           s_->Url("/echo/a%2Fb%20c?x=%41&y") + "'");
    for (std::string line : {"method POST", "path /echo/a/b c", "rawpath /echo/a%2Fb%20c", "query x=%41&y",
                             "x-test v1", "body abc", "peer 127.0.0.1:"}) {
      // The peer is checked up to the colon, since the client's own port differs from run to run.
      EXPECT_TRUE(Contains(out, line)) << c.flag << ": " << line << "\n" << out;
    }
    EXPECT_TRUE(Contains(out, "host 127.0.0.1:" + std::to_string(s_->port))) << out;
    EXPECT_TRUE(Contains(out, "proto " + c.proto)) << out;
    EXPECT_TRUE(Contains(out, "VERSION " + c.version)) << out;
  }
}

TEST_F(ServerTest, ManyConcurrentRequestsOnBothProtocols) {
  // The HTTP/2 run has 4 connections with up to 32 streams each, so as many as 128 requests are
  // open at a time. The HTTP/1.1 run spreads 2000 requests over 8 connections.
  for (std::string args : {"-n 4000 -c 4 -m 32", "--h1 -n 2000 -c 8"}) {
    auto r = RunCommand("h2load " + args + " " + s_->Url("/hello"), 60);
    std::string want = args.starts_with("--h1") ? "2000 succeeded" : "4000 succeeded";
    EXPECT_TRUE(Contains(r.output, want)) << args << "\n" << r.output;
    EXPECT_TRUE(Contains(r.output, "0 failed, 0 errored")) << r.output;
  }
  // The server notices the closed connections a little after h2load has exited, so the count is
  // polled. A connection left behind would keep it above 0.
  EXPECT_TRUE(Eventually([&] { return Connections() == 0; }));
}

TEST_F(ServerTest, AnswerFramingDefaults) {
  for (std::string flag : {"--http1.1", "--http2"}) {
    std::string head = Curl(flag + " -I " + s_->Url("/hello"));
    EXPECT_TRUE(Contains(head, "content-length: 6") || Contains(head, "Content-Length: 6")) << flag << head;
    std::string hello = Curl(flag + " -i " + s_->Url("/hello"));
    std::string lower = hello;
    // HTTP/2 sends field names in lower case and HTTP/1.1 does not; folding lets one check serve
    // both.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(Contains(lower, "content-type: text/plain; charset=utf-8")) << hello;
    EXPECT_TRUE(Contains(lower, "date: ")) << hello;
    EXPECT_TRUE(hello.ends_with("\r\n\r\nhello\n")) << hello;
    std::string empty = Curl(flag + " -i " + s_->Url("/empty"));
    EXPECT_TRUE(Contains(empty, " 204")) << empty;
    // "ength:" leaves out the first letter so that it matches either spelling. A 204 answer must
    // not carry a Content-Length.
    EXPECT_FALSE(Contains(empty, "ength:")) << empty;
    // A header value cannot start a line of its own; an invalid name is not sent.
    std::string injected = Curl(flag + " -i " + s_->Url("/inject"));
    // The CR and the LF each become one space, which gives the two spaces after "a".
    EXPECT_TRUE(Contains(injected, "a  Injected: yes\r\n")) << injected;
    EXPECT_FALSE(Contains(injected, "\nInjected")) << injected;
    EXPECT_FALSE(Contains(injected, "Bad Name")) << injected;
  }
}

TEST_F(ServerTest, Http1KeepAliveAndPipelining) {
  auto c = Client();
  ASSERT_TRUE(c);
  // Both requests go out in one write, so the second is already there while the first is served.
  // The answers must come back in request order.
  ASSERT_TRUE(c->Write("GET /hello HTTP/1.1\r\nHost: a\r\n\r\nGET /echo?n=2 HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto first = NextResponse(*c);
  auto second = NextResponse(*c);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "hello\n");
  EXPECT_TRUE(Contains(second->body, "query n=2")) << second->body;
  // A third request after both answers shows that the connection was kept. NextResponse() took the
  // earlier answers out of the buffer, so the "hello\n" found next is a new one.
  ASSERT_TRUE(c->Write("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(c->ReadUntil("hello\n"));
}

TEST_F(ServerTest, LargeAnswersOnHttp1KeepTheirPlaceAmongPipelinedOnes) {
  const std::string big = BigBody();
  auto c = Client();
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->Write("GET /big HTTP/1.1\r\nHost: a\r\n\r\nGET /hello HTTP/1.1\r\nHost: a\r\n\r\n"
               "GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
  // The short answer sits between two large ones: if large bodies took a different way out that
  // did not keep the order, "hello\n" would overtake the first or land inside one of them.
  for (const std::string& expected : {big, std::string("hello\n"), big}) {
    auto r = NextResponse(*c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->head.substr(0, 200);
    // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both 300 KiB bodies on a
    // mismatch.
    EXPECT_TRUE(r->body == expected) << r->head.substr(0, 200) << r->body.size();
  }
  // A HEAD request gets the body's length and no body.
  std::string head = Curl("--http1.1 -I " + s_->Url("/big"));
  EXPECT_TRUE(Contains(head, "ength: " + std::to_string(big.size()))) << head;
}

TEST_F(ServerTest, BodyLimitOnHttp1) {
  struct Case {
    std::string what;
    std::string request;
    int status;
    std::string body;
    // After a refused body the server says "Connection: close" and closes; after an accepted one,
    // the next request on the same connection must work.
    bool keepsConnection;
  } cases[] = {
      {"length at limit", "Content-Length: 10\r\n\r\n0123456789", 200, "body 0123456789", true},
      {"length beyond", "Content-Length: 11\r\n\r\n0123456789a", 413, "http: request body too large", false},
      {"chunks at limit", "Transfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n", 200,
       "body 0123456789", true},
      {"chunks beyond", "Transfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n6789a\r\n0\r\n\r\n", 413,
       "http: request body too large", false},
  };
  // The chunked cases add up over chunks: 5 + 5 = 10 passes and 6 + 5 = 11 does not, though
  // neither chunk alone is over the limit. A new connection is opened for each case, as the
  // refused ones end theirs.
  for (const auto& k : cases) {
    auto c = Client();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Write("POST /echo HTTP/1.1\r\nHost: a\r\n" + k.request));
    auto r = NextResponse(*c);
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, k.status) << k.what;
    EXPECT_TRUE(Contains(r->body, k.body)) << k.what << ": " << r->body;
    EXPECT_EQ(Contains(r->head, "Connection: close"), !k.keepsConnection) << k.what << "\n" << r->head;
    if (k.keepsConnection) {
      ASSERT_TRUE(c->Write("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
      EXPECT_TRUE(c->ReadUntil("hello\n")) << k.what;
    } else {
      EXPECT_TRUE(c->ReadToEnd()) << k.what;
    }
  }
}

TEST_F(ServerTest, ExpectContinueOnHttp1) {
  // Within the limit: 100 first, the body only then.
  auto c = Client();
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->Write("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  ASSERT_TRUE(c->ReadUntil("\r\n\r\n"));
  // Compared whole, so that nothing but the interim answer may have come before the body was sent.
  EXPECT_EQ(c->Buffered(), "HTTP/1.1 100 Continue\r\n\r\n");
  // Drops the 100 answer, so that the final status line is at the front for the check below.
  c->Buffered().clear();
  ASSERT_TRUE(c->Write("hello"));
  ASSERT_TRUE(c->ReadUntil("body hello\n"));
  EXPECT_TRUE(c->Buffered().starts_with("HTTP/1.1 200 OK\r\n")) << c->Buffered();

  // Beyond the limit: no 100; the handler answers at once and the connection closes.
  c = Client();
  ASSERT_TRUE(
      c->Write("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 11\r\n\r\n"));
  // The 11 announced bytes are not sent. Reaching the end of the connection shows that the server
  // answered without waiting for them.
  EXPECT_TRUE(c->ReadToEnd());
  EXPECT_TRUE(c->Buffered().starts_with("HTTP/1.1 413 ")) << c->Buffered();
  EXPECT_FALSE(Contains(c->Buffered(), "100 Continue"));
  EXPECT_TRUE(Contains(c->Buffered(), "http: request body too large"));

  // An expectation the server cannot meet.
  c = Client();
  ASSERT_TRUE(c->Write("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: teapot\r\nContent-Length: 1\r\n\r\nx"));
  EXPECT_TRUE(c->ReadToEnd());
  EXPECT_TRUE(c->Buffered().starts_with("HTTP/1.1 417 ")) << c->Buffered();
}

TEST_F(ServerTest, ExpectContinueAndBodyLimitOnHttp2) {
  struct Case {
    std::string args;
    // Text that must appear somewhere in the script's output; the order is not checked. `absent`
    // lists text that must not appear.
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  } cases[] = {
      {"expect --size 5", {"INFO 100", "STATUS 200", "body xxxxx", "NEXT 200 hello"}, {"RESET"}},
      // Declared beyond the limit: no 100, the answer, then the stream is reset (NO_ERROR), and the
      // connection goes on.
      {"expect --size 11",
       {"STATUS 413", "BODY http: request body too large", "RESET 0", "NEXT 200 hello"},
       {"INFO"}},
      {"post --size 10", {"STATUS 200", "body yyyyyyyyyy", "NEXT 200 hello"}, {}},
      {"post --size 11", {"STATUS 413", "BODY http: request body too large", "NEXT 200 hello"}, {}},
      {"post --size 200000", {"STATUS 413", "NEXT 200 hello"}, {}},
  };
  for (const auto& c : cases) {
    std::string out = H2(c.args);
    for (const auto& l : c.lines) EXPECT_TRUE(Contains(out, l)) << c.args << ": " << l << "\n" << out;
    for (const auto& l : c.absent) EXPECT_FALSE(Contains(out, l)) << c.args << ": " << l << "\n" << out;
  }
}

TEST_F(ServerTest, BadTargetGets400) {
  auto c = Client();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n"));
  // "%zz" is not a valid escape. On HTTP/1.1 the connection must also close after the answer.
  EXPECT_TRUE(c->ReadToEnd());
  EXPECT_TRUE(c->Buffered().starts_with("HTTP/1.1 400 Bad Request\r\n")) << c->Buffered();
  EXPECT_TRUE(Contains(H2("get --path /a%zz"), "STATUS 400"));
}

TEST_F(ServerTest, StreamsEachFlushOnHttp1) {
  auto c = Client();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n"));
  // The handler waits at the gate: what arrived was sent by the first Flush().
  ASSERT_TRUE(c->ReadUntil("chunk-0\n"));
  EXPECT_TRUE(Contains(c->Buffered(), "Transfer-Encoding: chunked\r\n"));
  EXPECT_TRUE(Contains(c->Buffered(), "X-Streamed: yes\r\n"));
  EXPECT_FALSE(Contains(c->Buffered(), "chunk-1"));
  gate_.Open();
  // The zero-length chunk that ends the body. "chunk-0\n" cannot match it, because there a bare
  // newline follows the 0.
  ASSERT_TRUE(c->ReadUntil("0\r\n\r\n"));
  auto r = TakeResponse(c->Buffered());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "chunk-0\nchunk-1\nchunk-2\n");
  ASSERT_TRUE(c->Write("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(c->ReadUntil("hello\n"));
}

TEST_F(ServerTest, StreamsEachFlushOnHttp2) {
  // Read through Lines and not H2(), which returns only once the script has ended; the script
  // cannot end while the handler waits at the gate.
  Lines out(H2Client() + " stream --path /stream --port " + std::to_string(s_->port));
  // The script prints newlines in the body as "|". Getting this line before the gate opens shows
  // that the first flush went out by itself.
  EXPECT_EQ(out.Next(), "FIRST chunk-0|\n");
  gate_.Open();
  std::string rest = out.Rest();
  EXPECT_TRUE(Contains(rest, "STATUS 200")) << rest;
  EXPECT_TRUE(Contains(rest, "BODY chunk-0|chunk-1|chunk-2|")) << rest;
}

TEST_F(ServerTest, PeerLeavingMidAnswerWakesTheWriterAndClosesTheConnection) {
  struct Case {
    std::string what;
    // An ASSERT in here leaves only the lambda, so the checks after it still run.
    std::function<void()> client;
  } cases[] = {
      {"http/1.1",
       [&] {
         auto c = Client();
         ASSERT_TRUE(c);
         ASSERT_TRUE(c->Write("GET /forever HTTP/1.1\r\nHost: a\r\n\r\n"));
         ASSERT_TRUE(c->ReadAtLeast(256 * 1024));
         c->Abort();
       }},
      {"h2", [&] { EXPECT_TRUE(Contains(H2("abandon --path /forever --bytes 262144"), "ABORTING")); }},
  };
  for (const auto& c : cases) {
    // Both cases share one server and its counters. Resetting is sound because the first case has
    // already waited for its handler to end.
    flushFailures_ = 0;
    handlerEnds_ = 0;
    c.client();
    EXPECT_TRUE(Eventually([&] { return handlerEnds_ == 1; })) << c.what;
    // Needs no polling: the handler counts the failed flush before it counts its end.
    EXPECT_EQ(flushFailures_, 1) << c.what;
    EXPECT_TRUE(Eventually([&] { return Connections() == 0; })) << c.what << ": " << Connections();
  }
}

TEST_F(ServerTest, PeerLeavingWhileTheHandlerBlocksClosesTheConnection) {
  auto c = Client();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("GET /block HTTP/1.1\r\nHost: a\r\n\r\n"));
  // Makes sure the request is in the handler before the connection is reset; otherwise the reset
  // could arrive before the request was read.
  ASSERT_TRUE(Eventually([&] { return handlerStarts_ == 1; }));
  c->Abort();
  // The gate is still shut here, so the server must drop the connection without the handler's
  // help. When the gate opens, the handler writes to an answer nobody can receive and must still
  // return normally.
  EXPECT_TRUE(Eventually([&] { return Connections() == 0; }));
  gate_.Open();
  EXPECT_TRUE(Eventually([&] { return handlerEnds_ == 1; }));
}

// An HTTP/1.1 client that closes its connection cleanly while its request is served has gone: the handler
// learns it as it would from a reset.
TEST_F(ServerTest, PeerClosingWhileTheHandlerWorksTellsTheHandler) {
  auto c = Client();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("GET /until-gone HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return handlerStarts_ == 1; }));
  c->Close();
  EXPECT_TRUE(Eventually([&] { return handlerEnds_ == 1; }));
  EXPECT_TRUE(sawGone_);
  EXPECT_TRUE(Eventually([&] { return Connections() == 0; }));
}

TEST_F(ServerTest, StreamResetByThePeerStopsOnlyThatStream) {
  std::string out = H2("cancel --path /forever --bytes 262144");
  EXPECT_TRUE(Contains(out, "CANCELLED")) << out;
  EXPECT_TRUE(Contains(out, "NEXT 200 hello")) << out;
  // The "hello" request that follows on the connection touches neither counter, so both values
  // come from the cancelled stream alone.
  EXPECT_TRUE(Eventually([&] { return flushFailures_ == 1 && handlerEnds_ == 1; }));
  EXPECT_TRUE(Eventually([&] { return Connections() == 0; }));
}

TEST_F(ServerTest, HandlerThatThrowsGetsNoAnswer) {
  int status = 0;
  Curl("--http1.1 " + s_->Url("/throw"), &status);
  EXPECT_EQ(status, 52);  // empty reply: the connection was closed
  Curl("--http2 " + s_->Url("/throw"), &status);
  EXPECT_EQ(status, 92);  // the stream was reset
  std::lock_guard lock(logMu_);
  // One entry for each of the two failed requests. It is read without polling, so the server must
  // log before it closes the connection or resets the stream.
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_TRUE(Contains(log_[0], "boom")) << log_[0];
}

TEST_F(ServerTest, GracefulStopFinishesTheRunningAnswer) {
  auto c = Client();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("GET /block HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return handlerStarts_ == 1; }));
  // Wait() and Stop() run on threads of their own, because the test thread still has to open the
  // gate while the stop is under way.
  std::thread waiter([&] { EXPECT_TRUE(s_->server->Wait().has_value()); });
  std::thread stopper([&] { s_->server->Stop(10s); });
  // Stopping closes the listener first.
  EXPECT_TRUE(Eventually([&] { return !TlsClient::Connect(s_->port); }));
  gate_.Open();
  EXPECT_TRUE(c->ReadToEnd());
  auto r = TakeResponse(c->Buffered());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released\n");
  // The client did not ask for this: a stopping server must announce that the connection will not
  // be reused.
  EXPECT_TRUE(Contains(r->head, "Connection: close"));
  stopper.join();
  waiter.join();
  EXPECT_EQ(Connections(), 0u);
}

TEST_F(ServerTest, ListenErrorsAndHandedOverSockets) {
  auto tls = TlsContext::Create(cert_->chainPem, cert_->keyPem);
  ASSERT_TRUE(tls);
  Server other(*tls, [](Request&, Response& r) { r.Write("from fd\n"); });
  auto busy = other.Listen("127.0.0.1:" + std::to_string(s_->port));
  ASSERT_FALSE(busy);
  // Starts at the second letter, so the check does not depend on a capital "A".
  EXPECT_TRUE(Contains(busy.error().message, "ddress already in use")) << busy.error().message;
  // The first address has no port, and the second has one above 65535.
  EXPECT_FALSE(other.Listen("127.0.0.1"));
  EXPECT_FALSE(other.Listen("127.0.0.1:99999"));

  int notListening = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_FALSE(other.ListenFd(notListening));
  ::close(notListening);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  // The same server object takes this socket after four failed attempts, so a failed Listen() or
  // ListenFd() must leave it usable. The port was left at 0 in bind(), so the kernel chose it and
  // Port() has to report it.
  ASSERT_TRUE(other.ListenFd(fd));
  ASSERT_TRUE(other.Start());
  std::string out = Curl("--http2 https://127.0.0.1:" + std::to_string(other.Port()) + "/");
  EXPECT_EQ(out, "from fd\n");

  // Nothing handed over, or more than one socket: no listener from the init system.
  ::unsetenv("LISTEN_PID");
  EXPECT_FALSE(TakeListenFd());
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::setenv("LISTEN_FDS", "2", 1);
  EXPECT_FALSE(TakeListenFd());
  // The variables are removed even when the sockets are refused, so that child processes do not
  // inherit them.
  EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
  EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
}

// Runs inside the process that systemd-socket-activate starts (see the next test).
TEST(SocketActivatedChild, Serve) {
  const char* dir = std::getenv("QUELLIS_HTTP_CHILD_DIR");
  // The variable is set by SocketActivation for its child process; in an ordinary run of all tests
  // this one has nothing to serve.
  if (dir == nullptr) GTEST_SKIP() << "only run by SocketActivation";
  std::optional<int> fd = TakeListenFd();
  ASSERT_TRUE(fd);
  EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
  auto tls = TlsContext::Create(testing::ReadFile(std::string(dir) + "/srv.crt"),
                                testing::ReadFile(std::string(dir) + "/srv.key"));
  ASSERT_TRUE(tls);
  Gate quit;
  Server server(*tls, [&](Request& req, Response& res) {
    // Opens the gate before the answer is written. The 1 s given to Stop() below leaves time to
    // send it.
    if (req.Path() == "/quit") quit.Open();
    res.Write("socket-activated fd " + std::to_string(*fd) + "\n");
  });
  ASSERT_TRUE(server.ListenFd(*fd));
  ASSERT_TRUE(server.Start());
  // Gives up after the gate's 20 s, so a child that is never told to quit fails and exits instead
  // of staying behind.
  EXPECT_TRUE(quit.Wait());
  server.Stop(1s);
}

TEST_F(ServerTest, SocketActivation) {
  // A free port for systemd-socket-activate to listen on.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the kernel choose a free port. The probe is closed once the number is
  // read, so that systemd-socket-activate can bind to it.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));
  ::close(probe);

  // The path of the running test binary. The child is this same program, with a filter that leaves
  // only SocketActivatedChild.Serve.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {"systemd-socket-activate",
                                   "-l",
                                   "127.0.0.1:" + port,
                                   "-E",
                                   "QUELLIS_HTTP_CHILD_DIR=" + dir_->Path(),
                                   self,
                                   "--gtest_filter=SocketActivatedChild.Serve"};
  // Holds pointers into the strings of `args`, which must stay unchanged until the spawn. The list
  // has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawnp(&pid, "systemd-socket-activate", nullptr, nullptr, argv.data(), environ), 0);

  std::string url = "https://127.0.0.1:" + port;
  // Retried until systemd-socket-activate listens (each refused attempt leaves a line of its own).
  std::string out = Curl("--retry 50 --retry-delay 0 --retry-connrefused " + url + "/who");
  // Descriptor 3 is the first one handed over in systemd's socket activation. The two forms cover
  // runs with and without refused attempts before the answer.
  EXPECT_TRUE(out.ends_with("\nsocket-activated fd 3\n") || out == "socket-activated fd 3\n") << out;
  Curl("--http1.1 " + url + "/quit");
  int status = -1;
  // WNOHANG keeps a hanging child from blocking the test. Once waitpid() returns the pid, the
  // child has been reaped and `status` is valid.
  bool exited = Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  // A child that did not quit is killed and reaped, so that it neither keeps the port nor stays as
  // a zombie.
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(exited);
  // The child's exit code is its own gtest result, so a failed expectation in Serve fails this
  // test too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace quellis::http
