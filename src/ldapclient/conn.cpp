#include "ldapclient/conn.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <utility>

#include "ldapclient/conn_impl.hpp"
#include "ldapclient/descriptions.hpp"

namespace quellis::ldapclient {

namespace {

using Clock = std::chrono::steady_clock;

// A requester that waits for the next part of an answer looks for it this long before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(20);
// A requester whose response is next in line waits this long on the processor before it sleeps again,
// offering the processor to anyone who needs it every few microseconds.
constexpr auto kNextSpin = std::chrono::microseconds(300);
constexpr auto kYieldEvery = std::chrono::microseconds(10);
// A thread tries this long to take the reading role from another that is moving messages before it
// sleeps on the lock.
constexpr auto kRoleSpin = std::chrono::microseconds(20);
// The reader spins this long for a requester to take its previous response before it sleeps.
constexpr auto kReaderSpin = std::chrono::microseconds(50);
// Bytes read from TLS in one round before the reader hands messages over.
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kReadRound = 64 * 1024;
// Largest message accepted from the server.
constexpr uint64_t kMaxMessage = uint64_t{1} << 31;

// Set on the reader thread to the connection it reads for, so that Close knows not to join itself.
thread_local const void* tReaderOf = nullptr;
// The waker a leading requester polls with; a thread never needs to wake itself.
thread_local internal::Waker* tLeadWaker = nullptr;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until `done()` holds or `limit` has passed, offering the processor to others every `yieldEvery`
// when that is given; returns done().
template <typename Done>
bool SpinUntil(Done&& done, std::chrono::nanoseconds limit,
               std::chrono::nanoseconds yieldEvery = std::chrono::nanoseconds::max()) {
  auto start = Clock::now();
  auto yieldedAt = start;
  for (int i = 1; !done(); ++i) {
    CpuRelax();
    if (i % 64 != 0) continue;
    auto now = Clock::now();
    if (now - start >= limit) return done();
    if (now - yieldedAt >= yieldEvery) {
      std::this_thread::yield();
      yieldedAt = now;
    }
  }
  return true;
}

std::string Errno(int err) { return std::strerror(err); }

// The text of the OpenSSL error after a failed call, for the plain errors of a failing connection.
std::string SSLErrorText(int sslError, int savedErrno) {
  unsigned long e = ERR_peek_last_error();
  if (sslError == SSL_ERROR_ZERO_RETURN) return "EOF";
  if (sslError == SSL_ERROR_SYSCALL && e == 0) return savedErrno ? Errno(savedErrno) : "EOF";
  if (e != 0 && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return "EOF";
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    return std::string("tls: ") + (reason ? reason : "error " + std::to_string(e));
  }
  return "tls: error " + std::to_string(sslError);
}

int PollFor(pollfd* fds, nfds_t n, int timeoutMs) {
  for (;;) {
    int r = ::poll(fds, n, timeoutMs);
    if (r >= 0 || errno != EINTR) return r;
  }
}

int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
}

bool IsIPAddress(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Writes `text` to stdout as one block, so that concurrent dumps do not interleave.
void WriteStdout(const std::string& text) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void LogDiagnostic(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = prefix;
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// --- PacketResponse and the request exchange -------------------------------------------------------

std::expected<ber::Packet, Error> PacketResponse::ReadPacket() {
  if (Err) return std::unexpected(*Err);
  if (!Packet) return std::unexpected(NewError(ErrorNetwork, "ldap: could not retrieve response"));
  ber::Packet p = std::move(*Packet);
  Packet.reset();
  return p;
}

std::expected<ber::Packet, Error> Conn::Exchange(ber::Packet op, const ControlList* controls) {
  ber::Packet envelope = ber::Packet::Sequence("LDAP Request");
  envelope.Append(ber::Packet::Integer(nextMessageID(), "MessageID"));
  envelope.Append(std::move(op));
  if (controls) envelope.Append(encodeControls(*controls));

  auto sent = sendMessage(std::move(envelope));
  if (!sent) return std::unexpected(sent.error());
  struct Release {
    Conn* conn;
    const std::shared_ptr<MessageContext>& ctx;
    ~Release() { conn->finishMessage(ctx); }
  } release{this, *sent};

  std::optional<PacketResponse> response = (*sent)->Receive();
  if (!response) return std::unexpected(NewError(ErrorNetwork, "ldap: response channel closed"));
  return response->ReadPacket();
}

namespace internal {

// --- Waker -----------------------------------------------------------------------------------------

Waker::Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}

void Waker::Signal() {
  uint64_t one = 1;
  // EAGAIN only when the counter is saturated, which still leaves it readable.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void Waker::Drain() {
  uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(fd_, &v, sizeof v);
}

// --- RequestContext --------------------------------------------------------------------------------

void RequestContext::WakeReaderLocked(std::unique_lock<std::mutex>& lk) {
  bool wake = readerWaiting_;
  readerWaiting_ = false;
  lk.unlock();
  if (wake) readerWake_->Signal();
}

void RequestContext::SignalLeaderLocked() {
  // Under mu_: the waker belongs to the leading thread and goes away with it once it unregisters.
  if (pollWaker_ && pollWaker_ != tLeadWaker) pollWaker_->Signal();
}

std::optional<PacketResponse> RequestContext::Receive() {
  if (!ready_.load(std::memory_order_acquire)) {
    if (auto conn = conn_.lock()) {
      conn->Await(*this);
    } else {
      AwaitReady();
    }
  }
  std::unique_lock lk(mu_);
  if (!parked_.empty()) {
    ++taken_;
    PacketResponse r = std::move(parked_.front());
    parked_.pop_front();
    ready_.store(!parked_.empty() || last_.has_value() || closed_, std::memory_order_relaxed);
    blocked_.store(false, std::memory_order_release);
    WakeReaderLocked(lk);
    return r;
  }
  if (last_) {
    PacketResponse r;
    r.Err = std::move(*last_);
    last_.reset();
    return r;
  }
  return std::nullopt;
}

RequestContext::OfferResult RequestContext::Offer(PacketResponse& response) {
  std::unique_lock lk(mu_);
  if (released_ || closed_) return OfferResult::Dropped;
  if (parked_.size() >= kParkedResponses) return OfferResult::Busy;
  parked_.push_back(std::move(response));
  if (parked_.size() >= kParkedResponses) blocked_.store(true, std::memory_order_relaxed);
  ready_.store(true, std::memory_order_release);
  bool notify = receivers_ > 0;
  SignalLeaderLocked();
  lk.unlock();
  if (notify) cv_.notify_all();
  return OfferResult::Placed;
}

void RequestContext::AwaitReady() {
  auto ready = [this] { return ready_.load(std::memory_order_acquire); };
  // The rest of a multi-part answer (a search's next entry) often follows at once: look for it for a
  // moment before sleeping.
  if (taken_ > 0 && SpinUntil(ready, kSpin)) return;
  for (;;) {
    if (ready()) return;
    if (soon_.load(std::memory_order_acquire) == Soon::Expected) {
      // This response is next in line: stay on the processor, so that it costs no wake-up when it comes.
      soon_.store(Soon::Used, std::memory_order_relaxed);
      SpinUntil(ready, kNextSpin, kYieldEvery);
      continue;
    }
    std::unique_lock lk(mu_);
    if (parked_.empty() && !last_ && !closed_ && soon_.load(std::memory_order_relaxed) != Soon::Expected) {
      ++receivers_;
      cv_.wait(lk, [&] {
        return !parked_.empty() || last_ || closed_ ||
               soon_.load(std::memory_order_relaxed) == Soon::Expected;
      });
      --receivers_;
    }
  }
}

void RequestContext::ExpectSoon() {
  std::unique_lock lk(mu_);
  if (soon_.load(std::memory_order_relaxed) != Soon::No || closed_ || released_) return;
  soon_.store(Soon::Expected, std::memory_order_release);
  bool notify = receivers_ > 0;
  lk.unlock();
  if (notify) cv_.notify_all();
}

bool RequestContext::SetPollWaker(Waker* waker) {
  std::lock_guard lk(mu_);
  if (waker && ready_.load(std::memory_order_relaxed)) return false;
  pollWaker_ = waker;
  return true;
}

bool RequestContext::SpinUntilTaken(std::chrono::nanoseconds limit) const {
  return SpinUntil([this] { return !blocked_.load(std::memory_order_acquire); }, limit);
}

bool RequestContext::ArmReaderWake() {
  std::lock_guard lk(mu_);
  if (parked_.size() < kParkedResponses || released_ || closed_) return false;
  readerWaiting_ = true;
  return true;
}

void RequestContext::Release() {
  std::unique_lock lk(mu_);
  released_ = true;
  parked_.clear();
  last_.reset();
  blocked_.store(false, std::memory_order_release);
  WakeReaderLocked(lk);
}

void RequestContext::Terminate(std::optional<Error> last) {
  std::unique_lock lk(mu_);
  if (closed_) return;
  closed_ = true;
  if (last && !released_) last_ = std::move(last);
  ready_.store(true, std::memory_order_release);
  blocked_.store(false, std::memory_order_release);
  bool notify = receivers_ > 0;
  SignalLeaderLocked();
  WakeReaderLocked(lk);
  if (notify) cv_.notify_all();
}

// --- TLSConn ---------------------------------------------------------------------------------------

struct TLSConn::ReadOutcome {
  bool got = false;        // bytes were added to the buffer
  bool drained = false;    // TLS has nothing more until the socket brings more
  bool wantWrite = false;  // TLS must write before it can read on
  std::optional<std::string> error;
};

TLSConn::TLSConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

TLSConn::~TLSConn() {
  Close();
  {
    std::lock_guard jl(joinMutex_);
    if (reader_.joinable()) reader_.join();
  }
  SSL_free(ssl_);
}

void TLSConn::Start() {
  self_ = std::static_pointer_cast<TLSConn>(shared_from_this());
  reader_ = std::thread([this] { ReaderMain(); });
}

int64_t TLSConn::nextMessageID() {
  std::lock_guard lk(tableMutex_);
  if (ended_) return 0;
  return nextID_++;
}

std::expected<std::shared_ptr<MessageContext>, Error> TLSConn::sendMessage(ber::Packet packet) {
  if (IsClosing()) return std::unexpected(NewError(ErrorNetwork, "ldap: connection closed"));
  int64_t id = packet.children.empty() ? 0 : packet.children[0].Int();
  std::string bytes = packet.Encode();
  auto ctx = std::make_shared<RequestContext>(id, readerWake_, self_);
  std::shared_ptr<RequestContext> replaced;
  {
    std::lock_guard lk(tableMutex_);
    if (IsClosing() || ended_) return std::unexpected(NewError(ErrorNetwork, "ldap: connection closed"));
    auto& entry = table_[id];
    replaced = std::move(entry);
    entry = ctx;
  }
  // Only a caller that reuses an ID gets here; the request it displaces would otherwise wait for ever.
  if (replaced) replaced->Terminate(std::nullopt);

  Post(std::move(bytes), ctx);
  return ctx;
}

void TLSConn::Post(std::string bytes, const std::shared_ptr<RequestContext>& ctx) {
  {
    std::lock_guard q(queueMutex_);
    if (queued_.empty()) {
      queued_ = std::move(bytes);
    } else {
      queued_ += bytes;
    }
    queuedRequests_.push_back(ctx);
    if (writing_) return;  // the thread that writes takes this message with the next batch
    writing_ = true;
  }
  std::string batch;
  std::vector<std::shared_ptr<RequestContext>> requests;
  for (;;) {
    std::unique_lock wl(writeMutex_);
    // Taken under the write lock, so that Close finds every message not yet written in the queue.
    if (!TakeQueue(batch, requests)) return;
    std::optional<std::string> err = WriteLocked(batch);
    wl.unlock();
    // A write cut short by Close is not reported here: Close ends the requests like every other open one.
    if (err && !IsClosing()) {
      for (const auto& rc : requests) {
        {
          std::lock_guard lk(tableMutex_);
          auto it = table_.find(rc->id());
          if (it != table_.end() && it->second == rc) table_.erase(it);
        }
        rc->Terminate(PlainError("unable to send request: " + *err));
      }
    }
    requests.clear();
  }
}

bool TLSConn::TakeQueue(std::string& batch, std::vector<std::shared_ptr<RequestContext>>& requests) {
  std::lock_guard q(queueMutex_);
  if (queued_.empty()) {
    writing_ = false;
    return false;
  }
  batch.swap(queued_);
  queued_.clear();
  requests.swap(queuedRequests_);
  queuedRequests_.clear();
  return true;
}

void TLSConn::finishMessage(const std::shared_ptr<MessageContext>& ctx) {
  auto rc = std::dynamic_pointer_cast<RequestContext>(ctx);
  if (!rc) return;
  rc->Release();
  if (IsClosing()) return;
  {
    std::lock_guard lk(tableMutex_);
    auto it = table_.find(rc->id());
    if (it == table_.end() || it->second != rc) return;
    table_.erase(it);
  }
  rc->Terminate(std::nullopt);
}

std::optional<std::string> TLSConn::WriteLocked(const std::string& bytes) {
  for (;;) {
    if (socketClosed_) return "use of closed network connection";
    int sslError;
    {
      std::lock_guard lk(sslMutex_);
      ERR_clear_error();
      int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n > 0) return std::nullopt;
      int savedErrno = errno;
      sslError = SSL_get_error(ssl_, n);
      if (sslError != SSL_ERROR_WANT_WRITE && sslError != SSL_ERROR_WANT_READ) {
        if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_SSL) sslFatal_ = true;
        return SSLErrorText(sslError, savedErrno);
      }
    }
    // Wait for room outside the TLS lock. A write never needs to read once renegotiation is off; if TLS
    // still asks for it, the reader consumes the data, so only look again shortly.
    pollfd fds[2] = {{fd_, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0},
                     {closeWake_.fd(), POLLIN, 0}};
    PollFor(fds, 2, sslError == SSL_ERROR_WANT_WRITE ? -1 : 10);
    if (IsClosing()) return "use of closed network connection";
  }
}

TLSConn::ReadOutcome TLSConn::ReadAvailable() {
  ReadOutcome out;
  size_t readThisRound = 0;
  std::lock_guard lk(sslMutex_);
  while (readThisRound < kReadRound) {
    if (buf_.size() - bufEnd_ < kReadChunk) {
      if (bufStart_ > 0) {
        buf_.erase(0, bufStart_);
        bufEnd_ -= bufStart_;
        bufStart_ = 0;
      }
      if (buf_.size() - bufEnd_ < kReadChunk) buf_.resize(std::max(buf_.size() * 2, bufEnd_ + kReadChunk));
    }
    ERR_clear_error();
    int n = SSL_read(ssl_, buf_.data() + bufEnd_, static_cast<int>(buf_.size() - bufEnd_));
    if (n > 0) {
      bufEnd_ += static_cast<size_t>(n);
      readThisRound += static_cast<size_t>(n);
      out.got = true;
      // With nothing buffered inside TLS, poll() on the socket tells whether more has come: asking TLS
      // again would cost a read that usually finds nothing.
      if (!SSL_has_pending(ssl_)) {
        out.drained = true;
        break;
      }
      continue;
    }
    int savedErrno = errno;
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ) {
      out.drained = true;
      break;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      out.wantWrite = true;
      break;
    }
    if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL) sslFatal_ = true;
    // Bytes already read are handed over first; the failure shows again on the next call.
    if (!out.got) out.error = SSLErrorText(e, savedErrno);
    break;
  }
  return out;
}

