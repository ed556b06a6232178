/*
 * Stops the entitlements driver while policies are edited and starts it again afterwards. Both
 * actions decode the request, resolve the driver and its server from the policy container, and
 * demand control over the driver before they change anything. Stopping sets the semaphore first
 * and then stops the driver; restarting removes it and goes on only if no lock is left.
 * StartStopDriver does the work for both: an optional stop, a look at the edit locks, a start, and
 * a second look that undoes the start if a lock has appeared meanwhile. The locks stored at the
 * container are therefore the state that editors and the driver share.
 */
#include "handlers/entitlement/start_stop.hpp"

#include <nlohmann/json.hpp>

#include "handlers/entitlement/entitlement.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/driver_control.hpp"
#include "handlers/trell_extensions/engine_rights.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "json/writer.hpp"
#include "ldapclient/engine/driver_state.hpp"
#include "logger/logger.hpp"
#include "text/text.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::entitlement {

namespace {

namespace engine = ldapclient::engine;
using trell_extensions::OwnError;

constexpr const char* kSetOptionOID = "2.16.840.1.113719.1.14.100.127";

// Used only for the log event below.
nlohmann::json OptionRequestJson(const engine::DriverStartOptionRequest& r) {
  return {{"DriverDN", r.DriverDN},
          {"StartOption", r.StartOption},
          {"SuppressResync", r.SuppressResync},
          {"ServerDN", r.ServerDN},
          {"ReqTypeOID", r.ReqTypeOID}};
}

// Expects the server DN as the request or the lookup gave it and converts it itself, so callers
// pass serverDN here and not their already converted typedServer.
std::optional<ldapclient::Error> SetStartOption(const std::string& driverDN, const std::string& serverDN,
                                                int option, const auth::Session& session) {
  auto request = engine::NewDriverStartOptionRequest(
      driverDN, option, 0, trell_extensions::TarnToTarnSkarn(session.TreeName, serverDN), kSetOptionOID);
  // Logged before it is sent, so a request that fails is in the log too.
  logger::LogEventInfo("driver start option request",
                       SessionFields(session, {{"DriverStartOptionRequest", OptionRequestJson(request)}}));
  auto reply = engine::HandleDriverStartOption(*session.Conn, request);
  if (!reply) return reply.error();
  return std::nullopt;
}

// Folds only the letters A to Z, independent of the locale; other bytes must be equal. DNs
// compared with it must agree in blanks and escapes.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A driver named by the request: a child of the driver set whose module is the entitlement service's.
std::optional<ldapclient::Error> CheckGivenDriver(const std::string& driverSetDN, const std::string& driverDN,
                                                  const auth::Session& session) {
  // One answer serves a driver in the wrong place, a missing one and one with another module.
  // Other search errors are returned as they are.
  const auto invalid = OwnError("invalid entitlement driver dn");
  // Checked before the search, so a driver outside the set is rejected without reading it.
  if (!EqualsIgnoringAsciiCase(trell_extensions::GetParentDN(driverDN), driverSetDN)) return invalid;
  auto found = trell_extensions::LDAPSearchGeneric(driverDN, ldapclient::ScopeBaseObject, "(objectClass=*)",
                                                   {"Velkor-JavaModule"}, session);
  if (!found) {
    // A missing object means that the request named a wrong driver, not that the directory failed.
    if (ldapclient::IsErrorWithCode(&found.error(), ldapclient::LDAPResultNoSuchObject)) return invalid;
    return found.error();
  }
  if (found->Entries.empty()) return invalid;
  if (found->Entries.front().GetAttributeValue("Velkor-JavaModule") != kEntitlementsModule) return invalid;
  return std::nullopt;
}

// A server named by the request: one of the driver set's servers.
std::optional<ldapclient::Error> CheckGivenServer(const std::string& driverSetDN, const std::string& serverDN,
                                                  const auth::Session& session) {
  auto found = trell_extensions::LDAPSearchGeneric(driverSetDN, ldapclient::ScopeBaseObject,
                                                   "(objectClass=*)", {"Velkor-ServerList"}, session);
  if (!found) return found.error();
  if (!found->Entries.empty()) {
    for (const auto& s : found->Entries.front().GetAttributeValues("Velkor-ServerList")) {
      if (EqualsIgnoringAsciiCase(s, serverDN)) return std::nullopt;
    }
  }
  // Reached when the driver set was not returned as well as when its list lacks the server.
  return OwnError("invalid entitlement server");
}

// The driver and server may be left empty; they are then looked up from the container.
struct RestartRequest {
  std::string sharedProfileSetDN;
  std::string entitlementDriverDN;
  std::string entitlementServer;
  bool forceRestart = false;
};

// The fields point into r, and decoding writes through them, so r must outlive the returned list.
std::vector<frame::Field> RestartFields(RestartRequest& r) {
  return {{"sharedProfileSetDN", &r.sharedProfileSetDN},
          {"entitlementDriverDN", &r.entitlementDriverDN},
          {"entitlementServer", &r.entitlementServer},
          {"forceRestart", &r.forceRestart}};
}

// Gives the log the request as far as it was decoded when the error occurred.
std::string RestartJson(const RestartRequest& r) {
  json::Writer w;
  w.BeginObject()
      .StringField("sharedProfileSetDN", r.sharedProfileSetDN)
      .StringField("entitlementDriverDN", r.entitlementDriverDN)
      .StringField("entitlementServer", r.entitlementServer)
      .BoolField("forceRestart", r.forceRestart)
      .EndObject();
  return w.Take();
}

// The text is JSON already, so it is handed over as raw JSON and not as a string to be quoted.
void LogDecodeError(const frame::Caller& caller, const json::DecodeError& error, std::string decoded) {
  logger::LogEventError(
      "Decode error:" + error.message,
      SessionFields(caller.session, {{"Decode Request", logger::RawJson{std::move(decoded)}}}));
}

// With no locks the key is written as null, not as an empty array.
std::string LocksAnswer(const std::vector<EditLock>& locks, int driverState) {
  json::Writer w;
  w.BeginObject().Key("entitlementsEditLocks");
  if (locks.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& l : locks) models::WriteJson(w, LockPath(l));
    w.EndArray();
  }
  w.IntField("driverState", driverState).EndObject().Finish();
  return w.Take();
}

}  // namespace

