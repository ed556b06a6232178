#pragma once
// The schema poller of a tree: every SchemaCacheUpdateFreq seconds it asks whether cn=schema's
// "modifyTimestamp" changed and rebuilds the tree's tables when it did. A schema connection that has
// died (result code 200) is replaced: on the configured server by a newly dialled one bound as the
// service account; on a server that a client named (which never gets the service account's
// credentials) by another live connection of the tree's own sessions.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ldapclient/conn.hpp"

namespace quellis::schemacache {

// Waits `period`; returns false when `stop` was requested before the period ended.
using SleepFn = std::function<bool(std::chrono::seconds period, std::stop_token stop)>;

// The real wait, cut short by a stop request.
bool InterruptibleSleep(std::chrono::seconds period, std::stop_token stop);

// The poll period: SchemaCacheUpdateFreq seconds; a value of zero or below is taken as 900, and an
// error record says so (once per poller while the value stays the same).
class PollPeriod {
 public:
  explicit PollPeriod(std::string treeName) : tree_(std::move(treeName)) {}
  std::chrono::seconds Current();

 private:
  std::string tree_;
  int64_t lastReported_ = 1;
};

// The next connection of a session tree's schema poller (null: none now).
using NextConnFn = std::function<ldapclient::ConnPtr()>;

class SchemaPoller {
 public:
  // Without `nextConn` a dead connection is replaced by a service-account connection, and only when
  // `serverAddress` is the configured server. The poller works for the tree's slot of `generation`
  // (0: the one of this moment, SchemaGeneration): once the tree has ended or been met again, its
  // rebuilds, timestamps and connections are written nowhere.
  SchemaPoller(std::string treeName, std::string serverAddress, SleepFn sleep = InterruptibleSleep,
               NextConnFn nextConn = {}, uint64_t generation = 0);

  // Sleeps one period, then polls; false when stopped during the sleep.
  bool Step(std::stop_token stop);
  // Steps until stopped.
  void Run(std::stop_token stop);
  // One poll: the change check, then a rebuild (the timestamp is recorded only after it succeeded),
  // or the redial of a dead connection; then the poll listeners.
  void PollOnce();

 private:
  void Redial();

  std::string tree_;
  std::string server_;
  SleepFn sleep_;
  NextConnFn nextConn_;
  PollPeriod period_;
  uint64_t generation_;
};

// The poller of a tree on the caller's thread; returns only when `stop` is requested (never with the
// default token).
void UpdateSchemaCache(const std::string& treeName, const std::string& serverAddress,
                       std::stop_token stop = {});

// Starts the tree's poller on a thread owned by this module (stopped and joined at process exit).
void StartUpdateSchemaCache(const std::string& treeName, const std::string& serverAddress);
// Starts the poller of a tree first met on a server that a client named: its dead connection is
// replaced by `nextConn`. Gives its id for StopSchemaPoller.
uint64_t StartSessionSchemaPoller(const std::string& treeName, const std::string& serverAddress,
                                  NextConnFn nextConn);
// Asks that poller to stop, without waiting: it ends at its next wait or after its current poll.
void StopSchemaPoller(uint64_t id);
// Stops and joins every poller (tests, shutdown).
void StopSchemaPollers();

// Called on the poller's thread after every poll with the tree name (other schema caches of the tree
// use it to retry fills that found nothing).
using PollListener = std::function<void(const std::string& treeName)>;
void AddSchemaPollListener(PollListener listener);

}  // namespace quellis::schemacache
