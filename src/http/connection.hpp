#pragma once
// Inside the http module only: one accepted TLS connection, the request exchanges that run on it,
// and the state the server shares with its connections.
//
// Threads: every connection is served in its own Asio strand on its lane (see lane.hpp); all its TLS
// reads and writes, its protocol state (Beast parser or nghttp2 session) and its exchanges' I/O-side
// fields are touched only there. Handlers run outside the strand (in place on the lane, or on the pool
// for pre-session work) and reach the connection only through an Exchange, whose handler-side fields
// sit behind the exchange's own mutex, and by handing work to the strand.
#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "http/client_key.hpp"
#include "http/lane.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/server.hpp"
#include "http/worker_pool.hpp"
#include "ratelog/ratelog.hpp"

namespace quellis::http::detail {

namespace asio = boost::asio;

using IoExecutor = asio::io_context::executor_type;
using TcpSocket = asio::basic_stream_socket<asio::ip::tcp, IoExecutor>;
using TlsStream = asio::ssl::stream<TcpSocket>;

// The executor under each connection's strand: work dispatched to it runs at once on the calling
// thread, work posted or deferred to it goes to the connection's I/O context. So a thread that
// finished a handler while the connection is idle writes the answer itself (a dispatch) instead of
// handing the write to the lane's leader, and the strand still lets only one thread at a time touch
// the connection. I/O completions arrive on the lane's leader; one that arrives while another thread
// holds the strand runs on that thread when it has finished its turn.
class InlineOrIo {
 public:
  explicit InlineOrIo(const IoExecutor& io) noexcept : io_(io) {}
  asio::execution_context& context() const noexcept { return io_.context(); }
  void on_work_started() const noexcept { io_.on_work_started(); }
  void on_work_finished() const noexcept { io_.on_work_finished(); }
  template <typename Function, typename Allocator>
  void dispatch(Function&& f, const Allocator&) const {
    std::decay_t<Function> run(std::forward<Function>(f));
    run();
  }
  template <typename Function, typename Allocator>
  void post(Function&& f, const Allocator& a) const {
    io_.post(std::forward<Function>(f), a);
  }
  template <typename Function, typename Allocator>
  void defer(Function&& f, const Allocator& a) const {
    io_.defer(std::forward<Function>(f), a);
  }
  const IoExecutor& Io() const noexcept { return io_; }
  friend bool operator==(const InlineOrIo& a, const InlineOrIo& b) noexcept { return a.io_ == b.io_; }
  friend bool operator!=(const InlineOrIo& a, const InlineOrIo& b) noexcept { return a.io_ != b.io_; }

 private:
  IoExecutor io_;
};

using Strand = asio::strand<InlineOrIo>;

class Connection;
class Exchange;

// The time-outs and protocol limits of every connection (see ServerOptions).
struct ConnectionLimits {
  std::chrono::steady_clock::duration handshakeTimeout{};
  std::chrono::steady_clock::duration headerTimeout{};
  std::chrono::steady_clock::duration bodyTimeout{};
  std::chrono::steady_clock::duration idleTimeout{};
  std::size_t maxConnections = 0;
  std::size_t preSessionPerClient = 1;
  // Pre-session request body bytes the process holds at once (see ServerOptions).
  std::size_t preSessionBodyTotal = 8u << 20;
  // Session work's shares (see ServerOptions; 0: none).
  std::size_t sessionTasks = 0;
  std::size_t sessionTasksPerClient = 0;
  std::size_t sessionBodyTotal = 0;
  // One error record per client address and interval for its refused requests.
  std::chrono::steady_clock::duration refusalReportInterval = std::chrono::seconds(10);
  std::uint32_t h2MaxHeaderListSize = 65536;
  std::uint32_t h2ResetBurst = 200;
  std::uint32_t h2ResetRate = 20;
};

// What the server shares with its connections.
struct ServerCore {
  ServerCore(PoolLimits poolLimits, ConnectionLimits connectionLimits, unsigned laneCount)
      : limits(connectionLimits),
        pool(poolLimits),
        watch(poolLimits.stuckAfter),
        refusals_(connectionLimits.refusalReportInterval) {
    for (unsigned i = 0; i < laneCount; ++i) lanes.push_back(std::make_unique<Lane>(pool, watch));
  }

