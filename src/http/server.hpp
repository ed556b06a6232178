#pragma once
// The HTTPS server: one TLS listener that speaks HTTP/2 or HTTP/1.1 on each connection, as ALPN
// chose. Connections are spread over a few I/O lanes, each served by one thread at a time. A request's
// handler runs in place on that thread, so an answer that needs no wait costs no thread hand-off; a
// handler may still block (on a directory round trip, say): before it waits (blocking::WillBlock), or
// once it has run for a while, another thread takes the lane over, so other connections never wait
// behind it.
//
// Usage:
//   auto tls = http::TlsContext::Create(chainPem, keyPem);  // error: bad chain, bad key, mismatch
//   http::ServerOptions opts;
//   opts.bodyLimit = [](const http::Request& r) -> std::uint64_t {
//     return r.Method() == "POST" ? 15u << 20 : http::kDefaultBodyLimit;
//   };
//   http::Server server(*tls, [](http::Request& req, http::Response& res) {
//     res.Header().Set("Content-Type", "application/json");
//     res.Write("{}\n");
//   }, opts);
//   auto fd = http::TakeListenFd();
//   auto ok = fd ? server.ListenFd(*fd) : server.Listen(":8443");
//   if (ok) ok = server.Start();
//   auto end = server.Wait();  // returns after Stop(), or with the error that ended serving
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/tls.hpp"

namespace quellis::http {

// Runs on a server thread (see above); the response goes out when it returns (or earlier, streamed, through
// Response::Flush). Exceptions are caught: the connection (HTTP/1.1) or the stream (HTTP/2) is then
// reset without an answer.
using Handler = std::function<void(Request&, Response&)>;

// The largest body read when ServerOptions::bodyLimit is not given.
inline constexpr std::uint64_t kDefaultBodyLimit = 16u << 20;

// How a request's handler is scheduled. Pre-session work (a login, an OAuth round trip: anything a
// client without a session can cause) runs on a bounded share of the handler threads, so that it
// cannot hold every thread while requests of existing sessions wait.
enum class WorkClass { Session, PreSession };

// What the server decides about a request once, when its header has arrived (ServerOptions::classify).
struct Admission {
  Admission() = default;
  Admission(WorkClass w) : work(w) {}  // NOLINT: a class alone is an admission without keys
  WorkClass work = WorkClass::Session;
  // Session work: the session it carries, for the session's share (empty: counted by its client only).
  std::string session;
  // Pre-session work: requests of one client that give the same non-empty key wait on one shared
  // piece of work (the first validation of one bearer token): they hold one place of the client's
  // share together, up to kSharedPlaceRequests of them, and run on no more threads than the share.
  std::string sharedKey;
};

// Requests that one shared pre-session place admits (Admission::sharedKey); one beyond it takes a
// place of its own.
inline constexpr std::size_t kSharedPlaceRequests = 64;

// Pre-session bodies up to this size may use the reserve of ServerOptions::preSessionBodyTotal that
// larger ones leave free.
inline constexpr std::size_t kSmallBody = 4096;

struct ServerOptions {
  // I/O lanes; 0: one per hardware thread.
  unsigned ioThreads = 0;
  // Threads kept running beyond one per lane, for the handlers that wait (and the threads that take
  // their lanes over); 0: four per hardware thread, at least 16 (handlers block on round trips).
  unsigned workerThreads = 0;
  // The most threads beyond one per lane: when every thread is busy the pool adds threads up to this
  // count, and those beyond workerThreads end after half a minute without work. 0: eight times
  // workerThreads.
  unsigned maxWorkerThreads = 0;
  // Pre-session handlers running at once (never more than maxWorkerThreads); the others wait in a
  // queue of their own. 0: a quarter of maxWorkerThreads.
  unsigned preSessionWorkers = 0;
  // Pre-session requests of one client address (an IPv6 client: its /64 network) admitted at once,
  // and the most of its pre-session handlers running at once (those beyond wait in the queue without
  // a thread); one request beyond it is answered 503 at once (and reported to errorLog), so that one
  // client cannot take the pre-session threads that other clients' logins need. 0: an eighth of
  // preSessionWorkers, at least 1.
  unsigned preSessionPerClient = 0;
  // Pre-session request bodies the process holds at once, in bytes, from their first byte until
  // their handler returned. A body that would go beyond it is not read further and its request is
  // answered 503. One client address holds at most a 256th of it (at least its request's body
  // limit), and a body past kSmallBody bytes leaves an eighth of it to small bodies (a login is a few
  // hundred bytes); the client's part also bounds what the streams of each of its HTTP/2
  // connections receive together.
  std::size_t preSessionBodyTotal = 8u << 20;
  // Session work (requests that carry a live session) admitted at once, from its header until its
  // handler returns: per session and per client address; one beyond is answered 503 at once.
  // 0: no bound.
  unsigned sessionTasks = 32;
  unsigned sessionTasksPerClient = 128;
  // The request body bytes one session's requests hold at once, and so those of one client address's
  // sessions together (at least the request's own body limit); a body that would go beyond is not
  // read further and its request is answered 503. 0: no bound.
  std::size_t sessionBodyTotal = 64u << 20;
  // A client's refused requests are reported to errorLog once per interval: the first at once, the
  // others as a count.
  std::chrono::milliseconds refusalReportInterval{std::chrono::seconds(10)};
  // Decides, on the I/O thread once a request's header is in (keep it quick), what the request is:
  // session work carrying its session (which it may attach to the request, Request::SetAdmitted),
  // or pre-session work. Called once per request, before bodyLimit. Unset: every request is session
  // work without a session key.
  std::function<Admission(Request&)> classify;

