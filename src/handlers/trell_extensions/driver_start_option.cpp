/*
 * Serves reading and setting a driver's start option under /driverStartOption, and resynchronising
 * a driver under /driverResync. Each handler takes the driver DN from the route, decodes the body,
 * checks rights and then sends the engine a request marked by its OID; on a refusal it answers and
 * returns at once. The set and resync handlers look at the driver's present condition first, so
 * their refusals come before the Supervisor check and before anything is changed. ParseModTime
 * turns a typed local date into the epoch seconds that a resync request carries.
 */
#include <re2/re2.h>

#include <charconv>
#include <ctime>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/driver_control.hpp"
#include "handlers/trell_extensions/server_specific.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldapclient/engine/driver_state.hpp"
#include "seam/seam.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::trell_extensions {

namespace {

constexpr const char* kReadStartOptionOID = "2.16.840.1.113719.1.14.100.126";
constexpr const char* kSetStartOptionOID = "2.16.840.1.113719.1.14.100.127";
constexpr const char* kResyncOID = "2.16.840.1.113719.1.14.100.164";
const std::string kStartOptionAttr = "Velkor-DriverStartOption";
const std::string kStateAttr = "Velkor-State";

// The body shared by the read and the set; the read uses only serverDN.
struct StartOptionBody {
  std::string serverDN;
  int64_t driverStartOption = 0;
  int64_t suppressResync = 0;
};

nlohmann::json RequestJson(const ldapclient::engine::DriverStartOptionRequest& r) {
  return {{"DriverDN", r.DriverDN},
          {"StartOption", r.StartOption},
          {"SuppressResync", r.SuppressResync},
          {"ServerDN", r.ServerDN},
          {"ReqTypeOID", r.ReqTypeOID}};
}

// Logs a decoding failure but sends no answer, so the caller must answer 400 itself when it gets
// nullopt.
std::optional<StartOptionBody> Decode(frame::Caller& caller) {
  StartOptionBody body;
  auto ok = frame::DecodeBody(caller.request, {{"serverDN", &body.serverDN},
                                               {"driverStartOption", &body.driverStartOption},
                                               {"suppressResync", &body.suppressResync}});
  if (!ok) {
    logger::LogEventError(
        "Request Decode Error : " + ok.error().message,
        driver::SessionFields(caller.session,
                              {{"request ", nlohmann::json{{"serverDN", body.serverDN},
                                                           {"driverStartOption", body.driverStartOption},
                                                           {"suppressResync", body.suppressResync}}}}));
    return std::nullopt;
  }
  return body;
}

// The start option read from the engine (Read on the attribute).
std::expected<int, ldapclient::Error> ReadStartOption(frame::Caller& caller, EngineRights& rights,
                                                      const std::string& driverDN,
                                                      const std::string& server) {
  // Checked first, so without Read on the attribute no start option request is sent. The set
  // handler comes through here too and therefore needs Read besides Supervisor.
  if (auto ok = driver::RequireRead(rights, driverDN, kStartOptionAttr); !ok) {
    return std::unexpected(ok.error());
  }
  // Reading and setting share one request type and differ in the OID. The two -1 fill the option
  // and suppress slots, values that the set handler cannot send, since it passes 0 to 2 and 0 or
  // 1.
  auto request =
      ldapclient::engine::NewDriverStartOptionRequest(driverDN, -1, -1, server, kReadStartOptionOID);
  logger::LogEventInfo(
      "driver start option request",
      driver::SessionFields(caller.session, {{"DriverStartOptionRequest", RequestJson(request)}}));
  auto reply = ldapclient::engine::HandleDriverStartOption(caller.Conn(), request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply->DriverStartOption;
}

void GetDriverStartOption(frame::Caller& caller) {
  const std::string driverDN = driver::PathDN(caller);
  auto body = Decode(caller);
  if (!body) return frame::AnswerEmpty(caller.response, 400);
  if (!IsServer(body->serverDN, caller.session)) {
    return frame::AnswerError(caller, OwnError("server not found", ldapclient::LDAPResultNoSuchObject));
  }
  EngineRights rights(caller.ldap, caller.session);
  // The server DN is converted with the session's tree name before it is put into an engine
  // request; the set and resync handlers do the same.
  auto option =
      ReadStartOption(caller, rights, driverDN, TarnToTarnSkarn(caller.session.TreeName, body->serverDN));
  if (!option) return frame::AnswerError(caller, option.error());
  frame::AnswerJson(caller.response, 200, "{\"driverStartOption\":" + std::to_string(*option) + "}");
}

// Checks in order: body, server, wanted option, current option, driver state, Supervisor. The
// change is sent last, so a refusal at any earlier step leaves the driver as it was.
void SetDriverStartOption(frame::Caller& caller) {
  const std::string driverDN = driver::PathDN(caller);
  auto body = Decode(caller);
  if (!body) return frame::AnswerEmpty(caller.response, 400);
  if (!IsServer(body->serverDN, caller.session)) {
    return frame::AnswerError(caller, OwnError("server not found", ldapclient::LDAPResultNoSuchObject));
  }
  // Only 1 asks for suppression; another number, say 5, counts as 0 and is not refused, unlike an
  // unknown start option.
  const int64_t suppress = body->suppressResync == 1 ? 1 : 0;
  const int64_t wanted = body->driverStartOption;
  // Options 0, 1 and 2 pass; 3 or -1 is refused before any engine request goes out.
  if (wanted != 0 && wanted != 1 && wanted != 2) {
    return frame::AnswerError(caller, OwnError("unsupported Operation"));
  }
  const std::string server = TarnToTarnSkarn(caller.session.TreeName, body->serverDN);
  EngineRights rights(caller.ldap, caller.session);
  auto current = ReadStartOption(caller, rights, driverDN, server);
  if (!current) return frame::AnswerError(caller, current.error());
  // Suppressing the resync is accepted only while the current option is 0. With current 0, wanted
  // 2 and suppress 1 the change goes on; with current 1 and suppress 1 it is refused whatever
  // option is wanted.
  if (*current != 0 && suppress == 1) {
    return frame::AnswerError(caller, OwnError("resync unsupported as driver is not disabled"));
  }
  if (auto ok = driver::RequireRead(rights, driverDN, kStateAttr); !ok) {
    return frame::AnswerError(caller, ok.error());
  }
  auto stateRequest =
      ldapclient::engine::NewDriverStateRequest(driverDN, server, ldapclient::engine::kDriverStateOID);
  logger::LogEventInfo(
      "driver state request",
      driver::SessionFields(
          caller.session, {{"DriverStateRequest", nlohmann::json{{"DriverDN", stateRequest.DriverDN},
                                                                 {"ServerDN", stateRequest.ServerDN},
                                                                 {"ReqTypeOID", stateRequest.ReqTypeOID}}}}));
  auto state = ldapclient::engine::HandleDriver(caller.Conn(), stateRequest);
  if (!state) return frame::AnswerError(caller, state.error());
  // Status 2 is running and blocks only option 0; a running driver can still be moved between 1
  // and 2. The reply is tested before it is read because it can come back without a state.
  if (*state && (*state)->DriverStatus == 2 && wanted == 0) {
    return frame::AnswerError(caller, OwnError("driver cannot be disabled when it is running"));
  }
  if (auto ok = rights.RequireSupervisor(driverDN); !ok) return frame::AnswerError(caller, ok.error());
  auto request =
      ldapclient::engine::NewDriverStartOptionRequest(driverDN, wanted, suppress, server, kSetStartOptionOID);
  logger::LogEventInfo(
      "driver start option request",
      driver::SessionFields(caller.session, {{"DriverStartOptionRequest", RequestJson(request)}}));
  auto set = ldapclient::engine::HandleDriverStartOption(caller.Conn(), request);
  if (!set) return frame::AnswerError(caller, set.error());
  frame::AnswerJson(caller.response, 200, driver::CodeAnswer(0, "Driver start option set successfully"));
}

// The code in the body is 0, as it is in the success answers, so a client has to tell the two
// apart by the HTTP status.
void Answer400(frame::Caller& caller, std::string message) {
  frame::AnswerJson(caller.response, 400, driver::CodeAnswer(0, std::move(message)));
}

// Refuses, in this order, an undecodable body, missing Read, a disabled driver, a bad or future
// time and missing Supervisor; only then is the resync sent.
void DriverResync(frame::Caller& caller) {
  const std::string driverDN = driver::PathDN(caller);
  std::string serverDN, modTime;
  auto ok = frame::DecodeBody(caller.request, {{"serverDN", &serverDN}, {"modTime", &modTime}});
  if (!ok) {
    logger::LogEventError("Decode error:" + ok.error().message, driver::SessionFields(caller.session));
    return frame::AnswerEmpty(caller.response, 400);
  }
  EngineRights rights(caller.ldap, caller.session);
  // A start option left out of the read would read as disabled: a session that may not read it is
  // refused instead.
  if (auto ok = driver::RequireRead(rights, driverDN, kStartOptionAttr); !ok) {
    return frame::AnswerError(caller, ok.error());
  }
  auto values =
      ReadServerSpecificAttrsOverride(driverDN, serverDN, {kStartOptionAttr}, caller.session, false, &rights);
  if (!values) {
    logger::LogEventError(
        "Error while reading server specific attributes: " + values.error().Text(),
        driver::SessionFields(
            caller.session,
            {{"request ", nlohmann::json{{"serverDN", serverDN}, {"attrNames", {kStartOptionAttr}}}}}));
    return frame::AnswerError(caller, values.error());
  }
  const std::string optionText = driver::FirstValueText(*values, kStartOptionAttr);
  // An empty value keeps 0 and so counts as disabled below. The number must fill the whole text:
  // "2" gives 2, while "2x" stops before the end and is answered 400 with an empty message.
  int64_t option = 0;
  if (!optionText.empty()) {
    auto [end, ec] = std::from_chars(optionText.data(), optionText.data() + optionText.size(), option);
    if (ec != std::errc() || end != optionText.data() + optionText.size()) return Answer400(caller, "");
  }
  if (option == 0) return Answer400(caller, "Unable to synchronize the driver. The driver is disabled.");
  // Stays empty when no modTime was given, and the request then carries the empty text in place of
  // a time.
  std::string seconds;
  if (!modTime.empty()) {
    auto when = ParseModTime(modTime);
    if (!when) {
      return Answer400(caller,
                       "Unable to synchronize the driver. The date/time entered is in the wrong format.");
    }
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(seam::Now().time_since_epoch()).count();
    // Compared in whole seconds, and the current moment itself passes. At 10:15:30 an entered
    // 10:15 is accepted and 10:16 is refused as 30 seconds ahead.
    if (*when > now) {
      return Answer400(caller, "Unable to synchronize the driver. The date/time entered is in the future.");
    }
    seconds = std::to_string(*when);
  }
  if (auto sup = rights.RequireSupervisor(driverDN); !sup) return frame::AnswerError(caller, sup.error());
  auto request = ldapclient::engine::NewDriverResyncRequest(
      driverDN, TarnToTarnSkarn(caller.session.TreeName, serverDN), seconds, kResyncOID);
  auto sent = ldapclient::engine::HandleDriverResync(caller.Conn(), request);
  if (!sent) return frame::AnswerError(caller, sent.error());
  frame::AnswerJson(caller.response, 200, driver::CodeAnswer(0, "Driver Synchronised Successfully"));
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Reads month/day/year and a 12-hour time in the process's local time zone and gives epoch
// seconds, or nullopt if the text has another form or names no real moment.
std::optional<int64_t> ParseModTime(std::string_view text) {
  // Static, so the pattern is compiled once. FullMatch ties it to both ends: "3/5/2024 1:07 PM"
  // matches, while added seconds, a lower-case "pm" or trailing text do not.
  static const RE2 pattern(R"(([0-9]{1,2})/([0-9]{1,2})/([0-9]{4}) ([0-9]{1,2}):([0-9]{2}) (AM|PM))");
  int month = 0, day = 0, year = 0, hour = 0, minute = 0;
  std::string half;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern, &month, &day, &year, &hour,
                      &minute, &half)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month range must be checked before kDays is indexed below; month 0 would index before the
  // array.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || day < 1) return std::nullopt;
  // 2/29/2024 passes with 28 + 1 = 29 days, 2/29/2023 fails against 28.
  if (day > kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0)) return std::nullopt;
  // 1 PM becomes 13, 12 PM stays 12 and 12 AM becomes 0. An hour already above 12 is kept as
  // written.
  if (half == "PM" && hour < 12) hour += 12;
  if (half == "AM" && hour == 12) hour = 0;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // A negative value makes mktime work out itself whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // -1 is mktime's error value but also the second before the epoch, whose local year is 1969 or
  // 1970 depending on the zone. For those two years the comparison below decides.
  if (t == static_cast<std::time_t>(-1) && !(year == 1969 || year == 1970)) return std::nullopt;
  // A local time that a clock change skips comes back moved: it names no moment.
  std::tm back{};
  localtime_r(&t, &back);
  // Compared with the parsed numbers and not with tm, because mktime has already normalised tm to
  // the moved time.
  if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day ||
      back.tm_hour != hour || back.tm_min != minute) {
    return std::nullopt;
  }
  return static_cast<int64_t>(t);
}

// The read is a POST because its server DN comes in the body; PUT sets the option.
http::Handler DriverStartOptionHandler() {
  return frame::Dispatch(
      {{"POST", "/driverStartOption", frame::WithSession(driver::kEngineRoute, GetDriverStartOption)},
       {"PUT", "/driverStartOption", frame::WithSession(driver::kEngineRoute, SetDriverStartOption)}},
      400);
}

http::Handler DriverResyncHandler() {
  return frame::Dispatch({{"POST", "/driverResync", frame::WithSession(driver::kEngineRoute, DriverResync)}},
                         400);
}

}  // namespace quellis::trell_extensions