  Handler handler;
  std::function<std::uint64_t(const Request&)> bodyLimit;
  std::function<Admission(Request&)> classify;
  std::function<void(std::string_view)> errorLog;
  const ConnectionLimits limits;
  std::shared_ptr<void> tlsKeepAlive;  // keeps the SSL_CTX alive
  asio::ssl::context* ssl = nullptr;
  WorkerPool pool;
  LaneWatch watch;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  std::atomic<std::size_t> connectionCount{0};
  std::size_t connectionPeak = 0;  // the most open at once since memory was last given back (mu)

  void Log(std::string_view text) const;
  std::uint64_t BodyLimitFor(const Request& request) const;
  // The one decision on a request, once its header is in: its class, the keys of its shares and its
  // body limit (ServerOptions::classify, then bodyLimit).
  void Admit(Exchange& ex) const;
  void Register(const std::shared_ptr<Connection>& c);
  void Unregister(Connection* c);

  // A place for one more pre-session request of `client`; false when its share is in use. Requests
  // with the same non-empty `key` share one place.
  bool TakePreSessionSlot(const ClientKey& client, const std::string& key = {});
  void ReleasePreSessionSlot(const ClientKey& client, const std::string& key = {});
  // A place for one more request of session `session` (may be empty) of `client`; false when the
  // session's or the client's share of session work is in use.
  bool TakeSessionPlace(const ClientKey& client, const std::string& session);
  void ReleaseSessionPlace(const ClientKey& client, const std::string& session);
  // Room for `bytes` more of a request body: `held` of it are charged already, `limit` is its body
  // limit. Pre-session bodies are charged to the process, within the client's part of it; session
  // bodies to their session and their client. Empty when charged, else why not (nothing is charged).
  std::optional<std::string> ChargePreSessionBody(const ClientKey& client, std::size_t held,
                                                  std::size_t bytes, std::uint64_t limit);
  void RefundPreSessionBody(const ClientKey& client, std::size_t bytes);
  std::optional<std::string> ChargeSessionBody(const ClientKey& client, const std::string& session,
                                               std::size_t bytes, std::uint64_t limit);
  void RefundSessionBody(const ClientKey& client, const std::string& session, std::size_t bytes);
  // Reports `what` ("pre-session requests") of `client` refused with 503 for `reason`: the first
  // refusal of an address is written at once, later ones within the interval only as a count
  // (FlushRefusals).
  void ReportRefusal(const ClientKey& client, std::string_view what, std::string_view reason,
                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Writes the counts of the addresses whose interval ended; called every so often.
  void FlushRefusals(std::chrono::steady_clock::time_point now);

 private:
  struct SharedPlace {
    ClientKey client;
    std::string key;
    friend bool operator==(const SharedPlace&, const SharedPlace&) = default;
  };
  struct SharedPlaceHash {
    std::size_t operator()(const SharedPlace& p) const noexcept {
      return ClientKeyHash{}(p.client) ^ (std::hash<std::string>{}(p.key) << 1);
    }
  };
  // What one client, or one session, holds now.
  struct Held {
    std::size_t places = 0;
    std::size_t bodyBytes = 0;
    bool Empty() const noexcept { return places == 0 && bodyBytes == 0; }
  };
  std::mutex clientsMu_;
  std::unordered_map<ClientKey, Held, ClientKeyHash> preSessionByClient_;
  std::unordered_map<SharedPlace, std::size_t, SharedPlaceHash> sharedPlaces_;  // requests in each
  std::size_t preSessionBodyBytes_ = 0;
  std::unordered_map<ClientKey, Held, ClientKeyHash> sessionByClient_;
  std::unordered_map<std::string, Held> sessionBySession_;
  ratelog::CountedRecords refusals_;
};

// Streamed pieces in order. A vector with a read position: unlike std::deque it allocates nothing
// until used, and most answers are never streamed.
class PieceQueue {
 public:
  bool empty() const noexcept { return head_ == items_.size(); }
  std::size_t size() const noexcept { return items_.size() - head_; }
  std::string& front() noexcept { return items_[head_]; }
  const std::string& front() const noexcept { return items_[head_]; }
  void push_back(std::string piece) { items_.push_back(std::move(piece)); }
  void pop_front() {
    if (++head_ == items_.size()) clear();
  }
  void clear() noexcept {
    items_.clear();
    head_ = 0;
  }
  std::vector<std::string>::iterator begin() noexcept {
    return items_.begin() + static_cast<std::ptrdiff_t>(head_);
  }
  std::vector<std::string>::iterator end() noexcept { return items_.end(); }