void TLSConn::ReadFailed(const std::string& text) {
  if (IsClosing()) return;
  std::lock_guard lk(tableMutex_);
  closeErr_ = PlainError("unable to read LDAP response packet: " + text);
}

void TLSConn::ReaderMain() {
  tReaderOf = this;
  try {
    ReaderLoop();
  } catch (const std::exception& e) {
    LogDiagnostic(std::string("ldap: recovered panic in reader: ") + e.what());
  } catch (...) {
    LogDiagnostic("ldap: recovered panic in reader: unknown failure");
  }
  Close();
}

void TLSConn::LockRole() {
  if (!SpinUntil([this] { return roleMutex_.try_lock(); }, kRoleSpin)) roleMutex_.lock();
}

void TLSConn::Fail(std::optional<std::string> why) {
  failed_ = true;
  failure_ = std::move(why);
}

bool TLSConn::CutMessages() {
  bool cut = false;
  while (inbound_.size() < kInboundCapacity) {
    std::string_view avail(buf_.data() + bufStart_, bufEnd_ - bufStart_);
    ber::Header h;
    std::string headerError;
    size_t hl = ber::ParseHeader(avail, h, headerError);
    if (!headerError.empty()) {
      Fail(headerError);
      return cut;
    }
    if (hl == 0) break;
    if (h.contentLength > kMaxMessage) {
      Fail("ber: element length " + std::to_string(h.contentLength) + " exceeds the limit of " +
           std::to_string(kMaxMessage));
      return cut;
    }
    size_t total = hl + static_cast<size_t>(h.contentLength);
    if (avail.size() < total) break;
    ber::DecodeResult d = ber::Decode(avail.substr(0, total));
    bufStart_ += total;
    if (!d.ok()) {
      Fail(d.error);
      return cut;
    }
    cut = true;
    if (d.packet.children.empty()) continue;
    const ber::Packet& first = d.packet.children[0];
    if (!first.Is(ber::Class::Universal, ber::TagInteger) || !std::holds_alternative<int64_t>(first.value)) {
      LogDiagnostic("ldap: recovered panic in reader: the message ID is not an integer");
      Fail(std::nullopt);  // ends the connection without a read error
      return cut;
    }
    int64_t id = first.Int();
    inbound_.push_back(Inbound{id, std::move(d.packet), nullptr, {}});
  }
  if (bufStart_ == bufEnd_) {
    bufStart_ = bufEnd_ = 0;
    // Give back the memory of an unusually large message.
    if (buf_.size() > 4 * kReadRound) {
      buf_.clear();
      buf_.shrink_to_fit();
    }
  }
  return cut;
}

