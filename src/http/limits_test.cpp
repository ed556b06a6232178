// The server against slow, hostile and numerous clients over real TLS on 127.0.0.1: time-outs,
// the connection cap, HTTP/1.1 framing that could smuggle a second request, HTTP/2 header and reset
// limits, and handler threads that blocked work cannot all take.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blocking/blocking.hpp"
#include "http/server.hpp"
#include "http/server_testing.hpp"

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
using testing::TempDir;
using testing::TlsClient;

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// A plain TCP connection that sends nothing: true when the server closed it (read timeout 10 s).
bool ServerClosesSilentTcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  ::close(fd);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

class LimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    cert_ = new CertPair(MakeCert(*dir_, "srv", "rsa"));
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete dir_;
  }
  void TearDown() override {
    gate_.Open();
    s_.reset();
  }

  // A server with `tweak` applied to options whose time-outs are all long, so that only the one a
  // test shortens can end a connection.
  void Start(const std::function<void(ServerOptions&)>& tweak = {}) {
    ASSERT_FALSE(cert_->keyPem.empty());
    ServerOptions o;
    o.ioThreads = 2;
    o.workerThreads = 2;
    o.handshakeTimeout = o.headerTimeout = o.bodyTimeout = o.idleTimeout = 60s;
    // "/pre..." is pre-session work; "x-session" names a request's session, "x-token" the shared
    // place of a pre-session request.
    o.classify = [](Request& r) {
      Admission a(r.Path().starts_with("/pre") ? WorkClass::PreSession : WorkClass::Session);
      if (auto session = r.Header().Get("x-session")) a.session = std::string(*session);
      if (auto token = r.Header().Get("x-token")) a.sharedKey = std::string(*token);
      return a;
    };
    if (tweak) tweak(o);
    s_ = std::make_unique<RunningServer>(
        *cert_, [this](Request& q, Response& r) { Handle(q, r); }, o);
    ASSERT_TRUE(s_->server);
  }

  void Handle(Request& req, Response& res) {
    std::string_view p = req.Path();
    if (p.ends_with("/block")) {
      // "/announce/block" says that it waits, as directory calls do; "/block" just waits.
      if (p.starts_with("/announce")) blocking::WillBlock();
      ++(p.starts_with("/pre") ? preStarts_ : starts_);
      int running = ++running_;
      int seen = maxRunning_.load();
      while (running > seen && !maxRunning_.compare_exchange_weak(seen, running)) {
      }
      gate_.Wait();
      --running_;
      res.Write("released\n");
    } else if (p == "/2k") {
      ++small_;
      res.Write(std::string(2048, 'x'));
    } else if (p.ends_with("/echo")) {
      auto body = req.Body();
      res.Write("body " + std::string(body ? *body : "-") + "\n");
    } else {
      res.Write("hello\n");
    }
  }

  std::string H2(const std::string& args) {
    return RunCommand("/usr/bin/python3 " + testing::H2ClientScript() + " " + args + " --port " +
                      std::to_string(s_->port))
        .output;
  }
  std::string Curl(const std::string& args) { return RunCommand("curl -sSk --max-time 20 " + args).output; }
  std::unique_ptr<TlsClient> Client() { return TlsClient::Connect(s_->port); }

  // A GET on a connection of its own, whose answer waits in waiting_.
  void Send(const std::string& path) {
    auto c = Client();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Write("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    waiting_.push_back(std::move(c));
  }
  // Another client is answered on both protocols.
  void ExpectOthersServed() {
    EXPECT_TRUE(Contains(Curl("--http1.1 " + s_->Url("/hello")), "hello"));
    EXPECT_TRUE(Contains(H2("get --path /hello"), "STATUS 200"));
  }
  // Lets the blocked handlers go; each waiting GET gets its answer.
  void ReleaseWaiting() {
    gate_.Open();
    for (auto& c : waiting_) {
      auto r = NextResponse(*c);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "released\n");
    }
  }

  static TempDir* dir_;
  static CertPair* cert_;
  std::unique_ptr<RunningServer> s_;
  std::vector<std::unique_ptr<TlsClient>> waiting_;
  Gate gate_;
  std::atomic<int> starts_{0};
  std::atomic<int> preStarts_{0};
  std::atomic<int> running_{0};
  std::atomic<int> maxRunning_{0};
  std::atomic<int> small_{0};
};
TempDir* LimitsTest::dir_;
CertPair* LimitsTest::cert_;