// Settles which driver and server an action works on. Whatever the request names is checked
// against the driver set, and whatever it leaves out is looked up there. It only reads, so a
// failure leaves nothing to undo.
std::expected<EntitlementDriver, ldapclient::Error> ResolveEntitlementDriver(
    const std::string& containerDN, const std::string& driverDN, const std::string& serverDN,
    frame::Caller& caller, trell_extensions::EngineRights& rights) {
  const auth::Session& session = caller.session;
  // Checked first because the driver set, and through it the driver and the server, are derived
  // from this DN.
  if (!trell_extensions::IsObjectOfType(containerDN, kPolicySetClass, session)) {
    return std::unexpected(OwnError("invalid dn: object is not a shared profile set"));
  }
  EntitlementDriver out;
  out.driverSetDN = trell_extensions::GetParentDN(containerDN);
  if (!driverDN.empty()) {
    // When the container's DN has no parent, the driver set is taken from the driver that was
    // named.
    if (out.driverSetDN.empty()) out.driverSetDN = trell_extensions::GetParentDN(driverDN);
    if (auto err = CheckGivenDriver(out.driverSetDN, driverDN, session)) return std::unexpected(*err);
    out.driverDN = driverDN;
  } else {
    // With no driver named, the driver set is the only place to look for one.
    if (out.driverSetDN.empty()) return std::unexpected(OwnError("driver set not found"));
    if (auto err = validateDriverSetDN(out.driverSetDN, session)) return std::unexpected(*err);
    auto driver = GetEntitlementsDriverFromDriverSet(out.driverSetDN, session);
    if (!driver) return std::unexpected(driver.error());
    out.driverDN = driver->DN;
  }
  if (!serverDN.empty()) {
    if (auto err = CheckGivenServer(out.driverSetDN, serverDN, session)) return std::unexpected(*err);
    out.serverDN = serverDN;
  } else {
    auto servers = validateEntitlementServers(out.driverSetDN, out.driverDN, session, rights);
    if (!servers) return std::unexpected(servers.error());
    // The lookup may give several servers, but state and start option are read and set for one, so
    // the list must come down to a single server or the call fails.
    auto one = OneEntitlementServer(*servers);
    if (!one) return std::unexpected(one.error());
    out.serverDN = *one;
  }
  return out;
}

// Kept apart from resolving, which yields the driver DN that the right is checked on. Both actions
// call it before their first change.
std::optional<ldapclient::Error> RequireDriverControl(const std::string& driverDN,
                                                      trell_extensions::EngineRights& rights) {
  if (auto ok = rights.RequireSupervisor(driverDN); !ok) return ok.error();
  return std::nullopt;
}

