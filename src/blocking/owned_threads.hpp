#pragma once
// Threads whose work may outlive the request that started them (a name lookup or a directory search
// left behind at its deadline or after the request's answer). The owner joins those that have
// finished whenever it starts another, and the rest when it is destroyed (for a process-wide owner,
// at the end of the process), so no thread is ever detached.
#include <atomic>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace quellis::blocking {

class OwnedThreads {
 public:
  OwnedThreads() = default;
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;
  ~OwnedThreads() {
    std::list<Worker> all;
    {
      std::lock_guard lock(mu_);
      all.swap(workers_);
    }
  }  // joins

  // Starts a thread running `job`; false when the system gives no thread.
  bool Start(std::function<void()> job) {
    std::list<Worker> finished;  // joined when this returns, outside the lock
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), workers_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      workers_.push_back(Worker{std::jthread([job = std::move(job), done] {
                                  job();
                                  done->store(true);
                                }),
                                done});
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Worker> workers_;
};

}  // namespace quellis::blocking
