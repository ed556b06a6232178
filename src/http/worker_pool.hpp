#pragma once
// Inside the http module only: the threads that run handlers.
//
// Waking a sleeping thread costs more than a small handler, so the pool wakes only as many workers as
// the queued tasks need: a task that an awake worker will take (one between two tasks, or one already
// woken) wakes nobody. A worker busy in a task does not count, so tasks behind handlers that block (on
// a directory round trip) get workers of their own at once. The worker woken is the one that went to
// sleep last: its cache is still warm, and a light load keeps using the same few threads.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quellis::http::detail {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; thread-safe.
  void Post(std::function<void()> task);
  // Queues several tasks at once (one lock); empties `tasks`.
  void PostBatch(std::vector<std::function<void()>>& tasks);
  // Runs what is queued, then ends and joins the threads; tasks posted afterwards are dropped.
  // Idempotent.
  void Join();

 private:
  struct Worker {
    std::condition_variable cv;
    bool woken = false;
  };
  // Workers marked as woken under the lock, notified once it is released (a woken thread would
  // otherwise run straight into the lock still held).
  struct Wakes {
    std::array<std::size_t, 8> workers{};
    std::size_t count = 0;
  };

  void Loop(std::size_t self);
  // Marks as woken as many sleeping workers as the queue needs now (beyond eight: notified at once).
  void WakeLocked(Wakes& wakes);
  void Notify(const Wakes& wakes);

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::size_t> idle_;        // sleeping workers, the last one to sleep on top
  std::size_t notified_ = 0;             // woken and not yet back in the loop
  std::atomic<std::size_t> between_{0};  // finished a task, about to look at the queue
  bool stopping_ = false;
  bool joined_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quellis::http::detail
