#include "schemacache/poller.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "config/settings.hpp"
#include "ldap/connections.hpp"
#include "logger/logger.hpp"
#include "schemacache/schema_cache.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::schemacache {
namespace {

std::mutex listenersMu;
std::vector<PollListener>& Listeners() {
  static std::vector<PollListener> listeners;
  return listeners;
}

void NotifyListeners(const std::string& tree) {
  std::vector<PollListener> listeners;
  {
    std::lock_guard lock(listenersMu);
    listeners = Listeners();
  }
  for (const auto& listener : listeners) listener(tree);
}

// The pollers' threads. A stopped poller ends at its next wait or after its current poll; its thread
// is joined at a later start, or by StopAll.
class PollerThreads {
 public:
  ~PollerThreads() { StopAll(); }
  uint64_t Start(std::function<void(std::stop_token)> body) {
    std::lock_guard lock(mu_);
    Reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    const uint64_t id = nextId_++;
    threads_.push_back(Thread{id, done, std::jthread([body = std::move(body), done](std::stop_token stop) {
                                body(stop);
                                done->store(true);
                              })});
    return id;
  }
  // Asks one poller to stop, without waiting for it.
  void Stop(uint64_t id) {
    std::lock_guard lock(mu_);
    for (auto& t : threads_) {
      if (t.id == id) t.thread.request_stop();
    }
  }
  void StopAll() {
    std::vector<Thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.thread.request_stop();
    threads.clear();  // joins
  }

 private:
  struct Thread {
    uint64_t id;
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  // Joins the threads that have ended (they no longer need mu_).
  void Reap() {
    std::erase_if(threads_, [](const Thread& t) { return t.done->load(); });
  }

  std::mutex mu_;
  uint64_t nextId_ = 1;
  std::vector<Thread> threads_;
};

PollerThreads& Pollers() {
  static PollerThreads pollers;
  return pollers;
}

}  // namespace

bool InterruptibleSleep(std::chrono::seconds period, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, period, [] { return false; });
  return !stop.stop_requested();
}

std::chrono::seconds PollPeriod::Current() {
  const int64_t configured = config::SchemaCacheUpdateFreq();
  if (configured > 0) {
    lastReported_ = 1;
    return std::chrono::seconds(configured);
  }
  // A period of zero or below would poll the server without pause.
  if (configured != lastReported_) {
    lastReported_ = configured;
    logger::LogEventError(
        "Schema Cache Update Frequency must be positive, polling every " +
            std::to_string(config::DefaultSchemaCacheUpdateFreq) + " seconds",
        {{"treeName", std::string(ldap::TreeNameOf(tree_))}, {"SchemaCacheUpdateFreq", configured}});
  }
  return std::chrono::seconds(config::DefaultSchemaCacheUpdateFreq);
}

SchemaPoller::SchemaPoller(std::string treeName, std::string serverAddress, SleepFn sleep,
                           NextConnFn nextConn, uint64_t generation)
    : tree_(std::move(treeName)),
      server_(std::move(serverAddress)),
      sleep_(std::move(sleep)),
      nextConn_(std::move(nextConn)),
      period_(tree_),
      generation_(generation != 0 ? generation : SchemaGeneration(tree_)) {}

bool SchemaPoller::Step(std::stop_token stop) {
  if (!sleep_(period_.Current(), stop)) return false;
  PollOnce();
  return true;
}

void SchemaPoller::Run(std::stop_token stop) {
  while (!stop.stop_requested() && Step(stop)) {
  }
}

void SchemaPoller::PollOnce() {
  // The check and the rebuild it may start are one piece of work with one deadline.
  ldapclient::ScopedDeadline whole(std::chrono::steady_clock::now() + kBackgroundReadTime);
  auto check = IsSchemaUpdated(tree_);
  if (check) {
    // Recording the timestamp only after a good rebuild makes a failed one retry at the next poll.
    if (check->changed && !GetComplexAttributeToSkarnSyntaxMap(tree_, generation_)) {
      SetSchemaModifyTime(tree_, std::move(check->modifyTimestamp), generation_);
    }
  } else if (utils::ParseErrorToJson(&check.error()).Code == ldapclient::ErrorNetwork) {
    Redial();
  }
  NotifyListeners(tree_);
}

void SchemaPoller::Redial() {
  if (nextConn_) {
    // A tree of a server that a client named goes on with another of its own users' connections.
    if (ldapclient::ConnPtr next = nextConn_()) ReplaceSchemaConn(tree_, generation_, std::move(next));
    return;
  }
  // The service account's password goes to the configured server only.
  if (!ldap::IsConfiguredServer(server_)) return;
  auto conn = DialDirectory(server_);
  if (!conn) return;  // the next period tries again
  const std::string bindDN = config::LDAPBind();
  if (!bindDN.empty()) {
    if (auto r = (*conn)->Bind(bindDN, ServiceAccountPassword(bindDN)); !r) {
      logger::LogEventError(r.error().Text(), {{"treeName", std::string(ldap::TreeNameOf(tree_))},
                                               {"ldapServer", server_},
                                               {"ldapBind", bindDN}});
      (*conn)->Close();
      return;
    }
  }
  // The dead connection belongs to whoever dialled it (a session closes its own): it is not closed here.
  // The new one is this poller's own until the tree takes it.
  if (!ReplaceSchemaConn(tree_, generation_, *conn)) (*conn)->Close();
}

void UpdateSchemaCache(const std::string& treeName, const std::string& serverAddress, std::stop_token stop) {
  SchemaPoller(treeName, serverAddress).Run(stop);
}

void StartUpdateSchemaCache(const std::string& treeName, const std::string& serverAddress) {
  const uint64_t generation = SchemaGeneration(treeName);
  Pollers().Start([treeName, serverAddress, generation](std::stop_token stop) {
    SchemaPoller(treeName, serverAddress, InterruptibleSleep, {}, generation).Run(stop);
  });
}

uint64_t StartSessionSchemaPoller(const std::string& treeName, const std::string& serverAddress,
                                  NextConnFn nextConn) {
  const uint64_t generation = SchemaGeneration(treeName);
  return Pollers().Start([treeName, serverAddress, nextConn, generation](std::stop_token stop) {
    SchemaPoller(treeName, serverAddress, InterruptibleSleep, nextConn, generation).Run(stop);
  });
}

void StopSchemaPoller(uint64_t id) { Pollers().Stop(id); }

void StopSchemaPollers() { Pollers().StopAll(); }

void AddSchemaPollListener(PollListener listener) {
  std::lock_guard lock(listenersMu);
  Listeners().push_back(std::move(listener));
}

}  // namespace quellis::schemacache
