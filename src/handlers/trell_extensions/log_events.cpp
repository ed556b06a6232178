/*
 * Serves the log settings of a driver or driver set, as raw event lists and as a page of level,
 * limit and flags. The event routes only send engine requests. The page's GET reads directory
 * attributes, and its PUT sends the events to the engine first and then stores the limit, the
 * event type and, for a driver, the level. Levels and event lists are tied together by one table,
 * used to validate a driver's request and to derive a driver set's level. Engine requests for
 * events pass a Supervisor check first.
 */
#include "handlers/trell_extensions/log_events.hpp"

#include <algorithm>
#include <charconv>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/engine_rights.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldapclient/engine/driver_state.hpp"
#include "ldapclient/engine/version.hpp"
#include "ldapclient/update.hpp"
#include "logger/logger.hpp"

namespace quellis::trell_extensions {

namespace {

constexpr const char* kSetLogEventsOID = "2.16.840.1.113719.1.14.100.63";
constexpr const char* kClearLogEventsOID = "2.16.840.1.113719.1.14.100.65";
const std::string kTraceLevelAttr = "Velkor-DriverTraceLevel";
const std::string kLogLimitAttr = "Velkor-LogLimit";
const std::string kLogEventsTypeAttr = "Velkor-LogEventsType";
const std::string kLogEventsAttr = "Velkor-LogEvents";
// Doubles as the answer for "no level of its own": it is reported when a driver has no readable
// trace level and when a driver set's events match no level.
constexpr int64_t kDriverSetLevel = 7;
constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 500;

std::string ClassFilter(RouteObject object) {
  return object == RouteObject::Driver ? "(objectClass=Velkor-Driver)" : "(objectClass=Velkor-DriverSet)";
}

// A whole decimal number with an optional sign.
std::optional<int64_t> Decimal(std::string_view text) {
  // std::from_chars accepts a minus sign but not a plus, so the plus is dropped by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Refuses empty text, values outside 64 bits and trailing characters: "12" gives 12, while "12a"
  // stops before the "a" and gives none.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A list of integers; null leaves it absent.
frame::Field EventsField(std::string_view key, std::optional<std::vector<int64_t>>* out) {
  return frame::Field(
      key,
      [key = std::string(key), out](const nlohmann::json& v,
                                    frame::Keys) -> std::expected<void, json::DecodeError> {
        if (!v.is_array()) return std::unexpected(frame::WrongKind(key, "list of integers"));
        std::vector<int64_t> numbers;
        numbers.reserve(v.size());
        for (const auto& item : v) {
          if (!item.is_number_integer()) return std::unexpected(frame::WrongKind(key, "list of integers"));
          // The JSON library counts unsigned numbers as integers too. A value above INT64_MAX
          // would not survive the conversion to int64_t below, so it is refused first.
          if (item.is_number_unsigned() && item.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
            return std::unexpected(frame::WrongKind(key, "list of integers"));
          }
          // Numbers gather in a local list that replaces the target only after the last item
          // passed, so a bad item leaves the target untouched.
          numbers.push_back(item.get<int64_t>());
        }
        *out = std::move(numbers);
        return {};
      },
      [out] { out->reset(); });
}

// Used for logging, where an absent list stays null and can be told from an empty one.
nlohmann::json EventsJson(const std::optional<std::vector<int64_t>>& events) {
  return events ? nlohmann::json(*events) : nlohmann::json(nullptr);
}

nlohmann::json PageJson(const LogLevelPageResponse& r) {
  return {{"useDriverSetLogSettingsFlag", r.useDriverSetLogSettingsFlag},
          {"turnOffLoggingToDSetFlag", r.turnOffLoggingToDSetFlag},
          {"logLimit", r.logLimit},
          {"logLevel", r.logLevel},
          {"logEvents", EventsJson(r.logEvents)}};
}

// Unlike the logged form, an absent event list is written as an empty array, so clients always get
// an array under this key.
std::string PageAnswer(const LogLevelPageResponse& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .BoolField("useDriverSetLogSettingsFlag", r.useDriverSetLogSettingsFlag)
      .BoolField("turnOffLoggingToDSetFlag", r.turnOffLoggingToDSetFlag)
      .IntField("logLimit", r.logLimit)
      .IntField("logLevel", r.logLevel)
      .Key("logEvents")
      .BeginArray();
  if (r.logEvents) {
    for (int64_t e : *r.logEvents) w.Int(e);
  }
  w.EndArray().EndObject().Finish();
  return out;
}

// Every value of the events attribute of the entries found, in directory order (a value that is no
// number counts as 0); whether an entry came back.
struct StoredEvents {
  std::vector<int64_t> events;
  // Kept apart from the list because an entry without events also gives an empty list, and the
  // reset to driver set settings clears events whenever the entry exists.
  bool found = false;
};
std::expected<StoredEvents, ldapclient::Error> ReadEvents(const std::string& dn, RouteObject object,
                                                          const auth::Session& session) {
  auto result =
      LDAPSearchGeneric(dn, ldapclient::ScopeBaseObject, ClassFilter(object), {kLogEventsAttr}, session);
  if (!result) return std::unexpected(std::move(result.error()));
  StoredEvents out;
  for (const auto& entry : result->Entries) {
    out.found = true;
    for (const auto& attribute : entry.Attributes) {
      if (attribute.Name != kLogEventsAttr) continue;
      for (const auto& v : attribute.Values) out.events.push_back(Decimal(v).value_or(0));
    }
  }
  return out;
}

// The engine requests need the Supervisor right on the driver or driver set.
std::optional<ldapclient::Error> SendLogEvents(frame::Caller& caller, EngineRights& rights,
                                               const std::string& dn,
                                               const ldapclient::engine::LogEventsRequest& request) {
  // The right is checked before the request is sent, and either failure comes back as an error for
  // the caller to answer; none means that the request went out.
  if (auto ok = rights.RequireSupervisor(dn); !ok) return std::move(ok.error());
  if (auto sent = ldapclient::engine::HandleLogEvents(caller.Conn(), request); !sent) {
    return std::move(sent.error());
  }
  return std::nullopt;
}

void SetLogEvents(frame::Caller& caller) {
  const std::string dn = driver::PathDN(caller);
  std::optional<std::vector<int64_t>> events;
  if (auto decoded = frame::DecodeBody(caller.request, {EventsField("logEvents", &events)}); !decoded) {
    logger::LogEventError("Decode error:" + decoded.error().message, driver::SessionFields(caller.session));
    return frame::AnswerEmpty(caller.response, 400);
  }
  EngineRights rights(caller.ldap, caller.session);
  // A null or absent list is sent as an empty one, not refused.
  auto request = ldapclient::engine::NewSetLogEventsRequest(dn, events.value_or(std::vector<int64_t>{}),
                                                            kSetLogEventsOID);
  if (auto err = SendLogEvents(caller, rights, dn, request)) return frame::AnswerError(caller, *err);
  frame::AnswerEmpty(caller.response, 204);
}

void ClearLogEvents(frame::Caller& caller) {
  const std::string dn = driver::PathDN(caller);
  EngineRights rights(caller.ldap, caller.session);
  auto request = ldapclient::engine::NewClearLogEventsRequest(dn, kClearLogEventsOID);
  if (auto err = SendLogEvents(caller, rights, dn, request)) return frame::AnswerError(caller, *err);
  frame::AnswerEmpty(caller.response, 200);
}

// Starts from the defaults and overwrites them with what the directory holds. A driver's level
// comes from its trace level attribute, a driver set's from its stored events.
void GetLogLevelPage(frame::Caller& caller, RouteObject object) {
  const std::string dn = driver::PathDN(caller);
  const std::string filter = ClassFilter(object);
  LogLevelPageResponse page;
  page.logLevel = kDriverSetLevel;
  if (object == RouteObject::Driver) {
    auto level = searchIntAttr(dn, filter, kTraceLevelAttr, caller.session);
    if (!level) return frame::AnswerError(caller, level.error());
    // searchIntAttr gives -1 for a missing or unreadable number. Such a driver is shown with level
    // 7 and the flag set, just like one whose stored level is 7.
    page.logLevel = *level == -1 ? kDriverSetLevel : *level;
    page.useDriverSetLogSettingsFlag = page.logLevel == kDriverSetLevel;
  }
  auto limit = searchIntAttr(dn, filter, kLogLimitAttr, caller.session);
  if (!limit) return frame::AnswerError(caller, limit.error());
  page.logLimit = *limit == -1 ? kDefaultLimit : *limit;
  auto stored = ReadEvents(dn, object, caller.session);
  if (!stored) return frame::AnswerError(caller, stored.error());
  page.logEvents = std::move(stored->events);
  if (object == RouteObject::DriverSet) {
    // This call also sorts the list in place, so a driver set's events are answered in ascending
    // order while a driver's keep the directory's order.
    page.logLevel = getLogLevelFromLogEvents(*page.logEvents);
    page.useDriverSetLogSettingsFlag = false;
  }
  // A stored limit of 0 is how the PUT records that logging is turned off. A missing limit has
  // already become 50 here, so it does not set the flag.
  page.turnOffLoggingToDSetFlag = page.logLimit == 0;
  frame::AnswerJson(caller.response, 200, PageAnswer(page));
}

// For a driver, either the reset branch answers and returns, or the level is validated and the
// events may be replaced. A driver set skips both and sends its events as given. From there the
// two share one path: read old values, tell the engine, then modify the directory.
void SetLogLevelPage(frame::Caller& caller, RouteObject object) {
  const std::string dn = driver::PathDN(caller);
  const std::string filter = ClassFilter(object);
  LogLevelPageResponse body;
  auto decoded = frame::DecodeBody(caller.request,
                                   {{"useDriverSetLogSettingsFlag", &body.useDriverSetLogSettingsFlag},
                                    {"turnOffLoggingToDSetFlag", &body.turnOffLoggingToDSetFlag},
                                    {"logLimit", &body.logLimit},
                                    {"logLevel", &body.logLevel},
                                    EventsField("logEvents", &body.logEvents)},
                                   frame::Keys::Strict);
  if (!decoded) {
    // The body is logged as far as decoding got, so fields not reached show their initial values.
    logger::LogEventError("Decode error:" + decoded.error().message,
                          driver::SessionFields(caller.session, {{"Decode Request", PageJson(body)}}));
    return frame::AnswerEmpty(caller.response, 400);
  }
  EngineRights rights(caller.ldap, caller.session);
  std::vector<int64_t> events = body.logEvents.value_or(std::vector<int64_t>{});
  int64_t oldLevel = kDriverSetLevel;
  if (object == RouteObject::Driver) {
    auto level = searchIntAttr(dn, filter, kTraceLevelAttr, caller.session);
    if (!level) return frame::AnswerError(caller, level.error());
    // Left at 7 when there is no readable trace level. Later code takes 7 to mean that there is no
    // attribute to delete or replace.
    if (*level != -1) oldLevel = *level;
    auto stored = ReadEvents(dn, object, caller.session);
    if (!stored) return frame::AnswerError(caller, stored.error());
    if (body.useDriverSetLogSettingsFlag) {
      // Checked before the level is deleted, so a refused clear changes nothing.
      if (stored->found) {
        if (auto ok = rights.RequireSupervisor(dn); !ok) return frame::AnswerError(caller, ok.error());
      }
      if (oldLevel != kDriverSetLevel) {
        auto modify = ldapclient::NewModifyRequest(dn, caller.controls);
        // In LDAP, a delete without values removes the whole attribute.
        modify.Delete(kTraceLevelAttr, {});
        if (auto r = caller.Conn().Modify(modify); !r) return frame::AnswerError(caller, r.error());
      }
      if (stored->found) {
        auto request = ldapclient::engine::NewClearLogEventsRequest(dn, kClearLogEventsOID);
        if (auto err = SendLogEvents(caller, rights, dn, request)) return frame::AnswerError(caller, *err);
      }
      return frame::AnswerEmpty(caller.response, 200);
    }
    auto valid = validateLogLevel(body.logLevel, body.logEvents);
    if (!valid) {
      logger::LogEventError("error invalid log level",
                            driver::SessionFields(caller.session, {{"Log level request", PageJson(body)}}));
      return frame::AnswerJson(caller.response, 400,
                               driver::CodeAnswer(ldapclient::LDAPResultOther, "Invalid log level"));
    }
    // The validated list may differ from the request's: level 1 with event 10 is sent as the
    // standard list of level 1.
    events = std::move(*valid);
  }
  auto oldLimit = searchIntAttr(dn, filter, kLogLimitAttr, caller.session);
  if (!oldLimit) return frame::AnswerError(caller, oldLimit.error());
  auto oldType = searchIntAttr(dn, filter, kLogEventsTypeAttr, caller.session);
  if (!oldType) return frame::AnswerError(caller, oldType.error());
  // A limit outside 50 to 500 falls back to 50 without an error: 500 is kept, 501 and 49 both
  // become 50. The turn-off flag wins over any limit given.
  int64_t limit = kDefaultLimit;
  if (body.turnOffLoggingToDSetFlag) {
    limit = 0;
  } else if (body.logLimit >= kDefaultLimit && body.logLimit <= kMaxLimit) {
    limit = body.logLimit;
  }
  auto request = ldapclient::engine::NewSetLogEventsRequest(dn, events, kSetLogEventsOID);
  // The engine goes first, so a refusal or failed send returns before the directory is modified.
  if (auto err = SendLogEvents(caller, rights, dn, request)) return frame::AnswerError(caller, *err);
  int64_t eventType = 0;
  if (body.logLevel == 5) {
    auto version = ldapclient::engine::NewVersionRequest(ldapclient::engine::VersionOID);
    logger::LogEventInfo(
        "version request",
        driver::SessionFields(caller.session,
                              {{"VersionRequest", nlohmann::json{{"ServerDN", version.ServerDN},
                                                                 {"ReqTypeOID", version.ReqTypeOID}}}}));
    auto answer = ldapclient::engine::HandleVersion(caller.Conn(), version);
    if (!answer) return frame::AnswerError(caller, answer.error());
    // The event type leaves 0 only for level 5 on an engine whose version text starts with "4.8".
    if (answer->Version.starts_with("4.8")) {
      // The last 71 or 72 in the list decides. Validation leaves a driver's list sorted, so with
      // both present 72 comes later and the type is 1. A driver set's list keeps the order of the
      // request.
      for (int64_t e : events) {
        if (e == 71) eventType = 2;
        if (e == 72) eventType = 1;
      }
    }
  }
  auto modify = ldapclient::NewModifyRequest(dn, caller.controls);
  // An attribute that was absent is added and an existing one replaced. The old values read above
  // make that choice, so those reads have to come before this point.
  auto set = [&modify](const std::string& name, bool absent, int64_t value) {
    if (absent) {
      modify.Add(name, {std::to_string(value)});
    } else {
      modify.Replace(name, {std::to_string(value)});
    }
  };
  // A driver set has no level stored; the GET works it out from the events instead.
  if (object == RouteObject::Driver) set(kTraceLevelAttr, oldLevel == kDriverSetLevel, body.logLevel);
  set(kLogEventsTypeAttr, *oldType == -1, eventType);
  set(kLogLimitAttr, *oldLimit == -1, limit);
  if (auto r = caller.Conn().Modify(modify); !r) return frame::AnswerError(caller, r.error());
  frame::AnswerEmpty(caller.response, 200);
}

}  // namespace

// Levels outside the table, such as 4 or 7, give none, and validation refuses them on that basis.
std::optional<std::vector<int64_t>> LogLevelEvents(int64_t level) {
  switch (level) {
    case 0:
      return std::vector<int64_t>{4, 5, 38};
    case 1:
      return std::vector<int64_t>{3, 4, 5, 35, 38, 39};
    case 2:
      return std::vector<int64_t>{-1};
    case 3:
      return std::vector<int64_t>{0};
    case 5: {
      std::vector<int64_t> all;
      for (int64_t i = 1; i <= 50; ++i) all.push_back(i);
      // These follow out of numeric order, so the list must be sorted before a binary search can
      // use it.
      for (int64_t i : {70, 71, 72, 53, 54, 51, 52}) all.push_back(i);
      return all;
    }
    default:
      return std::nullopt;
  }
}

// Tests whether each event of the first list is in the second, not whether the two are equal: {4,
// 5} fits level 0's {4, 5, 38}. An empty first list fits any present level list, and an absent
// list on either side fits nothing. Both arguments are sorted in place, which the binary search
// needs and callers can see.
bool areEventIdListsEqual(std::optional<std::vector<int64_t>>& list,
                          std::optional<std::vector<int64_t>>& levelList) {
  if (!list || !levelList) return false;
  std::sort(list->begin(), list->end());
  std::sort(levelList->begin(), levelList->end());
  return std::all_of(list->begin(), list->end(), [&levelList](int64_t e) {
    return std::binary_search(levelList->begin(), levelList->end(), e);
  });
}

int64_t getLogLevelFromLogEvents(std::vector<int64_t>& events) {
  std::sort(events.begin(), events.end());
  // Has to come before the loop, since an empty list would fit level 0.
  if (events.empty()) return kDriverSetLevel;
  std::optional<std::vector<int64_t>> list = events;
  // The order matters because level 0's events are all in level 1's, and those are all in level
  // 5's. The first fit is thus the narrowest: {4, 38} gives 0, {4, 35} gives 1, {10} gives 5, and
  // {99} fits none and gives 7.
  for (int64_t level : {0, 1, 2, 3, 5}) {
    auto levelList = LogLevelEvents(level);
    if (areEventIdListsEqual(list, levelList)) return level;
  }
  return kDriverSetLevel;
}

// Gives the events to send, or none to refuse. A fitting list is returned sorted, even when it is
// only a part of the level's events or empty. Otherwise the level's own list takes its place,
// except at level 5, where a missing or unfitting list is refused.
std::optional<std::vector<int64_t>> validateLogLevel(int64_t level,
                                                     std::optional<std::vector<int64_t>> events) {
  auto levelList = LogLevelEvents(level);
  if (!levelList) return std::nullopt;
  const bool fits = areEventIdListsEqual(events, levelList);
  if (fits) return events;
  if (level == 5) return std::nullopt;
  return levelList;
}

// Folds a missing entry, a missing attribute and text that is not a number into -1, so a stored -1
// looks the same as no value. Only a failed search is an error.
std::expected<int64_t, ldapclient::Error> searchIntAttr(const std::string& dn, const std::string& classFilter,
                                                        const std::string& attribute,
                                                        const auth::Session& session) {
  auto result = LDAPSearchGeneric(dn, ldapclient::ScopeBaseObject, classFilter, {attribute}, session);
  if (!result) return std::unexpected(std::move(result.error()));
  int64_t value = -1;
  for (const auto& entry : result->Entries) {
    // Stays empty when the attribute is missing or has no value, which Decimal refuses, so that
    // case also ends in -1.
    std::string_view text;
    for (const auto& a : entry.Attributes) {
      if (a.Name == attribute && !a.Values.empty()) {
        text = a.Values.front();
        break;
      }
    }
    auto number = Decimal(text);
    if (!number) return -1;
    value = *number;
  }
  return value;
}

// The object kind is not used, as the engine requests name their target by its DN alone.
http::Handler LogEventsHandler(RouteObject) {
  return frame::Dispatch({{"PUT", "/logEvents", frame::WithSession(driver::kEngineRoute, SetLogEvents)},
                          {"DELETE", "/logEvents", frame::WithSession(driver::kEngineRoute, ClearLogEvents)}},
                         400);
}

// The handlers outlive this call, so each lambda captures the object kind by value.
http::Handler LogLevelPageHandler(RouteObject object) {
  return frame::Dispatch(
      {{"PUT", "/logLevelPage",
        frame::WithSession(driver::kEngineRoute, [object](frame::Caller& c) { SetLogLevelPage(c, object); })},
       {"GET", "/logLevelPage",
        frame::WithSession(driver::kEngineRoute,
                           [object](frame::Caller& c) { GetLogLevelPage(c, object); })}},
      400);
}

}  // namespace quellis::trell_extensions