 private:
  std::vector<std::string> items_;
  std::size_t head_ = 0;
};

// Read buffers start small, since most connections wait idle for small requests, and grow for a peer
// that fills them (a body on its way).
inline constexpr std::size_t kSmallRead = 2 * 1024;
inline constexpr std::size_t kLargeRead = 16 * 1024;

// A read buffer of kSmallRead bytes that grows to kLargeRead after a read filled it and goes back
// after a small read.
class ReadArea {
 public:
  // The buffer for the next read (the last read's bytes are no longer needed).
  asio::mutable_buffer Prepare() {
    if (size_ != want_) {
      data_.reset(new std::uint8_t[want_]);
      size_ = want_;
    }
    return asio::buffer(data_.get(), size_);
  }
  // The read put `n` bytes into it.
  void Filled(std::size_t n) noexcept {
    want_ = n == size_ ? kLargeRead : (n <= kSmallRead ? kSmallRead : want_);
  }
  std::span<std::uint8_t> Data(std::size_t n) noexcept { return {data_.get(), n}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t want_ = kSmallRead;
};

// Bytes a streamed answer may hold unsent before Flush() waits.
inline constexpr std::size_t kStreamHighWater = 256 * 1024;

// One request and its answer. The I/O side (strand) owns the fields marked so; the handler side owns
// request and response while the handler runs; the rest is guarded by mu_.
class Exchange final : public ResponseSink, public std::enable_shared_from_this<Exchange> {
 public:
  explicit Exchange(std::shared_ptr<Connection> connection);
  ~Exchange();

  Request request;
  Response response;
  std::shared_ptr<Connection> conn;

  // Strand side.
  std::uint64_t bodyLimit = 0;
  bool dispatched = false;    // handed to a worker (the request is the handler's now)
  bool preSession = false;    // runs as WorkClass::PreSession
  std::string preSessionKey;  // its shared place, if any (Admission::sharedKey)
  std::string sessionKey;     // session work: its session's share, if any (Admission::session)
  // Every request holds a place in its share (its client's pre-session share, or its session's
  // and its client's share of session work) from its header on, and its body's bytes are charged
  // as they come (see Connection::AdmitRequest); both are given back by Connection::EndAdmission, on
  // the strand until the request is dispatched, by the handler's task after that.
  bool slotHeld = false;
  bool shareRefused = false;                       // a share or a body budget was spent: answered 503
  std::chrono::steady_clock::time_point headerAt;  // its header was whole (the body's time runs from here)
  std::size_t bodyCharged = 0;
  bool headerTooLarge = false;  // HTTP/2: fields beyond the header list limit were dropped
  bool refused = false;         // HTTP/2: the connection's header budget was spent; refused unanswered
  bool headRequest = false;
  std::int32_t streamId = 0;  // HTTP/2
  bool requestEnded = false;  // HTTP/2: the peer ended its side of the stream
  bool answerSubmitted = false;
  bool finishSeen = false;   // the handler's end was taken over by the I/O side
  bool streamed = false;     // the answer went out through Flush()
  bool discardBody = false;  // HEAD, 1xx, 204, 304: pieces are dropped
  std::string path;          // HTTP/2: ":path" until the header block is complete
  std::string cookie;        // HTTP/2: "cookie" fields, joined
  std::size_t headerBytes = 0;
  std::size_t bodyOffset = 0;  // bytes of a buffered body already framed
  PieceQueue pieces;           // streamed pieces taken over from the handler
  std::size_t pieceOffset = 0;