// Each stalled phase ends the connection once its own time-out passed; the others are a minute.
TEST_F(LimitsTest, StalledClientsAreClosed) {
  struct Case {
    const char* name;
    std::function<void(ServerOptions&)> tweak;
    std::string sent;  // over TLS; nullptr-like empty with handshake=false below
    bool handshake;
  };
  const std::vector<Case> cases = {
      {"handshake", [](ServerOptions& o) { o.handshakeTimeout = 300ms; }, "", false},
      {"header", [](ServerOptions& o) { o.headerTimeout = 300ms; }, "GET /hello HTTP/1.1\r\nHost: a\r\n",
       true},
      {"body", [](ServerOptions& o) { o.bodyTimeout = 300ms; },
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", true},
      {"idle", [](ServerOptions& o) { o.idleTimeout = 300ms; }, "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.tweak);
    if (!c.handshake) {
      EXPECT_TRUE(ServerClosesSilentTcp(s_->port));
    } else {
      auto client = Client();
      ASSERT_TRUE(client);
      ASSERT_TRUE(client->Write(c.sent));
      EXPECT_TRUE(client->ReadToEnd());
      // Only the complete request got an answer.
      EXPECT_EQ(Contains(client->Buffered(), "hello"), std::string(c.name) == "idle") << client->Buffered();
    }
    EXPECT_TRUE(Eventually([&] { return s_->server->ConnectionCount() == 0; }));
    s_.reset();
  }
}

// A header, or a body, that keeps trickling in is still bounded by its time-out in total.
TEST_F(LimitsTest, SlowTrickleDoesNotKeepItAlive) {
  struct Case {
    const char* what;
    std::function<void(ServerOptions&)> tweak;
    std::string start;
  } cases[] = {
      {"header", [](ServerOptions& o) { o.headerTimeout = 500ms; },
       "GET /hello HTTP/1.1\r\nHost: a\r\nX-Slow: "},
      {"body", [](ServerOptions& o) { o.bodyTimeout = 500ms; },
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.tweak);
    auto client = Client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Write(c.start));
    // One byte every 50 ms: progress, but the header or body is never whole.
    bool closed = false;
    for (int i = 0; i < 400 && !closed; ++i) {
      std::this_thread::sleep_for(50ms);
      closed = !client->Write("x") || s_->server->ConnectionCount() == 0;
    }
    EXPECT_TRUE(closed);
    s_.reset();
  }
  // HTTP/2: a stream's body within the body time-out of its HEADERS frame, however often its frames come.
  Start([](ServerOptions& o) { o.bodyTimeout = 500ms; });
  std::string out = H2("trickle --path /echo");
  EXPECT_TRUE(Contains(out, "CLOSED")) << out;
  EXPECT_FALSE(Contains(out, "STILL OPEN")) << out;
}

TEST_F(LimitsTest, HandlerTimeIsNotLimitedAndIdleHttp2GetsGoaway) {
  Start([](ServerOptions& o) { o.idleTimeout = o.headerTimeout = o.bodyTimeout = 300ms; });
  auto client = Client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Write("GET /block HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return starts_ == 1; }));
  std::this_thread::sleep_for(1s);  // well past every time-out
  gate_.Open();
  auto r = NextResponse(*client);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released\n");

  std::string out = H2("idle --path /hello");
  EXPECT_TRUE(Contains(out, "STATUS 200")) << out;
  EXPECT_TRUE(Contains(out, "GOAWAY 0\nCLOSED")) << out;
}

TEST_F(LimitsTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  Start([](ServerOptions& o) { o.maxConnections = 2; });
  auto a = Client();
  auto b = Client();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Eventually([&] { return s_->server->ConnectionCount() == 2; }));
  EXPECT_TRUE(ServerClosesSilentTcp(s_->port));
  for (TlsClient* c : {a.get(), b.get()}) {
    ASSERT_TRUE(c->Write("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto r = NextResponse(*c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello\n");
  }
  a.reset();
  ASSERT_TRUE(Eventually([&] { return s_->server->ConnectionCount() == 1; }));
  EXPECT_TRUE(Contains(Curl("--http1.1 " + s_->Url("/hello")), "hello"));
}

// A request whose framing two parties could read differently gets 400 and the connection closes,
// so the bytes after it are never taken for a request of their own.
TEST_F(LimitsTest, AmbiguousHttp1FramingIsRefused) {
  Start();
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;  // up to the blank line
    std::string body;
  };
  const std::vector<Case> cases = {
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n", ""},
      {"chunked then identity", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n",
       ""},
      {"coding before chunked", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n",
       "0\r\n\r\n"},
      {"two coding fields",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n"},
      {"length and coding",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"},
      {"coding and length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"},
      {"bad length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5x\r\n", "abcde"},
      {"differing lengths", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nContent-Length: 5\r\n",
       "abcde"},
      {"no host", "GET /hello HTTP/1.1\r\n", ""},
      {"two hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n", ""},
      {"the same host twice", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: a\r\n", ""},
      {"two hosts in HTTP/1.0", "GET /hello HTTP/1.0\r\nHost: a\r\nHost: b\r\n", ""},
      {"empty host", "GET /hello HTTP/1.1\r\nHost:\r\n", ""},
      {"blank host", "GET /hello HTTP/1.1\r\nHost:   \r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Write(c.head + "\r\n" + c.body + smuggled));
    EXPECT_TRUE(client->ReadToEnd());
    auto r = testing::TakeResponse(client->Buffered());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(Contains(r->head, "Connection: close"));
    EXPECT_EQ(client->Buffered(), "");  // no second answer
  }
  // What stays allowed: a lone "chunked" in any letter case, equal repeated lengths, HTTP/1.0
  // without Host.
  auto client = Client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Write(
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:  Chunked \r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nxy"
      "GET /hello HTTP/1.0\r\n\r\n"));
  for (const char* want : {"body abc\n", "body xy\n", "hello\n"}) {
    auto r = NextResponse(*client);
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, want);
  }
}

// The header list size advertised is the one enforced: beyond it the stream gets 431 and the
// connection goes on, even for one field larger than the whole limit or than the HPACK decoder takes;
// a header block in many small frames is taken; a flood of tiny frames ends the connection with a
// GOAWAY that says why.
TEST_F(LimitsTest, Http2HeaderLimits) {
  Start([](ServerOptions& o) { o.h2MaxHeaderListSize = 32768; });
  EXPECT_TRUE(Contains(H2("settings"), "MAX_HEADER_LIST_SIZE 32768"));
  struct Case {
    std::string args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"headers --path /hello --size 20000 --bytes 5000", "STATUS 200\nBODY hello|\nNEXT 200 hello"},
      {"headers --path /hello --size 40000 --bytes 5000", "STATUS 431\n"},
      {"headers --path /hello --size 40000 --bytes 5000", "NEXT 200 hello"},
      {"headers --path /hello --size 3000 --bytes 1000 --frame 100",
       "STATUS 200\nBODY hello|\nNEXT 200 hello"},
      {"headers --path /hello --size 30000 --bytes 30000 --frame 10", "GOAWAY 11\nCLOSED"},
      {"headers --path /hello --size 70000 --bytes 70000", "STATUS 431\n"},
      // Beyond what the HPACK decoder takes as one string (64 KiB on the wire, as it is without
      // Huffman coding): still the stream's 431, and the connection's tables stay in step.
      {"headers --path /hello --size 70000 --bytes 70000 --plain", "STATUS 431\n"},
      {"headers --path /hello --size 200000 --bytes 100000 --plain --frame 9000",
       "STATUS 431\nBODY 431 Request Header Fields Too Large\nNEXT 200 hello"},
      {"headers --path /hello --size 70000 --bytes 70000 --plain", "NEXT 200 hello"},
  };
  for (const Case& c : cases) {
    std::string out = H2(c.args);
    EXPECT_TRUE(Contains(out, c.want)) << c.args << "\n" << out;
  }
}

// The header lists that open streams hold share one budget per connection (16 lists); streams beyond
// it are refused (REFUSED_STREAM) and the connection goes on.
TEST_F(LimitsTest, Http2StreamsShareOneHeaderBudget) {
  Start([](ServerOptions& o) { o.h2MaxHeaderListSize = 4096; });
  std::string out = H2("hold --path /hello --size 40 --bytes 3000");
  EXPECT_TRUE(Contains(out, "NEXT 200 hello")) << out;
  int answered = 0;
  int refused = 0;
  ASSERT_EQ(std::sscanf(out.c_str() + out.find("ANSWERED"), "ANSWERED %d REFUSED %d", &answered, &refused), 2)
      << out;
  EXPECT_GE(answered, 10) << out;
  EXPECT_GE(refused, 10) << out;
  EXPECT_EQ(answered + refused, 40) << out;
}

TEST_F(LimitsTest, Http2RapidResetEndsTheConnection) {
  Start([](ServerOptions& o) {
    o.h2ResetBurst = 50;
    o.h2ResetRate = 1;
  });
  std::string out = H2("resets --path /hello --size 400");
  EXPECT_TRUE(Contains(out, "GOAWAY ")) << out;
  EXPECT_FALSE(Contains(out, "NEXT 200")) << out;
}

// Each stream the client resets may also draw up to two more resets from it (for the answer's HEADERS
// and DATA that crossed its reset on a busy machine), so 20 resets stay within a budget of 3 x 20.
TEST_F(LimitsTest, Http2AFewResetsAreFine) {
  Start([](ServerOptions& o) {
    o.h2ResetBurst = 60;
    o.h2ResetRate = 1;
  });
  std::string out = H2("resets --path /hello --size 20");
  EXPECT_TRUE(Contains(out, "NEXT 200 hello")) << out;
}

// Requests of existing sessions are served while blocked work holds threads: the pool grows past
// its base, and pre-session work runs on a bounded share of it.
TEST_F(LimitsTest, BlockedWorkDoesNotStarveOtherRequests) {
  Start([](ServerOptions& o) {
    o.workerThreads = 2;
    o.maxWorkerThreads = 6;
    o.preSessionWorkers = 2;
    o.preSessionPerClient = 8;  // one client here stands for many
  });
  for (int i = 0; i < 8; ++i) Send("/pre/block");
  ASSERT_TRUE(Eventually([&] { return preStarts_ == 2; }));
  for (int i = 0; i < 3; ++i) Send("/block");
  ASSERT_TRUE(Eventually([&] { return starts_ == 3; }));
  ExpectOthersServed();
  EXPECT_EQ(preStarts_, 2);
  EXPECT_LE(s_->server->WorkerThreadCount(), 6u);
  ReleaseWaiting();
  EXPECT_EQ(preStarts_, 8);
  EXPECT_LE(maxRunning_, 5);
}

// One client address holds at most its share of the pre-session work: beyond it its requests are
// answered 503 at once (and reported), whatever the protocol, while another client's pre-session
// request is served at once, and the share is free again once the held requests ended.
TEST_F(LimitsTest, OneClientHoldsOnlyItsShareOfPreSessionWork) {
  std::mutex logMu;
  std::string log;
  Start([&](ServerOptions& o) {
    o.workerThreads = 2;
    o.maxWorkerThreads = 8;
    o.preSessionWorkers = 4;
    o.preSessionPerClient = 2;
    o.errorLog = [&](std::string_view line) {
      std::lock_guard lock(logMu);
      log.append(line).push_back('\n');
    };
  });
  Send("/pre/block");
  Send("/pre/block");
  ASSERT_TRUE(Eventually([&] { return preStarts_ == 2; }));
  auto beyond = Client();
  ASSERT_TRUE(beyond);
  ASSERT_TRUE(beyond->Write("GET /pre/block HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto refused = NextResponse(*beyond);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_TRUE(Contains(H2("get --path /pre/block"), "STATUS 503")) << "HTTP/2";
  // The refused connection still serves requests that are not pre-session work.
  ASSERT_TRUE(beyond->Write("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto next = NextResponse(*beyond);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello\n");
  auto other = TlsClient::Connect(s_->port, "http/1.1", "127.0.0.2");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Write("GET /pre/hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto served = NextResponse(*other);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "hello\n");
  EXPECT_EQ(preStarts_, 2);  // the refused ones never ran
  {
    std::lock_guard lock(logMu);
    EXPECT_TRUE(Contains(log, "127.0.0.1") && Contains(log, "503")) << log;
    EXPECT_FALSE(Contains(log, "127.0.0.2")) << log;
  }
  ReleaseWaiting();
  ASSERT_TRUE(beyond->Write("GET /pre/hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto again = NextResponse(*beyond);
  s_.reset();  // before the log it writes to goes
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// Requests that share one place (one new token's first uses) are all admitted, but run on no more
// threads than their client's share: the others wait without a thread, and another client's
// pre-session request is served meanwhile.
TEST_F(LimitsTest, OneSharedPlaceRunsOnNoMoreThreadsThanTheShare) {
  Start([](ServerOptions& o) {
    o.workerThreads = 2;
    o.maxWorkerThreads = 16;
    o.preSessionWorkers = 8;
    o.preSessionPerClient = 2;
  });
  constexpr int kRequests = 64;
  for (int i = 0; i < kRequests; ++i) {
    auto c = Client();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Write("GET /pre/block HTTP/1.1\r\nHost: a\r\nx-token: one\r\n\r\n"));
    waiting_.push_back(std::move(c));
  }
  ASSERT_TRUE(Eventually([&] { return preStarts_ == 2; }));
  auto other = TlsClient::Connect(s_->port, "http/1.1", "127.0.0.2");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Write("GET /pre/hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto served = NextResponse(*other);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "hello\n");
  EXPECT_EQ(preStarts_, 2) << "threads were free, but the share bounds them";
  ReleaseWaiting();  // every one of them is answered, none refused
  EXPECT_EQ(preStarts_, kRequests);
}

// Session work has shares too: one session, and the sessions of one client address, hold a bounded
// number of requests at once (from their header on); beyond, a request is answered 503 at once on
// either protocol, while another session, and another address, are served.
TEST_F(LimitsTest, SessionWorkHoldsOnlyItsSessionsAndItsClientsShare) {
  Start([](ServerOptions& o) {
    o.workerThreads = 2;
    o.maxWorkerThreads = 8;
    o.sessionTasks = 2;
    o.sessionTasksPerClient = 3;
  });
  auto send = [&](const std::string& session, const std::string& path, const char* from = "127.0.0.1") {
    auto c = TlsClient::Connect(s_->port, "http/1.1", from);
    EXPECT_TRUE(c && c->Write("GET " + path + " HTTP/1.1\r\nHost: a\r\nx-session: " + session + "\r\n\r\n"));
    return c;
  };
  waiting_.push_back(send("s1", "/block"));
  waiting_.push_back(send("s1", "/block"));
  ASSERT_TRUE(Eventually([&] { return starts_ == 2; }));
  struct Case {
    const char* what;
    std::string session;
    const char* from;
    int status;
  } cases[] = {
      {"beyond its session's share", "s1", "127.0.0.1", 503},
      {"another session of the client", "s2", "127.0.0.1", 200},
      {"another address", "s1b", "127.0.0.2", 200},
  };
  for (const Case& c : cases) {
    auto client = send(c.session, "/hello", c.from);
    ASSERT_TRUE(client);
    auto r = NextResponse(*client);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
  }
  EXPECT_TRUE(Contains(H2("get --path /hello --header x-session:s1"), "STATUS 503")) << "HTTP/2";
  // The client's third request fills its share: none of its sessions gets a fourth.
  waiting_.push_back(send("s2", "/block"));
  ASSERT_TRUE(Eventually([&] { return starts_ == 3; }));
  auto full = send("s3", "/hello");
  ASSERT_TRUE(full);
  auto refused = NextResponse(*full);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(starts_, 3);
  ReleaseWaiting();
  // Given back once the handlers returned.
  auto again = send("s1", "/hello");
  ASSERT_TRUE(again);
  auto served = NextResponse(*again);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
}

// Unfinished pre-session bodies beyond the small ones leave a reserve of the process's budget to
// small bodies: many clients each holding a large unfinished body cannot keep out a small login.
TEST_F(LimitsTest, UnfinishedLargeBodiesLeaveRoomForSmallOnes) {
  std::mutex logMu;
  std::string log;
  Start([&](ServerOptions& o) {
    o.preSessionBodyTotal = 24576;  // 21504 for large bodies, the rest kept for small ones
    o.bodyLimit = [](const Request&) -> std::uint64_t { return 8192; };
    o.errorLog = [&](std::string_view line) {
      std::lock_guard lock(logMu);
      log.append(line).push_back('\n');
    };
  });
  // Four addresses each send 6000 bytes of an 8192-byte body and stop: the fourth does not fit.
  std::vector<std::unique_ptr<TlsClient>> holders;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    holders.push_back(TlsClient::Connect(s_->port, "http/1.1", from));
    ASSERT_TRUE(holders.back());
    ASSERT_TRUE(holders.back()->Write("POST /pre/echo HTTP/1.1\r\nHost: a\r\nContent-Length: 8192\r\n\r\n" +
                                      std::string(6000, 'b')));
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(logMu);
    return Contains(log, "all clients at their most");
  })) << "the large bodies took the reserve";
  auto small = TlsClient::Connect(s_->port, "http/1.1", "127.0.0.6");
  ASSERT_TRUE(small);
  const std::string body(1000, 's');
  ASSERT_TRUE(small->Write("POST /pre/echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + body));
  auto served = NextResponse(*small);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  holders.clear();
  s_.reset();  // before the log it writes to goes
}

// HTTP/2 pre-session streams count from their HEADERS frame: unfinished bodies beyond the client's
// share, beyond the client's part of the process's budget (a 256th, at least one body), or beyond
// what the whole process holds are answered 503 at once, while the streams within them are served
// once their bodies end.
TEST_F(LimitsTest, UnfinishedPreSessionBodiesAreBoundedFromTheirFirstFrame) {
  struct Case {
    const char* what;
    unsigned perClient;
    std::size_t total;
    const char* reason;  // in the error record
  } cases[] = {
      {"the client's share", 2, 8u << 20, "share of 2 in use"},
      {"the client's part of the bodies", 8, 256 * 3000, "its part of the pre-session request bodies"},
      {"the process's budget", 8, 3000, "all clients at their most"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex logMu;
    std::string log;
    Start([&](ServerOptions& o) {
      o.preSessionWorkers = 8;
      o.preSessionPerClient = c.perClient;
      o.preSessionBodyTotal = c.total;
      o.bodyLimit = [](const Request&) -> std::uint64_t { return 4096; };
      o.errorLog = [&](std::string_view line) {
        std::lock_guard lock(logMu);
        log.append(line).push_back('\n');
      };
    });
    // Five streams of 1500 bytes each: two fit (3000 bytes), the third does not.
    std::string out = H2("unfinished --path /pre/hello --size 5 --bytes 1500 --want 3");
    EXPECT_TRUE(Contains(out, "REFUSED 3")) << out;
    EXPECT_TRUE(Contains(out, "SERVED 2")) << out;
    EXPECT_TRUE(Contains(out, "NEXT 200 hello")) << out;
    // What the streams held is free again.
    EXPECT_TRUE(Contains(H2("unfinished --path /pre/hello --size 2 --bytes 1500"), "SERVED 2"));
    s_.reset();
    std::lock_guard lock(logMu);
    EXPECT_TRUE(Contains(log, c.reason)) << log;
  }
}

// HTTP/1.1: a pre-session request beyond its client's share is answered 503 at its header, before
// any "100 Continue" and without reading its body (the connection then closes: the body's bytes
// cannot be told from a next request); one whose body would go beyond what the process holds is
// answered 503 once its body is in, without keeping it, and the connection goes on. What was held is
// free again.
TEST_F(LimitsTest, Http1PreSessionBodiesBeyondTheirBudgetAre503) {
  struct Case {
    const char* what;
    bool holdTheShare;  // another request of the client holds its share of one
    std::size_t total;
    bool connectionGoesOn;
  } cases[] = {{"the client's share", true, 8u << 20, false}, {"the process's budget", false, 1500, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start([&](ServerOptions& o) {
      o.preSessionPerClient = 1;
      o.preSessionBodyTotal = c.total;
    });
    if (c.holdTheShare) {
      Send("/pre/block");
      ASSERT_TRUE(Eventually([&] { return preStarts_ == 1; }));
    }
    auto client = Client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Write(
        "POST /pre/echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2000\r\nExpect: 100-continue\r\n\r\n"));
    auto first = NextResponse(*client);
    ASSERT_TRUE(first);
    if (!c.connectionGoesOn) {
      // Refused at its header: the first answer is the 503, and the body is never asked for.
      EXPECT_EQ(first->status, 503);
      EXPECT_TRUE(Contains(first->head, "Connection: close")) << first->head;
      EXPECT_FALSE(NextResponse(*client)) << "the connection closes after the refusal";
      client = Client();
      ASSERT_TRUE(client);
    } else {
      EXPECT_EQ(first->status, 100);
      ASSERT_TRUE(client->Write(std::string(2000, 'b') + "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
      auto refused = NextResponse(*client);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 503);
      auto next = NextResponse(*client);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "hello\n");
    }
    ReleaseWaiting();
    waiting_.clear();
    ASSERT_TRUE(client->Write("POST /pre/echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nsmall"));
    auto served = NextResponse(*client);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "body small\n");
    s_.reset();
  }
}

// The share is given back before the answer goes out: a client with a share of one that sends its
// next request only once it has the answer to the last is never refused.
TEST_F(LimitsTest, AShareOfOneServesOneRequestAfterAnother) {
  Start([](ServerOptions& o) { o.preSessionPerClient = 1; });
  auto c = Client();
  ASSERT_TRUE(c);
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(c->Write("GET /pre/hello HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto r = NextResponse(*c);
    ASSERT_TRUE(r);
    if (r->status != 200) ++refused;
  }
  EXPECT_EQ(refused, 0);
}

// A client refused again and again writes one error record per interval, with the count of the
// others, not one per refusal. The interval is an hour, so only the flush the test drives ends it.
TEST_F(LimitsTest, RefusalsAreReportedOncePerAddressAndInterval) {
  std::mutex logMu;
  std::string log;
  Start([&](ServerOptions& o) {
    o.preSessionPerClient = 1;
    o.refusalReportInterval = std::chrono::hours(1);
    o.errorLog = [&](std::string_view line) {
      std::lock_guard lock(logMu);
      log.append(line).push_back('\n');
    };
  });
  Send("/pre/block");
  ASSERT_TRUE(Eventually([&] { return preStarts_ == 1; }));
  auto c = Client();
  ASSERT_TRUE(c);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(c->Write("GET /pre/hello HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto r = NextResponse(*c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
  }
  auto count = [&](const std::string& needle) {
    std::lock_guard lock(logMu);
    std::size_t n = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("127.0.0.1"), 1u) << "only the first refusal is written at once";
  s_->server->FlushRefusalsForTest(std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_EQ(count("503 for 19 more"), 1u);
  EXPECT_EQ(count("127.0.0.1"), 2u);
  ReleaseWaiting();
  s_.reset();  // before the log it writes to goes
}

// Handlers run in place on the thread that serves their lane's connections. One that waits, whether it
// says so first or not, leaves the lane to another thread, and the lane's other connections go on.
TEST_F(LimitsTest, AHandlerThatWaitsLeavesItsLaneToAnotherThread) {
  Start([](ServerOptions& o) {
    o.ioThreads = 1;
    o.workerThreads = 1;
    o.maxWorkerThreads = 4;
  });
  for (const char* path : {"/announce/block", "/block"}) {
    SCOPED_TRACE(path);
    Send(path);
    ASSERT_TRUE(Eventually([&] { return starts_ == static_cast<int>(waiting_.size()); }));
    ExpectOthersServed();
    // Answered while the waiting handlers still wait (not once the gate gave up on them).
    EXPECT_EQ(running_, static_cast<int>(waiting_.size()));
  }
  ReleaseWaiting();
}

// Small answers are written by the handler thread itself, but never into a socket whose peer has not
// taken what was sent before: a client that pipelines requests and reads nothing fills the socket's
// buffers and then its answers wait for the socket, while the only handler thread serves others.
TEST_F(LimitsTest, APeerThatReadsNothingHoldsNoHandlerThread) {
  Start([](ServerOptions& o) {
    o.workerThreads = 1;
    o.maxWorkerThreads = 1;
  });
  auto hog = Client();
  ASSERT_TRUE(hog);
  std::string requests;
  for (int i = 0; i < 4000; ++i) requests += "GET /2k HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_TRUE(hog->Write(requests));
  // Until the answers stop going out: both socket buffers are full.
  int seen = -1;
  int stillFor = 0;
  ASSERT_TRUE(Eventually([&] {
    int now = small_.load();
    stillFor = now == seen ? stillFor + 1 : 0;
    seen = now;
    return stillFor >= 20 && now > 0;
  }));
  ASSERT_LT(small_, 4000) << "the socket buffers took every answer: nothing was tested";
  EXPECT_TRUE(Contains(Curl("--http1.1 " + s_->Url("/hello")), "hello"));
}

}  // namespace
}  // namespace quellis::http