bool TLSConn::DeliverFront() {
  Inbound& m = inbound_.front();
  if (!m.ctx) {
    {
      std::lock_guard lk(tableMutex_);
      auto it = table_.find(m.id);
      if (it != table_.end()) {
        m.ctx = it->second;
        for (auto& next : m.next) {
          if (++it == table_.end()) break;
          next = it->second;
        }
      }
    }
    if (!m.ctx) {
      // Nobody waits for it (a notice of disconnection, or a request already released).
      addLDAPDescriptions(m.packet);
      WriteStdout(ber::DumpString(m.packet));
      return true;
    }
  }
  PacketResponse r;
  r.Packet = std::move(m.packet);
  if (m.ctx->Offer(r) == RequestContext::OfferResult::Busy) {
    m.packet = std::move(*r.Packet);
    return false;
  }
  // The server mostly answers in the order it was asked: the requesters of the next requests can get
  // ready while their responses are being prepared, so that they take them without a wake-up.
  for (const auto& next : m.next) {
    if (next) next->ExpectSoon();
  }
  return true;
}

TLSConn::PumpState TLSConn::Pump(bool socketReady, const RequestContext* self) {
  if (socketReady) drained_ = false;
  PumpState st;
  for (;;) {
    if (failed_ || IsClosing()) {
      st.failed = failed_;
      break;
    }
    bool progress = CutMessages();
    while (!failed_ && !inbound_.empty() && DeliverFront()) {
      inbound_.pop_front();
      progress = true;
    }
    if (failed_) continue;
    if (self && self->IsReady()) break;
    if (progress) continue;
    st.wantBytes = inbound_.size() < kInboundCapacity;
    if (!inbound_.empty()) st.head = inbound_.front().ctx;
    if (st.wantBytes && !drained_) {
      ReadOutcome r = ReadAvailable();
      if (r.error) {
        Fail(std::move(r.error));
        continue;
      }
      drained_ = r.drained;
      if (r.got) continue;
      if (r.wantWrite) st.socketEvents = POLLOUT;
    }
    break;
  }
  st.leftover = failed_ || !inbound_.empty() || !drained_;
  return st;
}