  // What the handler has produced, as seen from the strand.
  struct Progress {
    bool committed = false;  // a streamed answer: head status and headers are ready
    bool finished = false;   // the handler returned
    bool failed = false;     // the handler threw
  };
  // Moves the streamed pieces queued by the handler to `pieces` and reports the state.
  Progress Take();
  // The handler may queue `bytes` more now that they went out.
  void Release(std::size_t bytes);
  // The peer or the stream has gone: wakes a waiting handler and drops queued pieces.
  void MarkGone();
  // Allows the next handler-side event to post a wake-up again.
  void ClearWake();
  // Whether the peer or the stream has gone (a handler not yet started need not run).
  bool Gone() override;
  int HeadStatus() const noexcept { return headStatus_; }
  const Headers& HeadHeaders() const noexcept { return headHeaders_; }

  // Handler side.
  bool FlushResponse(Response& response) override;
  void Finish(bool failed);

 private:
  void PostWakeLocked(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable cv_;
  PieceQueue queued_;
  std::size_t queuedBytes_ = 0;
  bool committed_ = false;
  bool finished_ = false;
  bool failed_ = false;
  bool gone_ = false;
  bool wakePosted_ = false;
  int headStatus_ = 200;
  Headers headHeaders_;
};

// The codec of the protocol spoken on a connection once ALPN chose it. Called on the strand only.
class Codec {
 public:
  virtual ~Codec() = default;
  virtual void Begin() = 0;
  virtual asio::mutable_buffer ReadBuffer() = 0;
  virtual bool WantRead() const = 0;
  virtual void OnData(std::size_t bytes) = 0;
  // The peer closed its sending side.
  virtual void OnEof() = 0;
  // Appends what should be written next; called only when no write is in flight.
  virtual void Produce(std::string& out) = 0;
  // The last batch reached the socket (or PostResume() asked to go on).
  virtual void OnWritten() = 0;
  // The handler of `ex` produced something or returned; the connection flushes after a batch of
  // these.
  virtual void OnExchange(const std::shared_ptr<Exchange>& ex) = 0;
  // The connection's deadline passed (see Connection::SetDeadline): end it.
  virtual void OnTimeout() = 0;
  // The server stops: finish what runs, take nothing new.
  virtual void OnShutdown() = 0;
  // The connection is closed: every exchange is gone.
  virtual void OnClosed() = 0;
};

std::unique_ptr<Codec> MakeHttp1(Connection& c);
std::unique_ptr<Codec> MakeHttp2(Connection& c);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The socket belongs to the lane's I/O context.
  Connection(ServerCore& core, Lane& lane, TcpSocket socket, std::string peer, ClientKey client);
  ~Connection();

  // Thread-safe entry points.
  void Start();
  void Shutdown();
  void Abort();
  void PostExchange(std::shared_ptr<Exchange> ex);

  // Strand only.
  ServerCore& Core() noexcept { return core_; }
  const ClientKey& Client() const noexcept { return client_; }
  // A request whose header is in is admitted (ServerCore::Admit) and takes a place in its share;
  // false (reported, and `ex.shareRefused` set) when none is left: the request is answered 503
  // without a handler, before its body is read.
  bool AdmitRequest(Exchange& ex);
  // Charges `bytes` more of a request's body; false (reported, and `ex.shareRefused` set) when its
  // budget is spent.
  bool ChargeBody(Exchange& ex, std::size_t bytes);
  // Gives back what a request holds; any thread that owns `ex`.
  void EndAdmission(Exchange& ex);
  const std::string& Peer() const noexcept { return peer_; }
  std::string& Out() noexcept { return out_; }
  // A large answer body, written after everything in Out() without being copied there. At most one
  // per write: the codec gives it last in its Produce().
  void OutBody(std::string body) { outBody_ = std::move(body); }
  // Writes what the codec produces (when no write is in flight: output produced meanwhile joins the
  // next write).
  void Flush();
  // Calls the codec's OnWritten() from the strand later, then flushes and reads.
  void PostResume();
  void Read();
  // Close once everything queued is written (the caller then calls Flush()).
  void CloseAfterWrites() noexcept { closeAfterWrites_ = true; }
  void CloseNow();
  // Runs the request's handler: in place on the lane after the completions ready now, or on the pool
  // for pre-session work.
  void Dispatch(const std::shared_ptr<Exchange>& ex);
  // The connection times out `after` from now unless the deadline is moved or cleared before;
  // a zero or negative `after` means no deadline. Once timed out, the deadline is the server's.
  void SetDeadline(std::chrono::steady_clock::duration after) noexcept {
    if (timedOut_) return;
    deadline_.store(
        after > after.zero() ? (std::chrono::steady_clock::now() + after).time_since_epoch().count() : 0,
        std::memory_order_relaxed);
  }
  void ClearDeadline() noexcept {
    if (!timedOut_) deadline_.store(0, std::memory_order_relaxed);
  }

