#include "schemacache/poller.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "config/settings.hpp"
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

class PollerThreads {
 public:
  ~PollerThreads() { StopAll(); }
  void Start(const std::string& tree, const std::string& server) {
    std::lock_guard lock(mu_);
    threads_.emplace_back([tree, server](std::stop_token stop) { UpdateSchemaCache(tree, server, stop); });
  }
  void StopAll() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.request_stop();
    threads.clear();  // joins
  }

 private:
  std::mutex mu_;
  std::vector<std::jthread> threads_;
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
    logger::LogEventError("Schema Cache Update Frequency must be positive, polling every " +
                              std::to_string(config::DefaultSchemaCacheUpdateFreq) + " seconds",
                          {{"treeName", tree_}, {"SchemaCacheUpdateFreq", configured}});
  }
  return std::chrono::seconds(config::DefaultSchemaCacheUpdateFreq);
}

SchemaPoller::SchemaPoller(std::string treeName, std::string serverAddress, SleepFn sleep)
    : tree_(std::move(treeName)),
      server_(std::move(serverAddress)),
      sleep_(std::move(sleep)),
      period_(tree_) {}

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
  auto check = IsSchemaUpdated(tree_);
  if (check) {
    // Recording the timestamp only after a good rebuild makes a failed one retry at the next poll.
    if (check->changed && !GetComplexAttributeToSkarnSyntaxMap(tree_)) {
      SetSchemaModifyTime(tree_, std::move(check->modifyTimestamp));
    }
  } else if (utils::ParseErrorToJson(&check.error()).Code == ldapclient::ErrorNetwork) {
    Redial();
  }
  NotifyListeners(tree_);
}

void SchemaPoller::Redial() {
  auto conn = DialDirectory(server_);
  if (!conn) return;  // the next period tries again
  const std::string bindDN = config::LDAPBind();
  if (!bindDN.empty()) {
    if (auto r = (*conn)->Bind(bindDN, ServiceAccountPassword(bindDN)); !r) {
      logger::LogEventError(r.error().Text(),
                            {{"treeName", tree_}, {"ldapServer", server_}, {"ldapBind", bindDN}});
      (*conn)->Close();
      return;
    }
  }
  // The dead connection belongs to whoever dialled it (a session closes its own): it is not closed here.
  SetSchemaConn(tree_, std::move(*conn));
}

void UpdateSchemaCache(const std::string& treeName, const std::string& serverAddress, std::stop_token stop) {
  SchemaPoller(treeName, serverAddress).Run(stop);
}

void StartUpdateSchemaCache(const std::string& treeName, const std::string& serverAddress) {
  Pollers().Start(treeName, serverAddress);
}

void StopSchemaPollers() { Pollers().StopAll(); }

void AddSchemaPollListener(PollListener listener) {
  std::lock_guard lock(listenersMu);
  Listeners().push_back(std::move(listener));
}

}  // namespace quellis::schemacache
