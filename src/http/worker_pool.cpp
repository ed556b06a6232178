#include "http/worker_pool.hpp"

#include <algorithm>

namespace quellis::http::detail {

WorkerPool::WorkerPool(std::size_t threads) {
  workers_.reserve(threads);
  idle_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Loop(i); });
}

WorkerPool::~WorkerPool() { Join(); }

// Called with the lock held. A notified worker cannot miss its wake-up: it waits for its `woken`
// flag, which is set under the lock.
void WorkerPool::WakeLocked(Wakes& wakes) {
  std::size_t covered = between_.load(std::memory_order_acquire) + notified_;
  while (queue_.size() > covered && !idle_.empty()) {
    std::size_t index = idle_.back();
    idle_.pop_back();
    workers_[index]->woken = true;
    ++notified_;
    ++covered;
    if (wakes.count < wakes.workers.size()) {
      wakes.workers[wakes.count++] = index;
    } else {
      workers_[index]->cv.notify_one();
    }
  }
}

void WorkerPool::Notify(const Wakes& wakes) {
  for (std::size_t i = 0; i < wakes.count; ++i) workers_[wakes.workers[i]]->cv.notify_one();
}

void WorkerPool::Post(std::function<void()> task) {
  Wakes wakes;
  {
    std::lock_guard lock(mu_);
    if (joined_) return;  // nobody would run it: dropped here, not at the pool's destruction
    queue_.push_back(std::move(task));
    WakeLocked(wakes);
  }
  Notify(wakes);
}

void WorkerPool::PostBatch(std::vector<std::function<void()>>& tasks) {
  if (tasks.empty()) return;
  Wakes wakes;
  {
    std::lock_guard lock(mu_);
    if (!joined_) {
      for (auto& t : tasks) queue_.push_back(std::move(t));
      WakeLocked(wakes);
    }
  }
  tasks.clear();
  Notify(wakes);
}

void WorkerPool::Join() {
  {
    std::lock_guard lock(mu_);
    if (joined_ || stopping_) return;
    stopping_ = true;
    for (auto& w : workers_) w->cv.notify_one();
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
  std::lock_guard lock(mu_);
  joined_ = true;
  queue_.clear();
}

void WorkerPool::Loop(std::size_t self) {
  Worker& me = *workers_[self];
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) return;
      idle_.push_back(self);
      me.cv.wait(lock, [&] { return me.woken || stopping_; });
      if (me.woken) {
        me.woken = false;
        --notified_;
      } else {
        std::erase(idle_, self);  // stopping
      }
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    Wakes wakes;
    WakeLocked(wakes);
    lock.unlock();
    Notify(wakes);
    task();
    task = nullptr;
    between_.fetch_add(1, std::memory_order_acq_rel);
    lock.lock();
    between_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

}  // namespace quellis::http::detail