  // Any thread: whether the deadline has passed at `now`; then CheckDeadline() on the strand acts.
  bool DeadlinePassed(std::chrono::steady_clock::time_point now) const noexcept {
    std::int64_t d = deadline_.load(std::memory_order_relaxed);
    return d != 0 && d <= now.time_since_epoch().count();
  }
  void PostCheckDeadline();

 private:
  enum class State { Handshake, Open, Closing, ShuttingTls, Draining, Closed };

  void OnHandshake(const boost::system::error_code& ec);
  void CheckDeadline();
  void DrainExchanges();
  void OnRead(const boost::system::error_code& ec, std::size_t bytes);
  void OnWrite(const boost::system::error_code& ec);
  // Writes Out() and OutBody() now when that cannot block; false when they are left for StartWrite().
  bool WriteAtOnce();
  void StartWrite();
  void BeginClose();
  void ShutdownTls();
  void Drain();

  ServerCore& core_;
  Lane& lane_;
  Strand strand_;
  TlsStream stream_;
  std::string peer_;
  ClientKey client_;
  std::unique_ptr<Codec> proto_;
  State state_ = State::Handshake;
  bool reading_ = false;
  bool writing_ = false;
  bool closeAfterWrites_ = false;
  std::string out_;
  std::string outBody_;
  std::string writeBuf_;
  std::string writeBody_;
  std::size_t writeAtOnceLimit_ = 0;  // set from the socket's send buffer once the handshake is done
  asio::steady_timer lingerTimer_;
  std::unique_ptr<char[]> drainBuf_;  // only while a closing connection reads what the peer still sends
  // Exchanges whose handler produced something, handed over from the workers in batches.
  std::mutex doneMu_;
  std::vector<std::shared_ptr<Exchange>> done_;
  std::vector<std::shared_ptr<Exchange>> draining_;
  bool drainPosted_ = false;
  // steady_clock ticks; 0: none. Written on the strand, read by the server's deadline sweep.
  std::atomic<std::int64_t> deadline_{0};
  bool timedOut_ = false;
};

// The answer body of the server's own error answers ("400 Bad Request").
std::string StatusLineText(int status);
// A cached "Date" value for the current second.
const std::string& HttpDate();
// Whether a status forbids a body (1xx, 204, 304).
bool StatusHasNoBody(int status) noexcept;
// A header name the HTTP/1.1 and HTTP/2 writers set themselves or must not send.
bool IsConnectionHeader(std::string_view name) noexcept;
// Whether a name is a valid header field name (an HTTP token).
bool IsToken(std::string_view name) noexcept;
// The status a response goes out with (500 for codes outside 100..999).
int EffectiveStatus(int status) noexcept;

// The header fields a handler set, as both writers send them: invalid names and the fields the
// writers set themselves are left out, and so is "te" on HTTP/2; `emit` gets each field that goes
// out. What was seen decides the writer's own "Date", "Content-Type" and "Content-Length".
struct SeenFields {
  bool date = false;
  bool type = false;
  std::optional<std::string_view> headLength;  // a HEAD answer's own Content-Length, when kept
};
template <class Emit>
SeenFields FilterResponseFields(const Headers& headers, bool keepHeadLength, bool http2, Emit&& emit) {
  SeenFields seen;
  for (const auto& f : headers) {
    if (!IsToken(f.name) || (http2 && EqualsIgnoreCase(f.name, "te"))) continue;
    if (IsConnectionHeader(f.name)) {
      if (keepHeadLength && EqualsIgnoreCase(f.name, "content-length")) seen.headLength = f.value;
      continue;
    }
    if (EqualsIgnoreCase(f.name, "date")) {
      seen.date = true;
    } else if (EqualsIgnoreCase(f.name, "content-type")) {
      seen.type = true;
    }
    emit(f.name, f.value);
  }
  return seen;
}

}  // namespace quellis::http::detail
