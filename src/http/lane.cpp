#include "http/lane.hpp"

#include <boost/asio/post.hpp>

namespace quellis::http::detail {

void Lane::Start() {
  pool_.Post([this] { Lead(0); });
}

void Lane::Begin() noexcept {
  handlers_.fetch_add(1, std::memory_order_relaxed);
  inHandler_.store(true, std::memory_order_seq_cst);
  watch_.Arm();
}

void Lane::Lead(std::uint64_t generation) {
  Turn turn;
  turn.lane = this;
  turn.generation = generation;
  tTurn = &turn;
  blocking::tLoop = &turn;
  while (generation_.load(std::memory_order_acquire) == generation) {
    if (io_.run_one() == 0) break;  // stopped
  }
  tTurn = nullptr;
  blocking::tLoop = nullptr;
  // Work this thread queued in its last turn reached the context without waking anyone; the new leader
  // may be asleep in the reactor.
  if (!io_.stopped()) boost::asio::post(io_, [] {});
}

void Lane::HandOff(std::uint64_t generation) noexcept {
  if (!generation_.compare_exchange_strong(generation, generation + 1, std::memory_order_acq_rel)) return;
  inHandler_.store(false, std::memory_order_relaxed);
  pool_.Post([this, next = generation + 1] { Lead(next); });
}

bool Lane::Look() {
  const std::uint64_t handlers = handlers_.load(std::memory_order_relaxed);
  const std::uint64_t generation = generation_.load(std::memory_order_relaxed);
  bool busy = inHandler_.load(std::memory_order_seq_cst);
  if (busy && handlers == seenHandlers_ && generation == seenGeneration_) {
    HandOff(generation);
    busy = false;
  }
  seenHandlers_ = handlers;
  seenGeneration_ = generation;
  return busy;
}

void LaneWatch::Start(std::vector<Lane*> lanes) {
  lanes_ = std::move(lanes);
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void LaneWatch::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void LaneWatch::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!cv_.wait(lock, stop, [&] { return armed_.load(std::memory_order_seq_cst); })) break;
    cv_.wait_for(lock, stop, period_, [] { return false; });
    if (stop.stop_requested()) break;
    bool busy = false;
    for (Lane* lane : lanes_) busy = lane->Look() || busy;
    if (busy) continue;
    // Nothing runs: sleep until a handler begins. A handler that began after the look either sees the
    // flag cleared (and wakes us) or is seen here.
    armed_.store(false, std::memory_order_seq_cst);
    for (Lane* lane : lanes_) {
      if (lane->InHandler()) {
        armed_.store(true, std::memory_order_seq_cst);
        break;
      }
    }
  }
}

}  // namespace quellis::http::detail
