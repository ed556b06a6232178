#include "http/worker_pool.hpp"

#include <algorithm>

namespace quellis::http::detail {

WorkerPool::WorkerPool(PoolLimits limits)
    : limits_([&] {
        limits.base = std::max<std::size_t>(limits.base, 1);
        limits.max = std::max(limits.max, limits.base);
        limits.preSession = std::clamp<std::size_t>(limits.preSession, 1, limits.max);
        if (limits.preSessionPerClient == 0) limits.preSessionPerClient = limits.preSession;
        return limits;
      }()) {
  workers_.reserve(limits_.max);
  idle_.reserve(limits_.max);
  free_.reserve(limits_.max - limits_.base);
  for (std::size_t i = 0; i < limits_.max; ++i) workers_.push_back(std::make_unique<Worker>());
  // Slots are taken from the back: the lowest extra slot first.
  for (std::size_t i = limits_.max; i > limits_.base; --i) free_.push_back(i - 1);
  std::lock_guard lock(mu_);
  // Each thread counts as woken until it first looks at the queues.
  for (std::size_t i = 0; i < limits_.base; ++i) StartLocked(i);
  if (limits_.max > limits_.base) monitor_ = std::thread([this] { Monitor(); });
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::StartLocked(std::size_t index) {
  Worker& w = *workers_[index];
  // A retired thread left its slot after its last use of the lock: joining it here cannot wait on us.
  if (w.thread.joinable()) w.thread.join();
  w.live = true;
  w.woken = false;
  ++live_;
  ++notified_;
  w.thread = std::thread([this, index] { Loop(index); });
}

std::size_t WorkerPool::RunnableLocked() const noexcept {
  std::size_t preRoom = limits_.preSession > preRunning_ ? limits_.preSession - preRunning_ : 0;
  // At least one task of each client in turn may run (more, once a worker takes one and looks again).
  return queue_.size() + std::min(preTurns_.size(), preRoom);
}

// Called with the lock held. A notified worker cannot miss its wake-up: it waits for its `woken`
// flag, which is set under the lock.
void WorkerPool::WakeLocked(Wakes& wakes) {
  std::size_t covered = between_.load(std::memory_order_acquire) + notified_;
  std::size_t runnable = RunnableLocked();
  while (runnable > covered) {
    if (!idle_.empty()) {
      std::size_t index = idle_.back();
      idle_.pop_back();
      workers_[index]->woken = true;
      ++notified_;
      if (wakes.count < wakes.workers.size()) {
        wakes.workers[wakes.count++] = index;
      } else {
        workers_[index]->cv.notify_one();
      }
    } else {
      // Every thread is busy: the monitor finds out whether they are blocked.
      if (monitorIdle_ && !monitorWake_ && !free_.empty()) {
        monitorWake_ = true;
        monitorCv_.notify_one();
      }
      return;
    }
    ++covered;
  }
}

void WorkerPool::Monitor() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    monitorIdle_ = true;
    monitorCv_.wait(lock, [&] { return monitorWake_ || stopping_; });
    monitorWake_ = false;
    monitorIdle_ = false;
    for (auto& w : workers_) w->seen = w->tasks;
    // Looks again while the backlog lasts.
    while (!stopping_) {
      monitorCv_.wait_for(lock, limits_.stuckAfter, [&] { return stopping_; });
      std::size_t covered = between_.load(std::memory_order_acquire) + notified_ + idle_.size();
      std::size_t runnable = RunnableLocked();
      if (runnable <= covered) break;
      std::size_t stuck = 0;
      for (auto& w : workers_) {
        if (w->live && w->busy && w->tasks == w->seen) ++stuck;
        w->seen = w->tasks;
      }
      for (std::size_t n = std::min(runnable - covered, stuck); n > 0 && !free_.empty(); --n) {
        std::size_t index = free_.back();
        free_.pop_back();
        StartLocked(index);
      }
    }
  }
}

void WorkerPool::Notify(const Wakes& wakes) {
  for (std::size_t i = 0; i < wakes.count; ++i) workers_[wakes.workers[i]]->cv.notify_one();
}