// Runs in two phases: the stop, if asked for, then the start, unless a lock or a start option of 0
// forbids it. The outcome has started set only if the driver was brought up and no lock was live
// afterwards; otherwise its locks tell who holds the driver back. Running with option 2, stop
// requested and no locks, it goes to option 1, is stopped, goes to option 2 and is started.
std::expected<DriverOutcome, ldapclient::Error> StartStopDriver(
    const std::string& driverDN, const std::string& containerDN, const std::string& serverDN,
    int64_t startOption, frame::Caller& caller, trell_extensions::EngineRights& rights, bool stop) {
  const auth::Session& session = caller.session;
  const std::string typedServer = trell_extensions::TarnToTarnSkarn(session.TreeName, serverDN);
  if (stop && startOption != 0) {
    // The option is lowered before the stop, and raised to 2 only once the locks allow a start.
    if (auto err = SetStartOption(driverDN, serverDN, 1, session)) return std::unexpected(*err);
    auto state = ReadDriverState(driverDN, typedServer, session, rights);
    if (!state) return std::unexpected(state.error());
    // A driver already at 0 needs no stop request.
    if (*state != 0) {
      // SetState returns the state the driver reached; here 0 and 3 both count as a successful
      // stop.
      const int reached =
          trell_extensions::SetState(driverDN, typedServer, std::to_string(*state),
                                     std::to_string(startOption), session, trell_extensions::kActionStop);
      if (reached != 0 && reached != 3) return std::unexpected(OwnError("failed to stop rbe driver"));
    }
  }
  // Read after the stop, so a lock taken while the driver was going down still prevents the start.
  auto locks = ReadEditLocks(containerDN, caller);
  if (!locks) return std::unexpected(locks.error());
  if (!*locks) return std::unexpected(OwnError(""));
  DriverOutcome outcome;
  outcome.locks = LiveLocks(**locks);
  // Read again instead of using startOption, because the stop above may have changed it.
  auto option = ReadDriverStartOption(driverDN, typedServer, session, rights);
  if (!option) return std::unexpected(option.error());
  // The driver stays as it is and started remains false. A stop action ends here when its
  // semaphore shows up as a live lock, and so does not start the driver it has just stopped.
  if (!outcome.locks.empty() || *option == 0) return outcome;

  if (auto err = SetStartOption(driverDN, serverDN, 2, session)) return std::unexpected(*err);
  auto state = ReadDriverState(driverDN, typedServer, session, rights);
  if (!state) return std::unexpected(state.error());
  // A driver that is already running needs no start request.
  if (*state != 2) {
    const int reached = trell_extensions::SetState(driverDN, typedServer, std::to_string(*state), "1",
                                                   session, trell_extensions::kActionStart);
    // Only state 2 counts as started; a driver still at 1 is reported as a failure.
    if (reached != 2) return std::unexpected(OwnError("failed to start rbe driver"));
  }
  // An editor may have taken a lock while the driver started: it keeps its promise of a stopped
  // driver.
  auto after = ReadEditLocks(containerDN, caller);
  if (!after) return std::unexpected(after.error());
  // Locks that are absent altogether count as none here, while the first read treats that as an
  // error.
  outcome.locks = LiveLocks(after->value_or(std::vector<EditLock>{}));
  if (outcome.locks.empty()) {
    outcome.started = true;
    return outcome;
  }
  // Takes the start back in the order of the first stop: the option goes to 1, then the driver is
  // stopped. The state is given as 2 because the driver was found or brought there just above. The
  // outcome carries the new locks, with started still false.
  if (auto err = SetStartOption(driverDN, serverDN, 1, session)) return std::unexpected(*err);
  const int reached =
      trell_extensions::SetState(driverDN, typedServer, "2", "1", session, trell_extensions::kActionStop);
  if (reached != 0 && reached != 3) return std::unexpected(OwnError("failed to stop rbe driver"));
  return outcome;
}

// Reads the state and the start option and lets StartStopDriver stop the driver first only if it
// is running. A driver in any other state goes straight to the start phase.
std::expected<DriverOutcome, ldapclient::Error> restartDriver(const std::string& containerDN,
                                                              const std::string& driverDN,
                                                              const std::string& serverDN,
                                                              frame::Caller& caller,
                                                              trell_extensions::EngineRights& rights) {
  const std::string typedServer = trell_extensions::TarnToTarnSkarn(caller.session.TreeName, serverDN);
  auto state = ReadDriverState(driverDN, typedServer, caller.session, rights);
  if (!state) return std::unexpected(state.error());
  auto option = ReadDriverStartOption(driverDN, typedServer, caller.session, rights);
  if (!option) return std::unexpected(option.error());
  return StartStopDriver(driverDN, containerDN, serverDN, *option, caller, rights, *state == 2);
}

