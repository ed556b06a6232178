#pragma once
// Inside the http module only: the I/O lanes, and the watchdog that keeps them moving.
//
// A lane is one I/O context; at any time one pool thread leads it (runs its event loop). Handlers of
// requests of existing sessions run in place, on the leading thread: an answer that needs no wait costs
// no hand-off to another thread and back. A handler may still block, so leadership passes on before it
// waits: code that is about to wait says so (blocking::WillBlock), and a handler that the watchdog finds
// in one run across two looks loses the lane as well. Either way a pool thread becomes the next leader at
// once, the connections of the lane go on with it, and the old leader leaves the lane when its handler
// returns. The generation counter names the leader: only the thread whose generation is current leads.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "blocking/blocking.hpp"
#include "http/worker_pool.hpp"

namespace quellis::http::detail {

class LaneWatch;

class Lane {
 public:
  Lane(WorkerPool& pool, LaneWatch& watch) : pool_(pool), watch_(watch) {}
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  boost::asio::io_context& Io() noexcept { return io_; }
  // Makes a pool thread the first leader.
  void Start();
  // Runs a handler on the lane (called from the lane's context).
  template <class Task>
  void RunHandler(const Task& task) {
    Turn* turn = tTurn;
    const bool leading = turn != nullptr && turn->lane == this;
    if (leading) Begin();
    task();
    if (leading && generation_.load(std::memory_order_relaxed) == turn->generation) {
      inHandler_.store(false, std::memory_order_relaxed);
    }
  }
  // The watchdog's look: passes the lane on when its leader is still in the handler it was in at the
  // last look. Reports whether the leader is in a handler now.
  bool Look();
  bool InHandler() const noexcept { return inHandler_.load(std::memory_order_seq_cst); }

 private:
  // The leading thread's registration, also what blocking::WillBlock() reaches.
  struct Turn final : blocking::Loop {
    Lane* lane = nullptr;
    std::uint64_t generation = 0;
    void HandOff() noexcept override { lane->HandOff(generation); }
  };
  static inline thread_local Turn* tTurn = nullptr;

  // Runs the lane on the calling thread while `generation` leads it.
  void Lead(std::uint64_t generation);
  // Passes the lane from `generation` to a new leader; nothing when it has passed already.
  void HandOff(std::uint64_t generation) noexcept;
  void Begin() noexcept;

  WorkerPool& pool_;
  LaneWatch& watch_;
  boost::asio::io_context io_;  // run by more than one thread while a lane changes hands
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> handlers_{0};  // handler runs begun by leaders
  std::atomic<bool> inHandler_{false};      // the leader is in a handler
  // The watchdog's own.
  std::uint64_t seenHandlers_ = 0;
  std::uint64_t seenGeneration_ = 0;
};

// Looks at the lanes every `period` while handlers run, and sleeps while none does.
class LaneWatch {
 public:
  explicit LaneWatch(std::chrono::milliseconds period) : period_(period) {}
  ~LaneWatch() { Stop(); }
  void Start(std::vector<Lane*> lanes);
  void Stop();
  // A handler begins: wakes the watchdog if it sleeps.
  void Arm() {
    if (armed_.load(std::memory_order_seq_cst)) return;
    std::lock_guard lock(mu_);
    armed_.store(true, std::memory_order_seq_cst);
    cv_.notify_one();
  }

 private:
  void Run(std::stop_token stop);

  const std::chrono::milliseconds period_;
  std::vector<Lane*> lanes_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::atomic<bool> armed_{false};
  std::jthread thread_;
};

}  // namespace quellis::http::detail
