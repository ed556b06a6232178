/*
 * Reports a driver's state from the engine, and starts, stops or restarts one driver or all
 * drivers found under a set. The handlers check rights and pass the stored attribute values to
 * SetState, which decides whether the action applies, sends it and polls the engine until the
 * state settles, the polls run out or the deadline passes. A set is worked through one driver
 * after another on the request's own thread. Engine errors during a change are logged and not
 * answered, so the client sees the outcome as a state code. The replaceable sleeper is the one
 * piece of state kept between requests, and a mutex guards it.
 */
#include <charconv>
#include <mutex>
#include <thread>
#include <vector>

#include "blocking/blocking.hpp"
#include "config/settings.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/driver_control.hpp"
#include "handlers/trell_extensions/records.hpp"
#include "handlers/trell_extensions/search.hpp"
#include "handlers/trell_extensions/server_specific.hpp"
#include "handlers/trell_extensions/tables.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldapclient/engine/driver_state.hpp"
#include "utils/dn.hpp"

namespace quellis::trell_extensions {

namespace {

constexpr const char* kStartOID = "2.16.840.1.113719.1.14.100.168";
constexpr const char* kStopOID = "2.16.840.1.113719.1.14.100.169";
constexpr const char* kRestartOID = "2.16.840.1.113719.1.14.100.170";
// Each poll waits one second first, so a start or restart waits about 60 seconds and a stop about
// 45, plus the time of the queries, unless the deadline comes sooner.
constexpr int kStartPolls = 60;
constexpr int kStopPolls = 45;
const std::string kStateAttr = "Velkor-State";
const std::string kStartOptionAttr = "Velkor-DriverStartOption";

std::mutex sleeperMu;
// A function-local static, built at first use. The reference may be used only while sleeperMu is
// held.
StateSleeper& Sleeper() {
  static StateSleeper sleeper;
  return sleeper;
}

// Copies the sleeper under the lock and calls it after release; sleeping with the lock held would
// make other polling requests wait in turn.
void Sleep() {
  StateSleeper sleeper;
  {
    std::lock_guard lock(sleeperMu);
    sleeper = Sleeper();
  }
  blocking::WillBlock();
  if (sleeper) return sleeper(std::chrono::seconds(1));
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

nlohmann::json RequestJson(const ldapclient::engine::DriverStateRequest& r) {
  return {{"DriverDN", r.DriverDN}, {"ServerDN", r.ServerDN}, {"ReqTypeOID", r.ReqTypeOID}};
}

// A decimal integer, or the conversion error's text.
std::expected<int64_t, std::string> Atoi(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must fill the whole text: "2" and "-1" pass, while "", "2 " and "+2" fail. A number
  // too large for 64 bits fails too, with the same error text.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::unexpected("strconv.Atoi: parsing \"" + text + "\": invalid syntax");
  }
  return v;
}

// One state query; none when it failed (logged).
std::optional<int> QueryState(const std::string& driverDN, const std::string& serverDN,
                              const auth::Session& session) {
  auto request =
      ldapclient::engine::NewDriverStateRequest(driverDN, serverDN, ldapclient::engine::kDriverStateOID);
  logger::LogEventInfo("driver state request",
                       driver::SessionFields(session, {{"DriverActionRequest", RequestJson(request)}}));
  auto reply = ldapclient::engine::HandleDriver(*session.Conn, request);
  if (!reply) {
    logger::LogEventError(reply.error().Text(), driver::SessionFields(session));
    return std::nullopt;
  }
  // A reply without a state counts as 0, the value a stop waits for. A failed query gives nullopt
  // instead, so Poll can tell the two apart.
  return *reply ? (*reply)->DriverStatus : 0;
}

// A failure is logged and not returned: the callers poll all the same and judge by the state they
// then see.
void SendChange(const ldapclient::engine::DriverStateRequest& request, const auth::Session& session) {
  auto sent = ldapclient::engine::HandleDriver(*session.Conn, request);
  if (!sent) logger::LogEventError(sent.error().Text(), driver::SessionFields(session));
}

// Polls while the state stays `waiting`; `wanted` ends at once. The last state seen.
int Poll(const std::string& driverDN, const std::string& serverDN, const auth::Session& session, int waiting,
         int wanted, int polls, seam::TimePoint deadline) {
  int status = waiting;
  for (int i = 0; status == waiting && i < polls; ++i) {
    // Tested before the sleep, so polling can pass the deadline by one sleep and one query. If it
    // has already passed, `waiting` is returned without a query.
    if (seam::Now() >= deadline) break;
    Sleep();
    auto state = QueryState(driverDN, serverDN, session);
    // A failed query leaves the status at `waiting` and uses up one round, so a passing error does
    // not end the wait.
    if (!state) continue;
    status = *state;
    if (status == wanted) return wanted;
  }
  return status;
}

// The action is optional so that a missing key differs from any number sent; DecodeAction treats a
// missing one as a decoding failure.
struct DriverActionBody {
  std::optional<int64_t> driverAction;
  std::string serverDN;
};

std::optional<DriverActionBody> DecodeAction(const http::Request& request) {
  DriverActionBody body;
  if (!frame::DecodeBody(request, {{"driverAction", &body.driverAction}, {"serverDN", &body.serverDN}},
                         frame::Keys::Strict) ||
      !body.driverAction) {
    return std::nullopt;
  }
  return body;
}

DriverActionResponse Response(int state, std::string driverDN) {
  return DriverActionResponse{state, ResultCodeText(state), std::move(driverDN)};
}

// Asks the engine for the state at this moment, where the change handlers begin from the stored
// attribute value. It needs Read but not Supervisor.
void GetDriverAction(frame::Caller& caller) {
  const std::string driverDN = driver::PathDN(caller);
  DriverActionRequest body;
  if (!frame::DecodeBody(caller.request, Fields(body))) return frame::AnswerEmpty(caller.response, 400);
  EngineRights rights(caller.ldap, caller.session);
  if (auto ok = driver::RequireRead(rights, driverDN, kStateAttr); !ok) {
    return frame::AnswerError(caller, ok.error());
  }
  auto request = ldapclient::engine::NewDriverStateRequest(
      driverDN, TarnToTarnSkarn(caller.session.TreeName, body.serverDN), ldapclient::engine::kDriverStateOID);
  logger::LogEventInfo("driver state request",
                       driver::SessionFields(caller.session, {{"DriverStateRequest", RequestJson(request)}}));
  auto reply = ldapclient::engine::HandleDriver(caller.Conn(), request);
  if (!reply) return frame::AnswerError(caller, reply.error());
  const int state = *reply ? (*reply)->DriverStatus : 0;
  frame::AnswerJson(caller.response, 200, AnswerText(Response(state, driverDN)));
}

bool IsAction(int64_t action) {
  return action == kActionStop || action == kActionStart || action == kActionRestart;
}

// The values a state change goes by: the state always, the start option for a start. A value left out
// for lack of Read would be taken as absent (a start refused as disabled, a stop sent on an assumed
// running state), so the change needs Read on these besides Supervisor.
std::vector<std::string> ValuesNeeded(int64_t action) {
  if (action == kActionStart) return {kStateAttr, kStartOptionAttr};
  return {kStateAttr};
}

// Read is checked before Supervisor and the first refusal is returned, so a session lacking both
// gets the Read error.
std::expected<void, ldapclient::Error> RequireChange(EngineRights& rights, const std::string& driverDN,
                                                     int64_t action) {
  if (auto ok = driver::RequireRead(rights, driverDN, ValuesNeeded(action)); !ok) return ok;
  return rights.RequireSupervisor(driverDN);
}

// The attributes are read before the action is checked, so a failed read is answered ahead of
// "Unsupported Operation". RequireChange has to pass before SetState uses the values, since some
// may have been left out of the read.
void SetDriverAction(frame::Caller& caller) {
  const std::string driverDN = driver::PathDN(caller);
  auto body = DecodeAction(caller.request);
  if (!body) return frame::AnswerEmpty(caller.response, 400);
  EngineRights rights(caller.ldap, caller.session);
  auto values = ReadServerSpecificAttrsOverride(driverDN, body->serverDN, {kStateAttr, kStartOptionAttr},
                                                caller.session, false, &rights);
  if (!values) return frame::AnswerError(caller, values.error());
  if (!IsAction(*body->driverAction)) {
    return frame::AnswerJson(caller.response, 400, driver::CodeAnswer(0, "Unsupported Operation"));
  }
  if (auto ok = RequireChange(rights, driverDN, *body->driverAction); !ok) {
    return frame::AnswerError(caller, ok.error());
  }
  const int state =
      SetState(driverDN, TarnToTarnSkarn(caller.session.TreeName, body->serverDN),
               driver::FirstValueText(*values, kStateAttr), driver::FirstValueText(*values, kStartOptionAttr),
               caller.session, *body->driverAction, PollDeadline());
  // Answered with 200 even when the driver is disabled or did not start; the state code in the
  // body tells.
  frame::AnswerJson(caller.response, 200, AnswerText(Response(state, driverDN)));
}

// Changes each driver found in the subtree of the set and answers with one entry for each, in the
// order of the search.
void SetDriverSetAction(frame::Caller& caller) {
  const std::string setDN = driver::PathDN(caller);
  auto body = DecodeAction(caller.request);
  if (!body) return frame::AnswerEmpty(caller.response, 400);
  EngineRights rights(caller.ldap, caller.session);
  auto drivers = SearchForServerSpecific(setDN, body->serverDN, ldapclient::ScopeWholeSubtree,
                                         "(objectClass=VELKOR-Driver)", caller.session,
                                         {kStateAttr, kStartOptionAttr}, caller.controls, &rights);
  if (!drivers) return frame::AnswerError(caller, drivers.error());
  if (!IsAction(*body->driverAction)) {
    return frame::AnswerJson(caller.response, 400, driver::CodeAnswer(0, "Unsupported Operation"));
  }
  // Every driver is checked before the first change, so a refusal changes nothing.
  for (const auto& d : *drivers) {
    if (auto ok = RequireChange(rights, d.dn, *body->driverAction); !ok) {
      return frame::AnswerError(caller, ok.error());
    }
  }
  const std::string server = TarnToTarnSkarn(caller.session.TreeName, body->serverDN);
  // One deadline for the polling of every driver of the set: the request ends in bounded time however
  // many drivers stay "starting".
  const seam::TimePoint pollDeadline = PollDeadline();
  std::string out = "{\"response\":";
  // A set without drivers is answered as {"response":null}, not as an empty array.
  if (drivers->empty()) {
    out += "null";
  } else {
    out += "[";
    for (size_t i = 0; i < drivers->size(); ++i) {
      const auto& d = (*drivers)[i];
      // Once the shared deadline has passed, later drivers are still sent their change but no
      // longer polled: a start then gives kStartFailed and a stop gives 3.
      const int state = SetState(d.dn, server, driver::FirstValueText(d, kStateAttr),
                                 driver::FirstValueText(d, kStartOptionAttr), caller.session,
                                 *body->driverAction, pollDeadline);
      // Trailing newlines are taken off each answer so that the objects join into one array, as in
      // [{...},{...}].
      std::string one = AnswerText(Response(state, d.dn));
      while (!one.empty() && one.back() == '\n') one.pop_back();
      if (i) out += ",";
      out += one;
    }
    out += "]";
  }
  out += "}";
  frame::AnswerJson(caller.response, 200, std::move(out));
}

}  // namespace

std::string driver::PathDN(const frame::Caller& caller) {
  return utils::RestToTarnRdn(caller.request.RouteVar("DN"));
}

// On nullopt the 400 has already been answered, so the caller must return without answering again.
std::optional<std::string> driver::ServerDNFromBody(frame::Caller& caller) {
  ServerJsonRequest body;
  if (auto ok = frame::DecodeBody(caller.request, Fields(body), frame::Keys::Strict); !ok) {
    logger::LogEventError(
        "Request Decode Error : " + ok.error().message,
        SessionFields(caller.session, {{"request ", nlohmann::json{{"serverDN", body.serverDN}}}}));
    frame::AnswerEmpty(caller.response, 400);
    return std::nullopt;
  }
  if (!IsServer(body.serverDN, caller.session)) {
    frame::AnswerEmpty(caller.response, 400);
    return std::nullopt;
  }
  return std::move(body.serverDN);
}

// The first value of an attribute of a server-specific read, as text; "" when absent.
std::string driver::FirstValueText(const models::Rdn& rdn, const std::string& name) {
  auto it = rdn.attributes.find(name);
  if (it == rdn.attributes.end()) return "";
  // The false turns parse exceptions off; text that is not JSON comes back discarded and is
  // returned as it stands. So ["2","3"], "2" in quotes and a bare 2 all give the text 2, and []
  // gives an empty one.
  auto v = nlohmann::json::parse(it->second, nullptr, false);
  if (v.is_discarded()) return it->second;
  if (v.is_array()) {
    if (v.empty()) return "";
    // Assigning an element to its own array works because json assignment takes its argument by
    // value: the element is copied before the array is released.
    v = v[0];
  }
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Passing an empty sleeper brings back the real one-second sleep.
void SetStateSleeperForTest(StateSleeper sleeper) {
  std::lock_guard lock(sleeperMu);
  Sleeper() = std::move(sleeper);
}

// A limit of 0 or less means no deadline, which leaves only the poll counts to end the waiting. A
// limit of 30 gives a moment 30 seconds from now.
seam::TimePoint PollDeadline() {
  const auto limit = config::EnginePollTimeoutSeconds();
  return limit.count() > 0 ? seam::Now() + limit : seam::TimePoint::max();
}

// Returns the state to report: the present one if the action does not apply, the one polling ended
// on, or kDriverDisabled or kStartFailed. The state text decides whether anything is sent.
int SetState(const std::string& driverDN, const std::string& serverDN, const std::string& stateText,
             const std::string& startOptionText, const auth::Session& session, int64_t action,
             seam::TimePoint pollDeadline) {
  int state = 0;
  if (auto parsed = Atoi(stateText)) {
    state = static_cast<int>(*parsed);
  } else {
    logger::LogEventError(parsed.error(), driver::SessionFields(session));
    // With no usable state the action must still get through the checks below: a stop or restart
    // assumes running (2), a start assumes stopped (0).
    state = (action == kActionStop || action == kActionRestart) ? 2 : 0;
  }
  const char* oid = action == kActionStart     ? kStartOID
                    : action == kActionStop    ? kStopOID
                    : action == kActionRestart ? kRestartOID
                                               : nullptr;
  // For an unknown action the request stays at its defaults; it is logged but not sent, and the
  // default branch returns the state.
  ldapclient::engine::DriverStateRequest request;
  if (oid) request = ldapclient::engine::NewDriverStateRequest(driverDN, serverDN, oid);
  logger::LogEventInfo("driver state request",
                       driver::SessionFields(session, {{"DriverActionRequest", RequestJson(request)}}));
  switch (action) {
    case kActionStart: {
      // Already running (2) or starting (1), so nothing is sent and the start option is not looked
      // at.
      if (state == 2 || state == 1) return state;
      // A missing or unreadable option stays 0, so the start is refused as disabled.
      int64_t option = 0;
      if (auto parsed = Atoi(startOptionText)) {
        option = *parsed;
      } else {
        logger::LogEventError(parsed.error(), driver::SessionFields(session));
      }
      if (option == 0) return kDriverDisabled;
      SendChange(request, session);
      // Poll can end on 1 when time runs out, or on another state if the start fell through;
      // anything but 2 is reported as kStartFailed.
      return Poll(driverDN, serverDN, session, 1, 2, kStartPolls, pollDeadline) == 2 ? 2 : kStartFailed;
    }
    case kActionRestart:
      // A restart applies only to a running or starting driver; from 0 or 3 the state is returned
      // and nothing is started.
      if (state != 2 && state != 1) return state;
      SendChange(request, session);
      return Poll(driverDN, serverDN, session, 1, 2, kStartPolls, pollDeadline) == 2 ? 2 : kStartFailed;
    case kActionStop:
      if (state == 0 || state == 3) return state;
      SendChange(request, session);
      // The last state is returned unmapped: 0 when stopped, 3 when still stopping as the polls or
      // the deadline ended.
      return Poll(driverDN, serverDN, session, 3, 0, kStopPolls, pollDeadline);
    default:
      return state;
  }
}

http::Handler DriverActionHandler() {
  return frame::Dispatch({{"POST", "/driverState", frame::WithSession(driver::kEngineRoute, GetDriverAction)},
                          {"PUT", "/driverState", frame::WithSession(driver::kEngineRoute, SetDriverAction)}},
                         400);
}

http::Handler DriverSetActionHandler() {
  return frame::Dispatch(
      {{"PUT", "/driverSetState", frame::WithSession(driver::kEngineRoute, SetDriverSetAction)}}, 400);
}

}  // namespace quellis::trell_extensions