void TLSConn::ReaderLoop() {
  bool socketReady = false;
  for (;;) {
    PumpState st;
    {
      LockRole();
      std::lock_guard role(roleMutex_, std::adopt_lock);
      st = Pump(socketReady, nullptr);
      if (st.failed) {
        if (failure_) ReadFailed(*failure_);
        return;
      }
    }
    if (IsClosing()) return;
    socketReady = false;
    // The requester at the head is usually about to take its previous response.
    if (st.head && st.head->SpinUntilTaken(kReaderSpin)) continue;
    if (st.head && !st.head->ArmReaderWake()) continue;

    // Read for requesters that wait while nobody leads; otherwise only watch for the server going away
    // (a leader, or the next requester to wait, reads the rest).
    short socketEvents = POLLRDHUP;
    if (st.wantBytes) {
      readerReads_.store(false, std::memory_order_seq_cst);
      if (st.head ||
          (waiters_.load(std::memory_order_seq_cst) > 0 && !leading_.load(std::memory_order_seq_cst))) {
        readerReads_.store(true, std::memory_order_relaxed);
        socketEvents = st.socketEvents;
      }
    }
    // Sleep until the server sends more, the requester at the head takes its response, a requester needs
    // the reader to read, or Close.
    pollfd fds[3] = {{readerWake_->fd(), POLLIN, 0}, {closeWake_.fd(), POLLIN, 0}, {fd_, socketEvents, 0}};
    PollFor(fds, st.wantBytes ? 3 : 2, -1);
    readerReads_.store(true, std::memory_order_relaxed);
    if (fds[0].revents) readerWake_->Drain();
    if (st.wantBytes && fds[2].revents) socketReady = true;
  }
}

