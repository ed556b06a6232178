// The public parts of a directory connection: the request exchange, diagnostics, and the helpers the
// connection's files share. The machinery is described in conn_impl.hpp.
#include "ldapclient/conn.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "blocking/blocking.hpp"
#include "ldapclient/conn_impl.hpp"

namespace quellis::ldapclient {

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

std::string Errno(int err) { return std::strerror(err); }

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

namespace {
// The deadline of the calling thread's ScopedDeadline, if any.
thread_local Deadline tScopeDeadline = kNoDeadline;
}  // namespace

Deadline WithinScope(Deadline deadline) { return std::min(deadline, tScopeDeadline); }

Deadline DeadlineAfter(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return kNoDeadline;
  Clock::time_point now = Clock::now();
  // A time-out too large for the clock is no limit at all.
  if (timeout >= kNoDeadline - now) return kNoDeadline;
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

int MillisUntil(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

int PollFor(pollfd* fds, nfds_t n, int timeoutMs) {
  if (timeoutMs != 0) blocking::WillBlock();
  for (;;) {
    int r = ::poll(fds, n, timeoutMs);
    if (r >= 0 || errno != EINTR) return r;
  }
}

namespace {
// What the allocator hands out for `n` bytes: glibc and jemalloc both round small blocks up to 16 bytes
// and keep a header beside each.
uint64_t Allocated(uint64_t n) { return ((n + 15) & ~uint64_t{15}) + 16; }
// A std::string keeps this many bytes inside itself before it allocates.
constexpr uint64_t kInlineString = 15;
}  // namespace

std::expected<uint64_t, std::string> DecodedCost(std::string_view message) {
  const uint64_t budget = kDecodedFloor + kDecodedPerByte * message.size();
  uint64_t cost = 0;
  size_t pos = 0;
  // A constructed element's content is its children one after the other, so one pass over the headers
  // meets every element, at any depth, without a stack. Each element costs its record in its parent's
  // array (reserved at its exact size) and, when longer than a string keeps inline, its content's block;
  // a constructed one also its array's block.
  while (pos < message.size()) {
    ber::Header h;
    std::string error;
    size_t hl = ber::ParseHeader(message.substr(pos), h, error);
    if (hl == 0 || !error.empty()) return cost;  // the decoder says what is wrong
    cost += sizeof(ber::Packet);
    if (h.constructed) {
      cost += Allocated(0);
      pos += hl;
    } else {
      if (h.contentLength > message.size() - pos - hl) return cost;
      if (h.contentLength > kInlineString) cost += Allocated(h.contentLength + 1);
      pos += hl + static_cast<size_t>(h.contentLength);
    }
    if (cost > budget) {
      return std::unexpected("ber: a message of " + std::to_string(message.size()) +
                             " bytes holds more elements than its size allows");
    }
  }
  return cost;
}

std::optional<std::string> DecodedFormTooLarge(std::string_view message) {
  auto cost = DecodedCost(message);
  if (!cost) return std::move(cost.error());
  return std::nullopt;
}

ber::DecodeResult DecodeBounded(std::string_view message) {
  if (auto tooLarge = DecodedFormTooLarge(message)) {
    ber::DecodeResult r;
    r.error = std::move(*tooLarge);
    return r;
  }
  return ber::Decode(message);
}

// --- DecodeBudget ------------------------------------------------------------------------------------

namespace {
// Every reply message passes here twice, so the usual case (room in the budget) is one atomic step; the
// mutex and condition variable serve only requests that wait for room.
struct BudgetState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<uint64_t> limit{DefaultDecodeBudget};
  std::atomic<uint64_t> held{0};
  std::atomic<int> waiters{0};
};
BudgetState& Budget() {
  static auto* state = new BudgetState;
  return *state;
}

bool TryTake(BudgetState& b, uint64_t bytes) {
  uint64_t now = b.held.load();
  while (now + bytes <= b.limit.load()) {
    if (b.held.compare_exchange_weak(now, now + bytes)) return true;
  }
  return false;
}

// Wakes the requests waiting for room. A waiter counts itself before it looks at the budget under the
// mutex, and a releaser takes the mutex before it notifies, so no wake-up falls between the two.
void WakeWaiters(BudgetState& b) {
  if (b.waiters.load() == 0) return;
  { std::lock_guard lk(b.mu); }
  b.cv.notify_all();
}
}  // namespace

DecodeBudget::Hold::~Hold() { Release(); }

DecodeBudget::Hold& DecodeBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    Release();
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void DecodeBudget::Hold::Release() {
  if (bytes_ == 0) return;
  BudgetState& b = Budget();
  b.held.fetch_sub(bytes_);
  bytes_ = 0;
  WakeWaiters(b);
}

std::expected<DecodeBudget::Hold, std::string> DecodeBudget::Take(uint64_t bytes, Deadline until) {
  BudgetState& b = Budget();
  const uint64_t limit = b.limit.load();
  if (bytes > limit) {
    return std::unexpected("ber: a reply of " + std::to_string(bytes) +
                           " decoded bytes is larger than the budget of replies being decoded (" +
                           std::to_string(limit) + ")");
  }
  if (TryTake(b, bytes)) return Hold(bytes);
  blocking::WillBlock();
  std::unique_lock lk(b.mu);
  ++b.waiters;
  auto fits = [&] { return TryTake(b, bytes); };
  const bool taken = until == kNoDeadline ? (b.cv.wait(lk, fits), true) : b.cv.wait_until(lk, until, fits);
  --b.waiters;
  if (!taken) {
    return std::unexpected(std::string("ber: replies being decoded hold the whole budget of ") +
                           std::to_string(b.limit.load()) + " bytes");
  }
  return Hold(bytes);
}

uint64_t DecodeBudget::Held() { return Budget().held.load(); }

}  // namespace internal

void SetDecodeBudget(uint64_t bytes) {
  internal::BudgetState& b = internal::Budget();
  {
    std::lock_guard lk(b.mu);
    b.limit = bytes > 0 ? bytes : DefaultDecodeBudget;
  }
  b.cv.notify_all();  // a larger budget may make room
}

namespace internal {

void WriteStdout(const std::string& text) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace internal
ScopedDeadline::ScopedDeadline(std::chrono::steady_clock::time_point deadline)
    : previous_(internal::tScopeDeadline) {
  internal::tScopeDeadline = std::min(previous_, deadline);
}

ScopedDeadline::~ScopedDeadline() { internal::tScopeDeadline = previous_; }

namespace {
thread_local const ScopedStop* tStop = nullptr;
}  // namespace

ScopedStop::ScopedStop(std::function<bool()> gone) : gone_(std::move(gone)), previous_(tStop) {
  tStop = this;
}

ScopedStop::~ScopedStop() { tStop = previous_; }

bool StopRequested() {
  for (const ScopedStop* s = tStop; s != nullptr; s = s->previous_) {
    if (s->gone_ && s->gone_()) return true;
  }
  return false;
}

bool StopWatched() { return tStop != nullptr; }

Error ClientGoneError() {
  return NewError(LDAPResultUserCanceled, "ldap: the client of the request has gone");
}

bool ScopedDeadlinePassed() {
  return internal::tScopeDeadline != internal::kNoDeadline &&
         std::chrono::steady_clock::now() >= internal::tScopeDeadline;
}

}  // namespace quellis::ldapclient