void WorkerPool::Post(std::function<void()> task, bool preSession, const ClientKey& client) {
  Wakes wakes;
  {
    std::lock_guard lock(mu_);
    if (joined_) return;  // nobody would run it: dropped here, not at the pool's destruction
    if (preSession) {
      PreClient& c = preClients_[client];
      if (c.waiting.empty() && c.running < limits_.preSessionPerClient) {
        // A client with nothing running is served before those whose work already runs.
        if (c.running == 0) {
          preTurns_.push_front(client);
        } else {
          preTurns_.push_back(client);
        }
      }
      c.waiting.push_back(std::move(task));
      ++preWaiting_;
    } else {
      queue_.push_back(std::move(task));
    }
    WakeLocked(wakes);
  }
  Notify(wakes);
}

void WorkerPool::Join() {
  {
    std::lock_guard lock(mu_);
    if (joined_ || stopping_) return;
    stopping_ = true;
    for (auto& w : workers_) w->cv.notify_one();
    monitorCv_.notify_one();
  }
  if (monitor_.joinable()) monitor_.join();
  // No thread starts once stopping_ is set, so the slots stay as they are now.
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
  std::lock_guard lock(mu_);
  joined_ = true;
  queue_.clear();
  preClients_.clear();
  preTurns_.clear();
  preWaiting_ = 0;
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

void WorkerPool::Loop(std::size_t self) {
  Worker& me = *workers_[self];
  const bool extra = self >= limits_.base;
  std::unique_lock lock(mu_);
  --notified_;
  while (true) {
    std::function<void()> task;
    bool pre = false;
    ClientKey preClient;
    if (!queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
    } else if (!preTurns_.empty() && preRunning_ < limits_.preSession) {
      // The client whose turn it is gives one task and, with more waiting and room to run them,
      // goes to the back.
      preClient = preTurns_.front();
      preTurns_.pop_front();
      PreClient& c = preClients_[preClient];
      task = std::move(c.waiting.front());
      c.waiting.pop_front();
      ++c.running;
      if (!c.waiting.empty() && c.running < limits_.preSessionPerClient) preTurns_.push_back(preClient);
      --preWaiting_;
      pre = true;
      ++preRunning_;
    } else {
      if (stopping_ && queue_.empty() && preWaiting_ == 0) break;
      if (stopping_) {
        // Pre-session tasks still queued wait for a running one to end.
        me.cv.wait(lock);
        continue;
      }
      idle_.push_back(self);
      auto wakeable = [&] { return me.woken || stopping_; };
      bool woke = true;
      if (extra) {
        woke = me.cv.wait_for(lock, limits_.retireAfter, wakeable);
      } else {
        me.cv.wait(lock, wakeable);
      }
      if (me.woken) {
        me.woken = false;
        --notified_;
      } else {
        std::erase(idle_, self);
        if (!woke) break;  // idle long enough: retire
      }
      continue;
    }
    me.busy = true;
    ++me.tasks;
    Wakes wakes;
    WakeLocked(wakes);
    lock.unlock();
    Notify(wakes);
    task();
    task = nullptr;
    between_.fetch_add(1, std::memory_order_acq_rel);
    lock.lock();
    between_.fetch_sub(1, std::memory_order_acq_rel);
    me.busy = false;
    if (pre) {
      --preRunning_;
      if (auto it = preClients_.find(preClient); it != preClients_.end()) {
        PreClient& c = it->second;
        // A client at its bound waited out of turn: it has room again.
        if (c.running-- == limits_.preSessionPerClient && !c.waiting.empty()) preTurns_.push_back(preClient);
        if (c.running == 0 && c.waiting.empty()) preClients_.erase(it);
      }
      if (stopping_) {
        for (auto& w : workers_) w->cv.notify_one();
      }
    }
  }
  me.live = false;
  --live_;
  if (extra && !stopping_) free_.push_back(self);
}

}  // namespace quellis::http::detail