void TLSConn::Await(RequestContext& waiting) {
  // Lead only when nobody else waits: then no other requester needs the reader thread, and this one
  // takes its response off the socket without a thread hand-off.
  if (waiters_.load(std::memory_order_seq_cst) == 0 && !leading_.exchange(true, std::memory_order_seq_cst)) {
    // Close waits for the leader to leave before it closes the socket; once it has begun, nobody leads.
    bool leftover = !closing_.load(std::memory_order_seq_cst) && Lead(waiting);
    leading_.store(false, std::memory_order_seq_cst);
    // Requesters that came while this one led wait for the reader thread, as does unfinished work.
    if (leftover || waiters_.load(std::memory_order_seq_cst) > 0) readerWake_->Signal();
    if (waiting.IsReady()) return;
  }
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  // Either the leader sees this waiter when it leaves, or this sees that nobody leads; and either the
  // reader sees this waiter before it stops reading, or this sees that it has stopped.
  if (!leading_.load(std::memory_order_seq_cst) && !readerReads_.load(std::memory_order_seq_cst)) {
    readerWake_->Signal();
  }
  waiting.AwaitReady();
  waiters_.fetch_sub(1, std::memory_order_seq_cst);
}

bool TLSConn::Lead(RequestContext& waiting) {
  // One eventfd per thread that ever leads, kept for the thread's life.
  thread_local Waker waker;
  bool leftover = false;
  if (!waiting.SetPollWaker(&waker)) return false;
  tLeadWaker = &waker;
  bool socketReady = false;
  for (;;) {
    PumpState st;
    {
      LockRole();
      std::lock_guard role(roleMutex_, std::adopt_lock);
      st = Pump(socketReady, &waiting);
    }
    socketReady = false;
    leftover = st.leftover;
    // A stalled head or a failure is the reader thread's to wait for or to act on.
    if (st.failed || st.head || !st.wantBytes || waiting.IsReady() || IsClosing()) break;
    pollfd fds[3] = {{fd_, st.socketEvents, 0}, {closeWake_.fd(), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    PollFor(fds, 3, -1);
    if (fds[2].revents) waker.Drain();
    if (fds[0].revents) socketReady = true;
  }
  waiting.SetPollWaker(nullptr);
  tLeadWaker = nullptr;
  return leftover;
}

void TLSConn::BeginClose() {
  bool expected = false;
  if (closing_.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) closeWake_.Signal();
}

void TLSConn::Close() {
  BeginClose();
  if (tReaderOf != this) {
    std::lock_guard jl(joinMutex_);
    if (reader_.joinable()) reader_.join();
  }
  std::call_once(finalized_, [this] { Finalize(); });
}

void TLSConn::Finalize() {
  std::map<int64_t, std::shared_ptr<RequestContext>> open;
  std::optional<Error> err;
  {
    std::lock_guard lk(tableMutex_);
    ended_ = true;
    open.swap(table_);
    err = closeErr_;
  }
  for (auto& [id, ctx] : open) ctx->Terminate(err);

  // A leader polls and reads the socket: it sees Close through closeWake_ and leaves promptly, and the
  // socket must not be closed (and its number reused) under it.
  while (leading_.load(std::memory_order_seq_cst)) std::this_thread::yield();

  std::lock_guard wl(writeMutex_);
  bool fatal;
  {
    std::lock_guard lk(sslMutex_);
    fatal = sslFatal_;
  }
  // Messages posted before Close still go out, as far as the socket takes them without waiting.
  std::string batch;
  std::vector<std::shared_ptr<RequestContext>> requests;
  if (!fatal && !err && TakeQueue(batch, requests)) WriteLocked(batch);
  std::lock_guard lk(sslMutex_);
  if (!sslFatal_ && !err) {
    // Best effort: tell a server that is still there that we are done; the socket is non-blocking, so
    // this never waits.
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }
  if (::close(fd_) != 0) LogDiagnostic(Errno(errno));
  socketClosed_ = true;
  socketCloses_.fetch_add(1);
}

}  // namespace internal

// --- TLS client set-up -----------------------------------------------------------------------------

std::expected<std::shared_ptr<SSL_CTX>, std::string> NewClientContext(
    const std::vector<std::string>& rootsPem) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return std::unexpected("tls: cannot create a client context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The context's own store starts empty: only the roots given here are trusted.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  for (const auto& pem : rootsPem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    int count = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
      ++count;
    }
    ERR_clear_error();
    if (count == 0) return std::unexpected("tls: no certificate found in PEM data");
  }
  return ctx;
}

