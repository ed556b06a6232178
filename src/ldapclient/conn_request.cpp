// One open request: where the reading role parks its responses and its requester waits for them.
#include <sys/eventfd.h>
#include <unistd.h>

#include "ldapclient/conn_impl.hpp"

namespace quellis::ldapclient::internal {

namespace {
// The waker a leading requester polls with; a thread never needs to wake itself.
thread_local Waker* tLeadWaker = nullptr;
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
  if (!ready_.load(std::memory_order_acquire)) {
    if (auto conn = conn_.lock()) {
      conn->Await(*this);
    } else {
      AwaitReady();
    }
  }
  std::unique_lock lk(mu_);
  if (!parked_.empty()) {
    PacketResponse r = std::move(parked_.front());
    parked_.pop_front();
    ready_.store(!parked_.empty() || last_.has_value() || closed_, std::memory_order_relaxed);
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

RequestContext::OfferResult RequestContext::Offer(PacketResponse& response, bool final) {
  std::unique_lock lk(mu_);
  if (released_ || closed_) {
    finalOffered_ = finalOffered_ || final;
    return OfferResult::Dropped;
  }
  if (parked_.size() >= kParkedResponses) return OfferResult::Busy;  // offered again once there is room
  finalOffered_ = final;
  parked_.push_back(std::move(response));
  ready_.store(true, std::memory_order_release);
  bool notify = receivers_ > 0;
  SignalLeaderLocked();
  lk.unlock();
  if (notify) cv_.notify_one();
  return OfferResult::Placed;
}

void RequestContext::AwaitReady() {
  if (ready_.load(std::memory_order_acquire)) return;
  std::unique_lock lk(mu_);
  ++receivers_;
  cv_.wait(lk, [&] { return !parked_.empty() || last_ || closed_; });
  --receivers_;
}

bool RequestContext::SetPollWaker(Waker* waker) {
  std::lock_guard lk(mu_);
  if (waker && ready_.load(std::memory_order_relaxed)) return false;
  pollWaker_ = waker;
  return true;
}

bool RequestContext::ArmReaderWake() {
  std::lock_guard lk(mu_);
  if (parked_.size() < kParkedResponses || released_ || closed_) return false;
  readerWaiting_ = true;
  return true;
}

bool RequestContext::Release() {
  std::unique_lock lk(mu_);
  released_ = true;
  parked_.clear();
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
  ready_.store(true, std::memory_order_release);
  bool notify = receivers_ > 0;
  SignalLeaderLocked();
  WakeReaderLocked(lk);
  if (notify) cv_.notify_one();
}

}  // namespace quellis::ldapclient::internal
