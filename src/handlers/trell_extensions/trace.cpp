/*
 * Switches script tracing of policies by adding a mark to start tags in their stored XML or taking
 * it out. The POST handler checks the body, queues the work on a bounded thread pool and answers
 * before the work is done, so later failures reach only the log. A driver set's task posts one
 * task per driver; a driver's task looks up its policies, unless the request names them, and
 * rewrites them one by one. The pool's threads share a queue and its counters under one mutex.
 */
#include "handlers/trell_extensions/trace.hpp"

#include <charconv>
#include <unordered_set>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldap/request_json.hpp"
#include "logger/logger.hpp"

namespace quellis::trell_extensions {

namespace {

// The element names that kTraceNothing marks; an element not listed here stays unmarked under that
// action. Names are compared whole and with letter case, so "token-map" does not cover
// "token-map-source-col", which has its own entry.
constexpr std::string_view kRuleConsNames[] = {
    "rule",
    "and",
    "or",
    "if-association",
    "if-attr",
    "if-class-name",
    "if-dest-attr",
    "if-dest-dn",
    "if-entitlement",
    "if-global-variable",
    "if-local-variable",
    "if-named-password",
    "if-op-attr",
    "if-op-entitlement",
    "if-op-property",
    "if-operation",
    "if-password",
    "if-src-attr",
    "if-src-dn",
    "if-xml-attr",
    "if-xpath",
    "do-add-association",
    "do-add-dest-attr-value",
    "do-add-dest-object",
    "do-add-role",
    "do-add-src-attr-value",
    "do-add-src-object",
    "do-append-xml-element",
    "do-append-xml-text",
    "do-auto-move",
    "do-auto-rename",
    "do-break",
    "do-clear-dest-attr-value",
    "do-clear-src-attr-value",
    "do-clear-op-property",
    "do-clear-sso-credential",
    "do-clone-op-attr",
    "do-clone-xpath",
    "do-create-resource",
    "do-create-role",
    "do-delete-dest-object",
    "do-delete-src-object",
    "do-delete-resource",
    "do-delete-role",
    "do-find-matching-object",
    "do-for-each",
    "do-generate-event",
    "do-generate-xdas-event",
    "do-if",
    "do-implement-entitlement",
    "do-modify-role",
    "do-modify-resource",
    "do-move-dest-object",
    "do-move-src-object",
    "do-reformat-op-attr",
    "do-remove-association",
    "do-remove-dest-attr-value",
    "do-remove-role",
    "do-remove-src-attr-value",
    "do-rename-dest-object",
    "do-rename-op-attr",
    "do-rename-src-object",
    "do-send-email-from-template",
    "do-send-email",
    "do-set-default-attr-value",
    "do-set-dest-attr-value",
    "do-set-dest-password",
    "do-set-local-variable",
    "do-set-op-association",
    "do-set-op-class-name",
    "do-set-op-dest-dn",
    "do-set-op-property",
    "do-set-op-src-dn",
    "do-set-op-template-dn",
    "do-set-src-attr-value",
    "do-set-sso-credential",
    "do-set-sso-passphrase",
    "do-set-xml-attr",
    "do-set-src-password",
    "do-start-workflow",
    "do-status",
    "do-strip-op-attr",
    "do-strip-xpath",
    "do-trace-message",
    "do-veto-if-op-attr-not-available",
    "do-veto",
    "do-while",
    "do-add-resource",
    "do-remove-resource",
    "do-set-named-password",
    "do-remove-named-password",
    "do-invoke-rest-endpoint",
    "token-added-entitlement",
    "token-association",
    "token-attr",
    "token-base64-decode",
    "token-base64-encode",
    "token-char",
    "token-class-name",
    "token-convert-time",
    "token-dest-attr",
    "token-dest-dn",
    "token-dest-name",
    "token-document",
    "token-entitlement",
    "token-escape-for-dest-dn",
    "token-escape-for-src-dn",
    "token-generate-password",
    "token-global-variable",
    "token-join",
    "token-local-variable",
    "token-lower-case",
    "token-named-password",
    "token-map",
    "token-op-attr",
    "token-op-property",
    "token-operation",
    "token-parse-dn",
    "token-password",
    "token-query",
    "token-removed-attr",
    "token-removed-entitlement",
    "token-replace-all",
    "token-replace-first",
    "token-resolve",
    "token-split",
    "token-src-attr",
    "token-src-dn",
    "token-src-name",
    "token-substring",
    "token-text",
    "token-time",
    "token-unique-name",
    "token-unmatched-src-dn",
    "token-upper-case",
    "token-xml-parse",
    "token-xml-serialize",
    "token-xpath",
    "token-map-source-col",
    "token-json-object",
    "token-json-array",
};

const std::unordered_set<std::string_view>& RuleConsNames() {
  // The views point at string literals, so they stay valid for the whole run.
  static const std::unordered_set<std::string_view> names(std::begin(kRuleConsNames),
                                                          std::end(kRuleConsNames));
  return names;
}

// What ends an element name.
bool EndsName(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>'; }

// The element name that starts at `pos` (behind a "<"): up to white space, "/", ">", "<" or the end.
size_t NameEnd(std::string_view doc, size_t pos) {
  while (pos < doc.size() && !EndsName(doc[pos]) && doc[pos] != '<') ++pos;
  return pos;
}

// Cuts out the mark wherever it stands in the text, not only inside start tags. Text without a
// mark comes back unchanged.
std::string RemoveMarks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    const size_t hit = text.find(kNoTraceMark, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    pos = hit + kNoTraceMark.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Marks every whole-name start tag of the table's names that occur at least once followed by a blank
// or ">" (a name seen only as <name/> stays unmarked).
std::string MarkEverything(std::string_view doc) {
  const auto& table = RuleConsNames();
  // Names are collected in a first pass and marked in a second, because a <name/> can stand before
  // the tag that qualifies its name: in "<do-if/><do-if>" both tags get the mark. The views point
  // into `doc`.
  std::unordered_set<std::string_view> marked;
  for (size_t pos = doc.find('<'); pos != std::string_view::npos; pos = doc.find('<', pos)) {
    const size_t end = NameEnd(doc, pos + 1);
    // In "</and>" NameEnd stops at once on the "/", so a closing tag fails this test, and in the
    // second pass its empty name is not in the set.
    if (end < doc.size() && (doc[end] == ' ' || doc[end] == '>')) {
      std::string_view name = doc.substr(pos + 1, end - pos - 1);
      if (table.contains(name)) marked.insert(name);
    }
    // The search resumes where the name ended, at least one past the "<", so the loop moves
    // forward. A "<" that cut the name short is found next.
    pos = end > pos + 1 ? end : pos + 1;
  }
  if (marked.empty()) return std::string(doc);
  std::string out;
  out.reserve(doc.size() + doc.size() / 8);
  size_t copied = 0;
  for (size_t pos = doc.find('<'); pos != std::string_view::npos; pos = doc.find('<', pos)) {
    const size_t end = NameEnd(doc, pos + 1);
    if (end < doc.size() && marked.contains(doc.substr(pos + 1, end - pos - 1))) {
      // The mark goes directly behind the name, ahead of attributes, "/" or ">". The rest of the
      // tag is copied with the next piece or by the final append.
      out.append(doc.substr(copied, end - copied));
      out.append(kNoTraceMark);
      copied = end;
    }
    pos = end > pos + 1 ? end : pos + 1;
  }
  out.append(doc.substr(copied));
  return out;
}

// The mark after every "<rule" that is a whole element name.
std::string MarkRules(std::string_view doc) {
  std::string out;
  out.reserve(doc.size() + doc.size() / 16);
  size_t copied = 0;
  for (size_t pos = doc.find("<rule"); pos != std::string_view::npos; pos = doc.find("<rule", pos + 5)) {
    // 5 is the length of "<rule". For "<rules>" the character here is "s", which does not end a
    // name, so that tag is left alone; "</rule>" is not found by the search at all.
    const size_t end = pos + 5;
    if (end < doc.size() && EndsName(doc[end])) {
      out.append(doc.substr(copied, end - copied));
      out.append(kNoTraceMark);
      copied = end;
    }
  }
  out.append(doc.substr(copied));
  return out;
}

std::optional<int64_t> Decimal(std::string_view text) {
  // from_chars takes a minus sign but no plus sign, so one plus is removed first. The whole text
  // must be a number that fits: "07" gives 7, while "", "+", "14x" and a value beyond 64 bits give
  // none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

nlohmann::json RequestJson(const std::string& dn, const ScriptTraceRequest& r) {
  return {{"dn", dn},
          {"traceAction", r.traceAction},
          {"publisherTrace", r.publisherTrace},
          {"subscriberTrace", r.subscriberTrace},
          {"policyDNList", r.policyDNList}};
}

logger::Fields Fields(const auth::Session& s, logger::Fields extra) {
  return driver::SessionFields(s, std::move(extra));
}

// Rewrites one policy: read its "XmlData", rewrite a policy document and store it.
void TracePolicy(const std::string& policyDN, int64_t action, const auth::Session& session) {
  auto result = LDAPSearchGeneric(policyDN, ldapclient::ScopeBaseObject, "(objectClass=Velkor-Rule)",
                                  {"XmlData"}, session);
  if (!result) {
    // Built only for the log entry, so that it shows a search equal to the one that failed.
    auto request = ldapclient::NewSearchRequest(
        policyDN, ldapclient::ScopeBaseObject, ldapclient::NeverDerefAliases,
        ldapclient::SearchBound::BaseRead(), 0, false, "(objectClass=Velkor-Rule)", {"XmlData"},
        frame::SessionControls(session));
    logger::LogEventError(
        "Error while reading policies data to update script trace : " + result.error().Text(),
        Fields(session, {{"request ", logger::RawJson{ldap::SearchRequestJson(request)}}}));
    return;
  }
  // An object that does not match the Velkor-Rule filter is passed over without a log entry.
  if (result->Entries.empty()) return;
  for (const auto& attribute : result->Entries.front().Attributes) {
    if (attribute.Values.empty()) continue;
    const std::string& value = attribute.Values.front();
    // A value without "<policy" is some other kind of document and is not written back.
    if (value.find("<policy") == std::string::npos) continue;
    if (auto err = UpdateXmlAttribute(policyDN, updatexml(value, action), session)) {
      // Logged once and not retried: the next request for the same policies writes it again.
      logger::LogEventError("Error while storing policy to update script trace : " + err->Text(),
                            Fields(session, {{"policyDN", policyDN}}));
    }
  }
}

// When `ok` comes back false the returned request must not be used. The path's dn is not known
// here, so the log entry shows it empty.
ScriptTraceRequest DecodedRequest(frame::Caller& caller, bool& ok) {
  ScriptTraceRequest r;
  auto decoded = frame::DecodeBody(caller.request,
                                   {{"traceAction", &r.traceAction},
                                    {"publisherTrace", &r.publisherTrace},
                                    {"subscriberTrace", &r.subscriberTrace},
                                    {"policyDNList", &r.policyDNList}},
                                   frame::Keys::Strict);
  ok = static_cast<bool>(decoded);
  if (!decoded) {
    logger::LogEventError("Decode error:" + decoded.error().message,
                          Fields(caller.session, {{"Decode Request", RequestJson("", r)}}));
  }
  return r;
}

void updateScriptTrace(frame::Caller& caller, RouteObject object) {
  const std::string dn = driver::PathDN(caller);
  bool ok = false;
  ScriptTraceRequest request = DecodedRequest(caller, ok);
  if (!ok) return frame::AnswerEmpty(caller.response, 400);
  // Refused here, before anything is queued, since updatexml would return the text unchanged for
  // an unknown action and the policies would be written back for nothing.
  if (request.traceAction < kTraceAll || request.traceAction > kTraceNoRules) {
    return frame::AnswerEmpty(caller.response, 400);
  }
  logger::LogEventInfo("velkor script tracing request",
                       Fields(caller.session, {{"setScriptTrace", RequestJson(dn, request)}}));
  // The task keeps a copy of the session record: its connection by shared ownership, never the
  // session itself, which may end (and close the connection) while the task runs.
  auth::Session session = caller.session;
  bool queued = false;
  if (object == RouteObject::DriverSet) {
    // For a driver set both channels are traced, whatever the body says.
    request.publisherTrace = true;
    request.subscriberTrace = true;
    queued = TraceTasks().Post([dn, request, session](std::stop_token stop) {
      setDriverSetScriptTrace(dn, request, session, stop);
    });
  } else {
    queued = TraceTasks().Post(
        [dn, request, session](std::stop_token stop) { setScriptTrace(dn, request, session, stop); });
  }
  if (!queued) {
    // Too much trace work waits already (or the service is stopping): nothing was started.
    logger::LogEventError(std::string(kTraceQueueFull), Fields(caller.session, {}));
    return frame::AnswerString(caller.response, 503, kTraceQueueFull);
  }
  // 204 says that the work was queued, not that it was done.
  frame::AnswerEmpty(caller.response, 204);
}

}  // namespace

// Gives the table's names in their order, each with a leading "<": the first is "<rule".
std::vector<std::string> GetRuleConsArray() {
  std::vector<std::string> out;
  out.reserve(std::size(kRuleConsNames));
  for (auto name : kRuleConsNames) out.push_back("<" + std::string(name));
  return out;
}

// Takes the mark out of rule start tags only, so marks on other elements survive. Each stretch
// from "<rule" to the next ">" is cleaned by RemoveMarks and everything between is copied as it
// stands. The name is not checked for its end, so a longer name that begins with "rule" is cleaned
// as well.
std::string ruleTraceOff(std::string_view doc) {
  std::string out;
  out.reserve(doc.size());
  size_t copied = 0;
  for (size_t pos = doc.find("<rule"); pos != std::string_view::npos; pos = doc.find("<rule", pos)) {
    const size_t close = doc.find('>', pos);
    // An unfinished tag at the end of the text is left as it is; the append after the loop copies
    // it.
    if (close == std::string_view::npos) break;
    out.append(doc.substr(copied, pos - copied));
    out.append(RemoveMarks(doc.substr(pos, close + 1 - pos)));
    copied = close + 1;
    pos = close + 1;
  }
  out.append(doc.substr(copied));
  return out;
}

// Returns the new text for one action. Both actions that add marks remove the old ones first, so
// running the same action again gives the same text instead of a second mark on each tag.
// kTraceRules and kTraceNoRules change rule tags only.
std::string updatexml(std::string_view doc, int64_t action) {
  switch (action) {
    case kTraceAll:
      return RemoveMarks(doc);
    case kTraceNothing:
      return MarkEverything(RemoveMarks(doc));
    case kTraceRules:
      return ruleTraceOff(doc);
    case kTraceNoRules:
      return MarkRules(ruleTraceOff(doc));
    default:
      return std::string(doc);
  }
}

// Sets 0, 1, 2, 15 and 16 belong to both channels. From 4 to 13 the even numbers follow the
// subscriber flag and the odd ones the publisher flag: set 5 is taken only with publisherTrace,
// set 4 only with subscriberTrace. Other numbers, such as 3 and 14, are not taken.
bool PolicySetSelected(int64_t setNumber, bool publisherTrace, bool subscriberTrace) {
  switch (setNumber) {
    case 0:
    case 1:
    case 2:
    case 15:
    case 16:
      return true;
    case 5:
    case 7:
    case 9:
    case 11:
    case 13:
      return publisherTrace;
    case 4:
    case 6:
    case 8:
    case 10:
    case 12:
      return subscriberTrace;
    default:
      return false;
  }
}

std::expected<std::vector<PolicyRef>, ldapclient::Error> getPolicies(const std::string& driverDN,
                                                                     bool publisherTrace,
                                                                     bool subscriberTrace,
                                                                     const auth::Session& session) {
  auto request = ldapclient::NewSearchRequest(
      driverDN, ldapclient::ScopeBaseObject, ldapclient::NeverDerefAliases,
      ldapclient::SearchBound::BaseRead(), 0, false, "(objectClass=Velkor-Driver)", {"Velkor-Policies"},
      frame::SessionControls(session));
  auto [result, err] = session.Conn->Search(request);
  if (err) return std::unexpected(std::move(*err));
  std::vector<PolicyRef> out;
  // A driver that the search does not find gives an empty list, not an error, and then no policy
  // is changed.
  if (result.Entries.empty()) return out;
  for (const auto& attribute : result.Entries.front().Attributes) {
    if (attribute.Name != "Velkor-Policies") continue;
    for (const auto& value : attribute.Values) {
      std::vector<std::string_view> fields;
      std::string_view rest = value;
      // Cuts the value at "#" into at most three fields: "cn=a,o=b#2#5" gives the policy's DN, "2"
      // and set 5. The second field is not used here. Text behind a third "#" is ignored, and a
      // value with fewer than three fields is skipped.
      for (size_t hash = rest.find('#'); fields.size() < 3; hash = rest.find('#')) {
        fields.push_back(rest.substr(0, hash));
        if (hash == std::string_view::npos) break;
        rest.remove_prefix(hash + 1);
      }
      if (fields.size() < 3) continue;
      auto set = Decimal(fields[2]);
      if (!set || !PolicySetSelected(*set, publisherTrace, subscriberTrace)) continue;
      out.push_back({std::string(fields[0]), *set});
    }
    break;
  }
  return out;
}

void setScriptTrace(const std::string& driverDN, const ScriptTraceRequest& request,
                    const auth::Session& session, std::stop_token stop) {
  std::vector<std::string> policies = request.policyDNList;
  // Policies named in the request are used as given; the channel flags count only when the list is
  // empty.
  if (policies.empty()) {
    auto found = getPolicies(driverDN, request.publisherTrace, request.subscriberTrace, session);
    if (!found) {
      logger::LogEventError("Error while reading policies to update script trace : " + found.error().Text(),
                            Fields(session, {{"request ", RequestJson(driverDN, request)}}));
      return;
    }
    for (auto& p : *found) policies.push_back(std::move(p.dn));
  }
  for (const auto& policyDN : policies) {
    // Checked between policies, so a stop waits for the policy in hand and leaves the remaining
    // ones unchanged.
    if (stop.stop_requested()) return;
    TracePolicy(policyDN, request.traceAction, session);
  }
}

void setDriverSetScriptTrace(const std::string& setDN, const ScriptTraceRequest& request,
                             const auth::Session& session, std::stop_token stop) {
  // Finds the drivers directly below the set. The task for each of them then looks up its own
  // policies.
  auto search =
      ldapclient::NewSearchRequest(setDN, ldapclient::ScopeSingleLevel, ldapclient::NeverDerefAliases,
                                   ldapclient::SearchBound::Collected(), 0, false,
                                   "(objectClass=VELKOR-Driver)", {}, frame::SessionControls(session));
  auto [result, err] = session.Conn->Search(search);
  if (err) {
    logger::LogEventError("Error while reading searchin for drivers in script trace : " + err->Text(),
                          Fields(session, {{"request ", logger::RawJson{ldap::SearchRequestJson(search)}}}));
    return;
  }
  for (const auto& entry : result.Entries) {
    if (stop.stop_requested()) return;
    // A driver that finds the queue full is done by this task itself: the request has been answered,
    // so no driver may be dropped, and nothing more waits in memory.
    if (!TraceTasks().Post([dn = entry.DN, request, session](std::stop_token s) {
          setScriptTrace(dn, request, session, s);
        })) {
      // Runs under this task's own stop token, so stopping the pool ends this work too.
      setScriptTrace(entry.DN, request, session, stop);
    }
  }
}

http::Handler VelkorScriptTraceHandler(RouteObject object) {
  // `object` is captured by value, so each handler keeps its own choice between driver and driver
  // set after this call returns.
  return frame::Dispatch({{"POST", "/velkorScriptTrace",
                           frame::WithSession(driver::kEngineRoute,
                                              [object](frame::Caller& c) { updateScriptTrace(c, object); })}},
                         400);
}

// --- the executor ---------------------------------------------------------------------------------------

TaskExecutor::TaskExecutor(size_t threads, size_t maxQueued)
    : max_(threads == 0 ? 1 : threads), maxQueued_(maxQueued) {}

TaskExecutor::~TaskExecutor() { Stop(); }

// Returns false when the pool is stopped or maxQueued_ tasks are waiting; running tasks do not
// count towards that limit. The task is then not kept, and the caller decides what becomes of the
// work.
bool TaskExecutor::Post(Task task) {
  std::lock_guard lock(mu_);
  if (stopped_ || queue_.size() >= maxQueued_) return false;
  queue_.push_back(std::move(task));
  // Threads start on demand, when none is waiting and the limit allows it. If all are busy at the
  // limit, the notification wakes nobody, but the task is not lost: a thread looks at the queue
  // again before it sleeps.
  if (waiting_ == 0 && threads_.size() < max_) {
    threads_.emplace_back([this](std::stop_token stop) { Loop(stop); });
  } else {
    cv_.notify_one();
  }
  return true;
}

// Body of each pool thread: takes one task at a time, oldest first, until a stop. The mutex is
// held except while waiting and while a task runs. An exception leaving a task would end the
// process, so tasks must handle their own.
void TaskExecutor::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++waiting_;
    // Returns false when a stop was requested and the queue is empty, which ends the thread.
    const bool got = cv_.wait(lock, stop, [this] { return !queue_.empty(); });
    --waiting_;
    if (!got || stopped_) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    // The task must run without the mutex: a driver set's task calls Post, which locks it, and
    // would otherwise block itself.
    lock.unlock();
    task(stop);
    // Destroys what the task captured, such as its session copy, outside the mutex and before the
    // task stops counting as running. Once WaitIdle reports idle, those copies are gone.
    task = nullptr;
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

// Drops the waiting tasks, asks the running ones to end and waits for them. A second call finds no
// threads and does nothing more, so the destructor may follow an explicit stop. It must not be
// called from a pool task, as a thread cannot join itself.
void TaskExecutor::Stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
    // The threads are moved out so that they can be joined without the mutex, which each of them
    // needs in order to leave Loop.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.request_stop();
  threads.clear();  // joins: running tasks end after the step they are on
  // Clearing the queue can make the pool idle without a task finishing, so waiters in WaitIdle are
  // woken here as well.
  idle_.notify_all();
}

// True once nothing runs or waits, false when the time runs out first. A driver set's task posts
// its drivers while it still counts as running, so the pool does not look idle between the two
// stages.
bool TaskExecutor::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return running_ == 0 && queue_.empty(); });
}

// Counts the threads started so far, busy or not; it is 0 before the first Post and again after
// Stop.
size_t TaskExecutor::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

// The one pool for all trace work, created on first use. A stop is final: later Posts are refused,
// and the handler then answers 503.
TaskExecutor& TraceTasks() {
  static TaskExecutor executor(kTraceThreads);
  return executor;
}

void StopTraceTasks() { TraceTasks().Stop(); }

bool WaitForTraceTasksForTest(std::chrono::milliseconds timeout) { return TraceTasks().WaitIdle(timeout); }

}  // namespace quellis::trell_extensions