void ActionStopRBEDriver(frame::Caller& caller) {
  EntitlementPoliciesListResponse body;
  // A strict decode that fails is answered with an empty 400, and the part decoded so far goes to
  // the log.
  if (auto ok = frame::DecodeBody(caller.request, Fields(body), frame::Keys::Strict); !ok) {
    json::Writer w;
    WriteJson(w, body);
    LogDecodeError(caller, ok.error(), w.Take());
    return frame::AnswerEmpty(caller.response, 400);
  }
  // One rights object serves the whole request, from resolving to the last read of the state.
  trell_extensions::EngineRights rights(caller.ldap, caller.session);
  auto target = ResolveEntitlementDriver(body.sharedProfileSetDN, body.entitlementDriverDN,
                                         body.entitlementServer, caller, rights);
  if (!target) return frame::AnswerError(caller, target.error());
  // Comes before the semaphore is set, so a caller without control over the driver leaves no trace
  // on the container.
  if (auto err = RequireDriverControl(target->driverDN, rights)) return frame::AnswerError(caller, *err);
  const std::string typedServer =
      trell_extensions::TarnToTarnSkarn(caller.session.TreeName, target->serverDN);
  // State and option are read before the semaphore is set, so a failure here does not leave it
  // behind.
  auto state = ReadDriverState(target->driverDN, typedServer, caller.session, rights);
  if (!state) return frame::AnswerError(caller, state.error());
  auto option = ReadDriverStartOption(target->driverDN, typedServer, caller.session, rights);
  if (!option) return frame::AnswerError(caller, option.error());
  // Must come before the stop: StartStopDriver looks at the locks afterwards, and without one it
  // would start the driver again.
  if (auto err = setSemaphore(body.sharedProfileSetDN, caller)) return frame::AnswerError(caller, *err);
  // A driver still starting is stopped too: it would otherwise run once it is up.
  if (*state == 2 || *state == 1) {
    // Passes the start option read above; the outcome is not needed, only whether an error
    // occurred.
    auto done = StartStopDriver(target->driverDN, body.sharedProfileSetDN, target->serverDN, *option, caller,
                                rights, true);
    if (!done) return frame::AnswerError(caller, done.error());
  }
  utils::SchemaError ok;
  // The error type serves as the carrier of a plain success message. The same answer is given when
  // the driver was not running to begin with.
  ok.Message = "Driver stopped";
  frame::AnswerJson(caller.response, 201, utils::SchemaErrorAnswer(ok));
}

void ActionReStartRBEDriver(frame::Caller& caller) {
  RestartRequest body;
  if (auto ok = frame::DecodeBody(caller.request, RestartFields(body), frame::Keys::Strict); !ok) {
    LogDecodeError(caller, ok.error(), RestartJson(body));
    return frame::AnswerEmpty(caller.response, 400);
  }
  trell_extensions::EngineRights rights(caller.ldap, caller.session);
  auto target = ResolveEntitlementDriver(body.sharedProfileSetDN, body.entitlementDriverDN,
                                         body.entitlementServer, caller, rights);
  if (!target) return frame::AnswerError(caller, target.error());
  if (auto err = RequireDriverControl(target->driverDN, rights)) return frame::AnswerError(caller, *err);
  // Returns the locks that remain after the removal; forceRestart is passed on, and how it treats
  // them is decided there.
  auto left = removeSemaphore(body.sharedProfileSetDN, body.forceRestart, caller);
  if (!left) return frame::AnswerError(caller, left.error());
  // While locks remain the driver is not touched: the answer is still 200, listing them with
  // driver state 0.
  if (!left->empty()) return frame::AnswerJson(caller.response, 200, LocksAnswer(*left, 0));
  auto done = restartDriver(body.sharedProfileSetDN, target->driverDN, target->serverDN, caller, rights);
  if (!done) return frame::AnswerError(caller, done.error());
  // A driver whose start option is 0 is left alone and reported as restarted, as the console expects.
  const bool held = !done->locks.empty();
  // The locks are those of the last read, so one taken during the start gives state 0 as well;
  // with none the state is reported as 2.
  frame::AnswerJson(caller.response, 200, LocksAnswer(done->locks, held ? 0 : 2));
}

}  // namespace quellis::entitlement