namespace {

struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Connects a non-blocking TCP socket to one of the addresses of host:port before the deadline.
std::expected<int, std::string> Connect(const std::string& network, const std::string& address,
                                        const std::string& host, const std::string& port,
                                        Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  addrinfo* list = nullptr;
  std::string prefix = "dial " + network + " " + address + ": ";
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return std::unexpected(prefix + "lookup " + host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);

  std::string lastError = prefix + "no address found";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    FdGuard s{::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol)};
    if (s.fd < 0) {
      lastError = prefix + "socket: " + Errno(errno);
      continue;
    }
    if (::connect(s.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        lastError = prefix + "connect: " + Errno(errno);
        continue;
      }
      pollfd p{s.fd, POLLOUT, 0};
      int r = PollFor(&p, 1, MillisUntil(deadline));
      if (r == 0) return std::unexpected(prefix + "i/o timeout");
      int soError = 0;
      socklen_t len = sizeof soError;
      if (r < 0 || ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
        lastError = prefix + "connect: " + Errno(r < 0 ? errno : soError ? soError : errno);
        continue;
      }
    }
    int one = 1;
    // Requests are small and latency-bound: never hold one back to coalesce it with the next.
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s.release();
  }
  return std::unexpected(lastError);
}

// Performs the client handshake on a connected non-blocking socket before the deadline.
std::optional<std::string> Handshake(SSL* ssl, int fd, Clock::time_point deadline) {
  for (;;) {
    ERR_clear_error();
    int n = SSL_connect(ssl);
    if (n == 1) return std::nullopt;
    int savedErrno = errno;
    int e = SSL_get_error(ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      int r = PollFor(&p, 1, MillisUntil(deadline));
      if (r == 0) return "tls: handshake i/o timeout";
      if (r < 0) return "tls: " + Errno(errno);
      continue;
    }
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
    }
    return SSLErrorText(e, savedErrno);
  }
}

}  // namespace