  // Time-outs (zero or less: none). A TLS handshake must end within handshakeTimeout; a request
  // header must be whole within headerTimeout of its first byte; a request body must be whole
  // within bodyTimeout of its header; an HTTP/1.1 connection between requests, and an HTTP/2 one
  // without streams, is closed after idleTimeout (HTTP/2: GOAWAY first). The handler's time is not
  // limited.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  // Open connections at most (handshakes included); one accepted beyond it is closed at once.
  // 0: half of the process's descriptor limit (RLIMIT_NOFILE).
  std::size_t maxConnections = 0;
  // HTTP/2: the header list size advertised (SETTINGS_MAX_HEADER_LIST_SIZE, name and value lengths
  // plus 32 per field) and enforced: a larger request header gets 431 on its stream. The open
  // streams of one connection may hold 16 such lists together; a stream beyond that is refused
  // (RST_STREAM REFUSED_STREAM, which a client may retry).
  std::uint32_t h2MaxHeaderListSize = 65536;
  // HTTP/2: stream resets a client may cause, as a token bucket: h2ResetBurst at once, refilled by
  // h2ResetRate per second; beyond it the connection ends with GOAWAY.
  std::uint32_t h2ResetBurst = 200;
  std::uint32_t h2ResetRate = 20;

  // The largest body to read for a request, asked on the I/O thread once its header is in (keep it
  // quick). A body beyond it is not read: the handler runs at once and Request::Body() gives the
  // error kBodyTooLargeMessage; after the answer the server closes the connection (HTTP/1.1) or
  // resets the stream (HTTP/2). An "Expect: 100-continue" request whose declared length is beyond
  // the limit gets no "100 Continue". Unset: kDefaultBodyLimit for every request.
  std::function<std::uint64_t(const Request&)> bodyLimit;
  // Where the server reports what it cannot answer to anyone (a failed accept, a handler that
  // threw). Unset: standard error.
  std::function<void(std::string_view)> errorLog;
};

class Server {
 public:
  Server(const TlsContext& tls, Handler handler, ServerOptions options = {});
  // Stops (without grace) when still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on "host:port" or ":port" (every address, IPv6 and IPv4); a host
  // name is resolved and its first IPv4 address preferred. Port 0 picks a free port.
  std::expected<void, Error> Listen(std::string_view address);
  // Serves on an already listening TCP socket (one handed over by the init system); the server
  // owns it from now on.
  std::expected<void, Error> ListenFd(int fd);
  // The port listened on (0 before Listen).
  std::uint16_t Port() const noexcept;

  // Starts the threads and accepting. Call once, after Listen or ListenFd.
  std::expected<void, Error> Start();
  // Blocks until serving ends: after Stop() (success), or when the listener failed (its error; the
  // open connections go on until Stop()).
  std::expected<void, Error> Wait();
  // Stops accepting, lets the running requests finish for up to `grace` (HTTP/1.1 connections close
  // after their answer, HTTP/2 ones get GOAWAY), then closes what is left, waits for the running
  // handlers and joins every thread. Idempotent.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // Open connections (TLS handshakes in progress included).
  std::size_t ConnectionCount() const noexcept;
  // Threads alive now beyond one per lane.
  std::size_t WorkerThreadCount() const;
  // Tests: writes the counts of refused requests whose interval ended by `now`, as the periodic sweep
  // does with the time it runs at.
  void FlushRefusalsForTest(std::chrono::steady_clock::time_point now);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The one listening TCP socket handed over by the init system (systemd socket activation: LISTEN_PID
// equal to our pid, LISTEN_FDS from descriptor 3), or nullopt when none, more than one, or a
// descriptor that is not a listening TCP socket was handed over. LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES are removed from the environment.
std::optional<int> TakeListenFd();

}  // namespace quellis::http
