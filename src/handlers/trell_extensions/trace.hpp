#pragma once
// Policy script trace: switches the engine's trace of policy elements on or off for the policies of a
// driver, or of every driver of a driver set, by rewriting the policy documents ("XmlData") in the
// directory. The request is answered 204 at once; the rewriting runs afterwards as tasks on one
// bounded executor of the process, which the service stops at shutdown.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/session.hpp"
#include "handlers/trell_extensions/log_events.hpp"
#include "http/server.hpp"
#include "ldapclient/error.hpp"

namespace quellis::trell_extensions {

// The trace mark as it stands in a start tag, right after the element name.
inline constexpr std::string_view kNoTraceMark = " notrace=\"true\"";

// The trace actions.
inline constexpr int64_t kTraceAll = 1;
inline constexpr int64_t kTraceNothing = 2;
inline constexpr int64_t kTraceRules = 3;
inline constexpr int64_t kTraceNoRules = 4;

// The body of a trace request (decoded strictly).
struct ScriptTraceRequest {
  int64_t traceAction = 0;
  bool publisherTrace = false;
  bool subscriberTrace = false;
  std::vector<std::string> policyDNList;
};

// One selected policy reference of a driver.
struct PolicyRef {
  std::string dn;
  int64_t setNumber = 0;
};

// The trace tag table: "<" + element name of every element the trace can leave out, in table order.
std::vector<std::string> GetRuleConsArray();

// The document rewritten for `action` (1 to 4; any other leaves it unchanged). Marks go only on whole
// element names: the name followed by white space, "/" or ">". Linear in the text.
std::string updatexml(std::string_view doc, int64_t action);

// The document with the mark removed from every start tag that begins with "<rule"; the scan stops at
// a "<rule" that no ">" follows.
std::string ruleTraceOff(std::string_view doc);

// Whether a policy of set number `setNumber` is rewritten for the two channel flags.
bool PolicySetSelected(int64_t setNumber, bool publisherTrace, bool subscriberTrace);

// The driver's policy references (its "Velkor-Policies" values "<dn>#<field>#<set>..."), in value order,
// that the flags select. A failed search gives its error.
std::expected<std::vector<PolicyRef>, ldapclient::Error> getPolicies(const std::string& driverDN,
                                                                     bool publisherTrace,
                                                                     bool subscriberTrace,
                                                                     const auth::Session& session);

// The task bodies. `stop` ends a driver's task after the policy it is on.
void setScriptTrace(const std::string& driverDN, const ScriptTraceRequest& request,
                    const auth::Session& session, std::stop_token stop);
void setDriverSetScriptTrace(const std::string& setDN, const ScriptTraceRequest& request,
                             const auth::Session& session, std::stop_token stop);

// The route handler of the driver route or of the driver-set route.
http::Handler VelkorScriptTraceHandler(RouteObject object);

// Threads that run trace tasks.
inline constexpr size_t kTraceThreads = 4;
// Trace tasks waiting for a thread at most. Each holds a copy of its request and session, so the bound
// keeps what repeated requests can pile up in memory; a request that finds the queue full is refused
// (503) and changes nothing.
inline constexpr size_t kTraceQueueLimit = 64;
inline constexpr std::string_view kTraceQueueFull =
    "Too many script trace requests are waiting; try again later";

// A fixed number of threads, started as tasks arrive, running queued tasks in order, with at most
// `maxQueued` tasks waiting. Stop drops what is queued, asks the running tasks to stop and joins the
// threads; later tasks are dropped.
class TaskExecutor {
 public:
  using Task = std::function<void(std::stop_token)>;

  explicit TaskExecutor(size_t threads, size_t maxQueued = kTraceQueueLimit);
  ~TaskExecutor();
  TaskExecutor(const TaskExecutor&) = delete;
  TaskExecutor& operator=(const TaskExecutor&) = delete;

  // False when the executor has stopped or its queue is full (the task is dropped).
  bool Post(Task task);
  void Stop();
  // Waits until nothing is queued or running, or `timeout` passes; true when idle.
  bool WaitIdle(std::chrono::milliseconds timeout);
  // Threads started so far.
  size_t Threads() const;

 private:
  void Loop(std::stop_token stop);

  const size_t max_;
  const size_t maxQueued_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable idle_;
  std::deque<Task> queue_;
  size_t running_ = 0;
  size_t waiting_ = 0;  // threads waiting for a task
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

// The process's executor of trace tasks (four threads, kTraceQueueLimit waiting).
TaskExecutor& TraceTasks();
// Stops the trace tasks (the service's shutdown).
void StopTraceTasks();
// For tests: waits until every trace task started so far, and the tasks they started, have ended.
bool WaitForTraceTasksForTest(std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace quellis::trell_extensions
