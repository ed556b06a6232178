/*
 * Reads and clears a driver's event cache over HTTP and looks up a driver's entry id. The two
 * cache workers start in Open, which checks the body and answers 400 itself on failure, then
 * require supervisor rights before a cache request is sent. Reading goes through ReadCache and
 * FilterCacheTextInPlace and ends as base64 inside a JSON object. Deleting takes the listed events
 * one by one or, with no list, goes to ClearCache, which switches the driver's start option off
 * and puts one back.
 */
#include <algorithm>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/driver_control.hpp"
#include "handlers/trell_extensions/records.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldapclient/engine/driver_data.hpp"
#include "ldapclient/engine/driver_state.hpp"
#include "ldapclient/engine/engine.hpp"
#include "utils/base64.hpp"
#include "utils/large_buffer.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::trell_extensions {

namespace {

constexpr const char* kCacheOID = "2.16.840.1.113719.1.14.100.150";
constexpr const char* kDelEventOID = "2.16.840.1.113719.1.14.100.151";
// Reading and setting the start option use the same request type in ClearCache; this OID and the
// next tell the two apart.
constexpr const char* kReadStartOptionOID = "2.16.840.1.113719.1.14.100.126";
constexpr const char* kSetStartOptionOID = "2.16.840.1.113719.1.14.100.127";
constexpr const char* kEntryInfoOID = "2.16.840.1.113719.1.14.100.152";
// The largest signed 32-bit integer, sent as the count in the cache request.
constexpr int64_t kCacheCount = 2147483647;

// Open reads either eventIds or timeout, never both; the other keeps its default.
struct CacheBody {
  std::vector<std::string> eventIds;
  int64_t typeOfCache = 0;
  int64_t timeout = 0;
  std::string serverdn;
};

nlohmann::json Json(const ldapclient::engine::DriverStartOptionRequest& r) {
  return {{"DriverDN", r.DriverDN},
          {"StartOption", r.StartOption},
          {"SuppressResync", r.SuppressResync},
          {"ServerDN", r.ServerDN},
          {"ReqTypeOID", r.ReqTypeOID}};
}

// The common opening of both cache workers: the body, the server and driver tests, the cache type.
// None when answered (400 with no body).
std::optional<CacheBody> Open(frame::Caller& caller, const std::string& driverDN, bool withEvents) {
  CacheBody body;
  std::vector<frame::Field> fields{{"typeOfCache", &body.typeOfCache}, {"serverdn", &body.serverdn}};
  // Keys are strict, so the field list decides what a body may hold: a timeout sent to the delete
  // worker, or eventIds sent to the read worker, is answered 400.
  if (withEvents) {
    fields.emplace_back("eventIds", &body.eventIds);
  } else {
    fields.emplace_back("timeout", &body.timeout);
  }
  auto ok = frame::DecodeBody(caller.request, fields, frame::Keys::Strict);
  if (!ok) {
    logger::LogEventError("Decode error:" + ok.error().message, driver::SessionFields(caller.session));
    frame::AnswerEmpty(caller.response, 400);
    return std::nullopt;
  }
  if (!IsServer(body.serverdn, caller.session) ||
      !IsObjectOfType(driverDN, "Velkor-Driver", caller.session)) {
    frame::AnswerEmpty(caller.response, 400);
    return std::nullopt;
  }
  // -1 is taken as 0 before the range test, so the workers can rely on 0 or 1 afterwards.
  if (body.typeOfCache == -1) body.typeOfCache = 0;
  if (body.typeOfCache != 0 && body.typeOfCache != 1) {
    frame::AnswerEmpty(caller.response, 400);
    return std::nullopt;
  }
  return body;
}

// The cache text, fetched in chunks: a failed chunk keeps what was read, an empty piece or handle 0
// ends the fetch; a fetch beyond its bounds is the error.
std::expected<std::string, Error> ReadCache(frame::Caller& caller, const std::string& driverDN,
                                            const CacheBody& body, const std::string& server) {
  auto cache = ldapclient::engine::HandleDriverCache(
      caller.Conn(),
      ldapclient::engine::NewDriverCacheRequest(driverDN, body.timeout, 0, kCacheCount,
                                                body.typeOfCache == 1 ? 2 : 0, server, kCacheOID));
  if (!cache) {
    logger::LogEventError("Error while getting Driver cache entries error:" + cache.error().Text(),
                          driver::SessionFields(caller.session));
    // The failure is not passed on: the caller gets empty text and still answers 200, with an
    // empty cacheEntries.
    return "";
  }
  auto fetched = FetchEngineResult(caller.Conn(), cache->DataHandle, cache->DataTotalSize, server,
                                   EngineFetchBounds(caller.response));
  if (fetched.refused) return std::unexpected(std::move(*fetched.refused));
  return std::move(fetched.data);
}

void GetDriverCacheEntries(frame::Caller& caller) {
  const std::string driverDN = driver::PathDN(caller);
  auto body = Open(caller, driverDN, false);
  if (!body) return;
  EngineRights rights(caller.ldap, caller.session);
  // Comes after Open, so a bad body is answered 400 whatever rights the caller has.
  if (auto sup = rights.RequireSupervisor(driverDN); !sup) return frame::AnswerError(caller, sup.error());
  // The cache request takes the converted name. GetEntryId converts for itself, so further down it
  // is given the name as it was sent.
  const std::string server = TarnToTarnSkarn(caller.session.TreeName, body->serverdn);
  auto read = ReadCache(caller, driverDN, *body, server);
  if (!read) {
    logger::LogEventError("Error while getting Driver cache entries error:" + read.error().Text(),
                          driver::SessionFields(caller.session));
    return frame::AnswerError(caller, read.error());
  }
  std::string text = std::move(*read);
  FilterCacheTextInPlace(text);
  int64_t entryId = 0;
  // A failed lookup is logged and leaves entryId at 0; the cache text is answered all the same.
  if (auto id = GetEntryId(driverDN, body->serverdn, caller.session)) {
    entryId = *id;
  } else {
    logger::LogEventError(id.error().Text(), driver::SessionFields(caller.session));
  }
  // The base64 alphabet needs no JSON escapes: the text is encoded straight into the answer, so a
  // large cache is held once as text and once as its encoding, never more.
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("driverDN").String(driverDN).Key("entryId").Int(entryId).EndObject();
  // The writer has closed the object, so anything after the last brace and then the brace itself
  // are cut off to make room for one more member. The final append puts the brace back.
  w.Finish();
  while (!out.empty() && out.back() != '}') out.pop_back();
  out.pop_back();
  // Base64 turns 3 bytes into 4 characters, rounded up: 10 bytes give 12 / 3 * 4 = 16. The 24
  // covers the 17 characters that open the member and the 2 that close it. Reserving once keeps
  // the appends from reallocating, which would briefly hold two copies of a large answer.
  utils::ReserveLarge(out, out.size() + (text.size() + 2) / 3 * 4 + 24);
  out += ",\"cacheEntries\":\"";
  utils::AppendBase64(out, text);
  // Swapping with a temporary gives the buffer back before the answer is sent; clear() would
  // usually keep the capacity.
  std::string().swap(text);
  out += "\"}";
  frame::AnswerJson(caller.response, 200, std::move(out));
}

// Clears the cache by setting the start option to 0 and then putting an option back. The present
// option has to be read first, since the engine would report 0 once it is off. For option 2 the
// calls are: read, set 0, set 2 with suppress 1.
void ClearCache(frame::Caller& caller, const std::string& driverDN, const std::string& server,
                const std::string& serverdn) {
  auto send = [&](int64_t option, int64_t suppress, const char* oid) {
    auto request = ldapclient::engine::NewDriverStartOptionRequest(driverDN, option, suppress, server, oid);
    logger::LogEventInfo(
        "driver start option request",
        driver::SessionFields(caller.session, {{"DriverStartOptionRequest", Json(request)}}));
    return ldapclient::engine::HandleDriverStartOption(caller.Conn(), request);
  };
  auto read = send(-1, -1, kReadStartOptionOID);
  if (!read) return frame::AnswerError(caller, read.error());
  int64_t restore = 0;
  switch (read->DriverStartOption) {
    // Options 1 and 3 are both put back as 1.
    case 1:
    case 3:
      restore = 1;
      break;
    case 2:
      restore = 2;
      break;
    case 4:
      restore = 4;
      break;
    default:
      // Option 0 and unlisted values stop here, before anything is changed. The refusal travels as
      // code 80 inside a 200 answer.
      return frame::AnswerJson(
          caller.response, 200,
          driver::CodeAnswer(80, "The driver's startup setting will not allow the cache to be cleared."));
  }
  if (auto off = send(0, 0, kSetStartOptionOID); !off) return frame::AnswerError(caller, off.error());
  if (auto on = send(restore, 1, kSetStartOptionOID); !on) {
    // The driver is left disabled on that server: say which option an administrator has to put back.
    logger::LogEventError(
        "The driver's start option could not be restored after the cache was cleared: " + on.error().Text(),
        driver::SessionFields(
            caller.session,
            {{"driverDN", driverDN}, {"serverDN", serverdn}, {"startOptionToRestore", restore}}));
    return frame::AnswerError(caller, on.error());
  }
  frame::AnswerJson(caller.response, 200, AnswerText(ResponseStatusJson{}));
}

void DeleteDriverCacheEntries(frame::Caller& caller) {
  const std::string driverDN = driver::PathDN(caller);
  auto body = Open(caller, driverDN, true);
  if (!body) return;
  EngineRights rights(caller.ldap, caller.session);
  if (auto sup = rights.RequireSupervisor(driverDN); !sup) return frame::AnswerError(caller, sup.error());
  const std::string server = TarnToTarnSkarn(caller.session.TreeName, body->serverdn);
  // An empty or missing list means the whole cache, so a client that filters its list down to
  // nothing clears everything.
  if (body->eventIds.empty()) return ClearCache(caller, driverDN, server, body->serverdn);
  // The delete request numbers the cache types differently from the read request: type 0 goes as 1
  // and type 1 as 3, against 0 and 2 in ReadCache.
  const int64_t version = body->typeOfCache == 1 ? 3 : 1;
  ResponseStatusJson status;
  // A failed event does not stop the rest. The answer is 200 with both lists, and one failure is
  // enough to make success false.
  for (const auto& id : body->eventIds) {
    auto done = ldapclient::engine::HandleDelDriverCache(
        caller.Conn(),
        ldapclient::engine::NewDelDriverCacheRequest(driverDN, id, version, server, kDelEventOID));
    if (done) {
      status.succeeded.push_back(id);
    } else {
      status.success = false;
      status.failed.push_back(Failed{id, utils::ParseErrorToJson(&done.error())});
    }
  }
  frame::AnswerJson(caller.response, 200, AnswerText(status));
}

void GetEntryInfo(frame::Caller& caller) {
  const std::string driverDN = driver::PathDN(caller);
  // Unlike in Open, a body that does not decode is not answered 400 here; the work goes on with
  // what serverDN then holds.
  ServerJsonRequest body;
  (void)frame::DecodeBody(caller.request, Fields(body));
  EngineRights rights(caller.ldap, caller.session);
  if (auto sup = rights.RequireSupervisor(driverDN); !sup) return frame::AnswerError(caller, sup.error());
  auto id = GetEntryId(driverDN, body.serverDN, caller.session);
  if (!id) return frame::AnswerError(caller, id.error());
  frame::AnswerJson(caller.response, 200, "{\"entryId\":" + std::to_string(*id) + "}");
}

}  // namespace

