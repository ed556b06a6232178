// One open request: where the reading role parks its responses and its requester waits for them.
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "blocking/blocking.hpp"
#include "ldapclient/conn_impl.hpp"

namespace quellis::ldapclient::internal {

namespace {
// The waker a leading requester polls with; a thread never needs to wake itself.
thread_local Waker* tLeadWaker = nullptr;

// The futex calls behind RequestContext::AwaitReady: sleep while the word holds `expected` (at most
// `timeout`, when given); wake every sleeper.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* timeout) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}
void FutexWakeAll(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}
}  // namespace

void SetCurrentLeadWaker(Waker* waker) { tLeadWaker = waker; }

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
  // The reply taken before is done with: its decoded form no longer counts against the budget.
  decoded_.Release();
  // A piece of work whose whole deadline has passed (a login that spent it decoding) takes no further
  // step, even when the reply is already there.
  if (WithinScope(kNoDeadline) <= Clock::now()) {
    PacketResponse r;
    r.Err = NewError(LDAPResultTimeout, "ldap: connection timed out");
    return r;
  }
  if (!ready_.load(std::memory_order_acquire)) {
    if (auto conn = conn_.lock()) {
      const Deadline deadline = conn->ReplyDeadline();
      if (!StopWatched()) {
        conn->Await(*this, deadline);
      } else {
        // The work's client may go while the server is silent: the wait is cut in slices, and the work
        // ends at the first slice after it has gone.
        while (true) {
          const Deadline now = Clock::now();
          const Deadline slice =
              deadline - now > ScopedStop::kStopCheck ? now + ScopedStop::kStopCheck : deadline;
          conn->Await(*this, slice);
          if (ready_.load(std::memory_order_acquire) || Clock::now() >= deadline) break;
          if (StopRequested()) {
            PacketResponse r;
            r.Err = ClientGoneError();
            return r;
          }
        }
      }
    } else {
      // The connection is gone, and ended every request as it went: nothing is left to wait for.
      AwaitReady(kNoDeadline);
    }
  }
  std::unique_lock lk(mu_);
  if (parkedCount_ > 0) {
    std::string bytes = std::move(parked_[parkedFirst_]);
    parkedFirst_ = (parkedFirst_ + 1) % kParkedResponses;
    --parkedCount_;
    ready_.store(HasSomethingLocked() ? 1 : 0, std::memory_order_relaxed);
    WakeReaderLocked(lk);  // releases mu_
    // Decoded here rather than by the reading role: the elements are freed by the thread that made them.
    // What the decoded form costs is known from its headers; it is held against the process's budget
    // before anything is allocated.
    auto cost = DecodedCost(bytes);
    ber::DecodeResult d;
    if (cost) {
      auto conn = conn_.lock();
      auto hold = DecodeBudget::Take(*cost, conn ? conn->ReplyDeadline() : WithinScope(kNoDeadline));
      if (!hold) {
        // The message is whole and readable: only this request fails, and the connection goes on.
        PacketResponse r;
        r.Err = NewError(ErrorNetwork, "ldap: " + hold.error());
        return r;
      }
      d = ber::Decode(bytes);
      lk.lock();
      decoded_ = std::move(*hold);
      lk.unlock();
    } else {
      d.error = std::move(cost.error());
    }
    if (!d.ok()) {
      std::string text = "unable to read LDAP response packet: " + d.error;
      if (auto conn = conn_.lock()) conn->MessageBroken(d.error);
      PacketResponse r;
      r.Err = PlainError(text);
      return r;
    }
    PacketResponse r;
    r.Packet = std::move(d.packet);
    return r;
  }
  if (last_) {
    PacketResponse r;
    r.Err = std::move(*last_);
    last_.reset();
    return r;
  }
  if (!closed_ && !released_) {
    // The deadline passed with nothing to take: the directory has not answered in time. The request
    // stays open, so that whatever still comes for it is dropped instead of dumped as unclaimed.
    PacketResponse r;
    r.Err = NewError(LDAPResultTimeout, "ldap: connection timed out");
    return r;
  }
  return std::nullopt;
}

RequestContext::OfferOutcome RequestContext::Offer(std::deque<Inbound>::iterator first, size_t n) {
  OfferOutcome out;
  std::unique_lock lk(mu_);
  bool placed = false;
  for (; out.consumed < n; ++out.consumed, ++first) {
    if (released_ || closed_) {
      finalOffered_ = finalOffered_ || first->final;
      out.finalDropped = out.finalDropped || first->final;
      continue;
    }
    if (parkedCount_ >= kParkedResponses) break;  // offered again once there is room
    finalOffered_ = first->final;
    parked_[(parkedFirst_ + parkedCount_) % kParkedResponses] = std::move(first->bytes);
    ++parkedCount_;
    placed = true;
  }
  if (!placed) return out;
  bool wake = SetReadyLocked();
  lk.unlock();
  // After the unlock, so that the woken requester does not find mu_ taken; the caller keeps this alive.
  if (wake) WakeSleepers();
  return out;
}

bool RequestContext::SetReadyLocked() {
  // Handshake 4: either a requester going to sleep sees ready_ set, or this sees it in sleepers_ (and
  // the futex wait, which checks ready_ again, cannot miss the wake).
  ready_.store(1, std::memory_order_seq_cst);
  SignalLeaderLocked();
  return sleepers_.load(std::memory_order_seq_cst) > 0;
}

void RequestContext::WakeSleepers() { FutexWakeAll(ready_); }

bool RequestContext::AwaitReady(Deadline deadline) {
  if (ready_.load(std::memory_order_acquire) == 0) blocking::WillBlock();
  while (ready_.load(std::memory_order_acquire) == 0) {
    timespec left{};
    if (deadline != kNoDeadline) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
      if (ns <= 0) return false;
      left.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      left.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (ready_.load(std::memory_order_seq_cst) == 0) {
      FutexWait(ready_, 0, deadline == kNoDeadline ? nullptr : &left);
    }
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }
  return true;
}

bool RequestContext::SetPollWaker(Waker* waker) {
  std::lock_guard lk(mu_);
  if (waker && ready_.load(std::memory_order_relaxed) != 0) return false;
  pollWaker_ = waker;
  return true;
}

bool RequestContext::ArmReaderWake() {
  std::lock_guard lk(mu_);
  if (parkedCount_ < kParkedResponses || released_ || closed_) return false;
  readerWaiting_ = true;
  return true;
}

bool RequestContext::Release() {
  std::unique_lock lk(mu_);
  released_ = true;
  decoded_.Release();
  for (; parkedCount_ > 0; --parkedCount_, parkedFirst_ = (parkedFirst_ + 1) % kParkedResponses) {
    parked_[parkedFirst_] = std::string();
  }
  last_.reset();
  bool more = !finalOffered_ && !closed_;
  WakeReaderLocked(lk);
  return more;
}

void RequestContext::Terminate(std::optional<Error> last) {
  std::unique_lock lk(mu_);
  if (closed_) return;
  closed_ = true;
  if (last && !released_) last_ = std::move(last);
  bool wake = SetReadyLocked();
  WakeReaderLocked(lk);
  if (wake) WakeSleepers();
}

}  // namespace quellis::ldapclient::internal