std::expected<ConnPtr, Error> DialTLS(const std::string& network, const std::string& address,
                                      const TLSConfig& config) {
  auto fail = [](std::string text) { return std::unexpected(NewError(ErrorNetwork, std::move(text))); };
  auto deadline = Clock::now() + DefaultTimeout;

  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return fail("dial " + network + " " + address + ": unknown network " + network);
  }
  std::string host, port;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find("]:");
    if (close == std::string::npos) return fail("address " + address + ": missing port in address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return fail("address " + address + ": missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string::npos)
      return fail("address " + address + ": too many colons in address");
  }
  if (!config.ctx) return fail("tls: no client context");

  auto fd = Connect(network, address, host, port, deadline);
  if (!fd) return fail(fd.error());
  FdGuard sock{*fd};

  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(config.ctx.get()), SSL_free);
  if (!ssl) return fail("tls: cannot create a connection");
  // Whatever the shared context says, a directory connection speaks TLS 1.2 and checks its peer.
  SSL_set_min_proto_version(ssl.get(), TLS1_2_VERSION);
  SSL_set_max_proto_version(ssl.get(), TLS1_2_VERSION);
  SSL_set_options(ssl.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, nullptr);
  SSL_set_mode(ssl.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Take whatever the socket holds in one read, not a record header and then its body.
  SSL_set_read_ahead(ssl.get(), 1);
  std::string name = config.serverName.empty() ? host : config.serverName;
  // An empty name would switch the name check off.
  if (name.empty()) return fail("tls: no server name to verify the certificate against");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (IsIPAddress(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
      return fail("tls: invalid IP address " + name);
  } else {
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) {
      return fail("tls: invalid server name " + name);
    }
  }
  if (SSL_set_fd(ssl.get(), sock.fd) != 1) return fail("tls: cannot attach the socket");
  if (auto err = Handshake(ssl.get(), sock.fd, deadline)) return fail(*err);

  auto conn = std::make_shared<internal::TLSConn>(sock.release(), ssl.release());
  conn->Start();
  return conn;
}

}  // namespace quellis::ldapclient