// Asks the engine for the id of the driver's entry on the given server. Both names are converted
// here with the session's tree name, so pass them unconverted.
std::expected<int64_t, ldapclient::Error> GetEntryId(const std::string& driverDN, const std::string& serverDN,
                                                     const auth::Session& session) {
  auto request =
      ldapclient::engine::NewEntryInfoRequest(TarnToTarnSkarn(session.TreeName, driverDN),
                                              TarnToTarnSkarn(session.TreeName, serverDN), kEntryInfoOID);
  logger::LogEventInfo(
      "driver entry info request",
      driver::SessionFields(
          session, {{"DriverEntryInfoRequest", nlohmann::json{{"DriverDN", request.DriverDN},
                                                              {"ServerDN", request.ServerDN},
                                                              {"ReqTypeOID", request.ReqTypeOID}}}}));
  auto reply = ldapclient::engine::HandleEntryInfoCall(*session.Conn, request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply->Value;
}

// Keeps tab, line feed and the bytes from 0x20 to 0x7E, and drops everything before the first '<'.
// The text "ab", carriage return, "<x>", carriage return, line feed becomes "<x>" and a line feed;
// text without a '<' becomes empty.
void FilterCacheTextInPlace(std::string& text) {
  size_t kept = 0;
  bool started = false;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b != 0x09 && b != 0x0A && (b < 0x20 || b > 0x7E)) continue;
    if (!started) {
      if (c != '<') continue;
      started = true;
    }
    // kept never runs ahead of the reading position, so this cannot overwrite a byte that is still
    // to be read.
    text[kept++] = c;
  }
  text.resize(kept);
}

// Filters a copy, for callers whose text must stay as it is.
std::string FilterCacheText(std::string_view text) {
  std::string out(text);
  FilterCacheTextInPlace(out);
  return out;
}

// POST reads the cache and PUT deletes events or clears it; another method or path is answered
// 400.
http::Handler DriverCacheHandler() {
  return frame::Dispatch(
      {{"POST", "/driverCache", frame::WithSession(driver::kEngineRoute, GetDriverCacheEntries)},
       {"PUT", "/driverCache", frame::WithSession(driver::kEngineRoute, DeleteDriverCacheEntries)}},
      400);
}

http::Handler EntryInfoHandler() {
  return frame::Dispatch({{"POST", "/entryInfo", frame::WithSession(driver::kEngineRoute, GetEntryInfo)}},
                         400);
}

}  // namespace quellis::trell_extensions
