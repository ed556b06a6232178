#pragma once
// Inside the http module only: the threads that lead the I/O lanes and run the handlers that left
// them (see lane.hpp), and the pre-session handlers.
//
// Waking a sleeping thread costs more than a small handler, so the pool wakes only as many workers as
// the queued tasks need: a task that an awake worker will take (one between two tasks, or one already
// woken) wakes nobody. A worker busy in a task does not count, so tasks behind handlers that block (on
// a directory round trip) get workers of their own at once. The worker woken is the one that went to
// sleep last: its cache is still warm, and a light load keeps using the same few threads.
//
// Handlers block, so a fixed number of threads can all be taken by slow work (logins to a directory
// server that does not answer). The pool therefore starts `base` threads and adds more, up to `max`:
// a monitor looks every `stuckAfter` while tasks wait and no thread sleeps, and starts one thread for
// each worker that is still in the task it was in at the last look (blocked, as far as the queue is
// concerned). A merely busy pool, whose workers finish tasks quickly, does not grow: more threads
// would only contend for the same CPUs. A thread beyond `base` ends after `retireAfter` without work.
// Tasks posted as pre-session wait in a queue of their own of which at most `preSession` run at
// once, and the other tasks never wait behind them: work that a client can cause before it has a
// session cannot take the threads that existing sessions need. That queue serves its clients in
// turn, one task each, and a client with nothing running goes first: many addresses each holding
// a backlog of slow logins cannot make another client's login wait behind all of them. A client
// runs at most `preSessionPerClient` of them at once; its others wait without a thread.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/client_key.hpp"

namespace quellis::http::detail {

struct PoolLimits {
  std::size_t base = 16;
  std::size_t max = 64;
  std::size_t preSession = 16;
  std::size_t preSessionPerClient = 0;  // 0: no bound of its own
  std::chrono::milliseconds retireAfter{std::chrono::seconds(30)};
  std::chrono::milliseconds stuckAfter{10};
};

class WorkerPool {
 public:
  explicit WorkerPool(PoolLimits limits);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; thread-safe. A pre-session task waits for its turn among `client`'s.
  void Post(std::function<void()> task, bool preSession = false, const ClientKey& client = {});
  // Runs what is queued, then ends and joins the threads; tasks posted afterwards are dropped.
  // Idempotent.
  void Join();
  // Threads alive now.
  std::size_t Threads() const;

 private:
  struct Worker {
    std::condition_variable cv;
    bool woken = false;
    bool live = false;
    bool busy = false;        // in a task
    std::uint64_t tasks = 0;  // tasks taken
    std::uint64_t seen = 0;   // `tasks` at the monitor's last look
    std::thread thread;
  };
  // Workers marked as woken under the lock, notified once it is released (a woken thread would
  // otherwise run straight into the lock still held).
  struct Wakes {
    std::array<std::size_t, 8> workers{};
    std::size_t count = 0;
  };

  void Loop(std::size_t self);
  void Monitor();
  // Tasks that a worker may take now.
  std::size_t RunnableLocked() const noexcept;
  // Marks as woken as many sleeping workers as the queues need now (beyond eight: notified at once),
  // and starts new ones while none sleeps and the limit allows.
  void WakeLocked(Wakes& wakes);
  void StartLocked(std::size_t index);
  void Notify(const Wakes& wakes);

  const PoolLimits limits_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  // The pre-session tasks of one client: waiting, and running now.
  struct PreClient {
    std::deque<std::function<void()>> waiting;
    std::size_t running = 0;
  };
  std::unordered_map<ClientKey, PreClient, ClientKeyHash> preClients_;
  // Clients with waiting tasks that may run one more now, the next to be served first.
  std::deque<ClientKey> preTurns_;
  std::size_t preWaiting_ = 0;
  std::size_t preRunning_ = 0;
  std::vector<std::unique_ptr<Worker>> workers_;  // `max` slots; the first `base` always live
  std::vector<std::size_t> idle_;                 // sleeping workers, the last one to sleep on top
  std::vector<std::size_t> free_;                 // slots beyond `base` without a live thread
  std::size_t live_ = 0;
  std::size_t notified_ = 0;             // woken (or started) and not yet back in the loop
  std::atomic<std::size_t> between_{0};  // finished a task, about to look at the queue
  bool stopping_ = false;
  bool joined_ = false;
  std::condition_variable monitorCv_;
  bool monitorIdle_ = true;  // waits to be told of a backlog
  bool monitorWake_ = false;
  std::thread monitor_;
};

}  // namespace quellis::http::detail
