#include <algorithm>
#include <cstdint>
#include <vector>

#include "config/settings.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/driver_control.hpp"
#include "handlers/trell_extensions/records.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "json/budget.hpp"
#include "ldapclient/engine/driver_data.hpp"
#include "ldapclient/engine/version.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::trell_extensions {

namespace {

constexpr const char* kStatsOID = "2.16.840.1.113719.1.14.100.119";

struct DriverStatsJsonRequest {
  int64_t typeOfCache = 0;
  int64_t timeout = 0;
  std::string serverDN;
};

struct DriverStatisticsResponse {
  std::string driverDN;
  int64_t entryId = 0;
  std::string statistics;
};

void WriteJson(json::Writer& w, const DriverStatisticsResponse& r) {
  w.BeginObject();
  w.Key("driverDN").String(r.driverDN);
  w.Key("entryId").Int(r.entryId);
  w.Key("statistics").String(r.statistics);
  w.EndObject();
}

nlohmann::json Json(const DriverStatsJsonRequest& r) {
  return {{"typeOfCache", r.typeOfCache}, {"timeout", r.timeout}, {"serverDN", r.serverDN}};
}

std::expected<void, json::DecodeError> Decode(const http::Request& request, DriverStatsJsonRequest& body) {
  return frame::DecodeBody(
      request, {{"typeOfCache", &body.typeOfCache}, {"timeout", &body.timeout}, {"serverDN", &body.serverDN}},
      frame::Keys::Strict);
}

// One driver's statistics (empty on an engine failure, logged only when `logFailure`) and entry id (0 on
// failure). The caller has checked Supervisor on the driver.
DriverStatisticsResponse Statistics(frame::Caller& caller, const std::string& driverDN,
                                    const DriverStatsJsonRequest& body, const std::string& typedServer,
                                    bool logFailure) {
  DriverStatisticsResponse out{driverDN, 0, ""};
  auto reply = ldapclient::engine::HandleDriverStats(
      caller.Conn(), ldapclient::engine::NewDriverStatsRequest(driverDN, body.timeout, body.typeOfCache,
                                                               typedServer, kStatsOID));
  if (!reply) {
    if (logFailure) {
      logger::LogEventError("Error while getting Statistics error:" + reply.error().Text(),
                            driver::SessionFields(caller.session));
    }
  } else if (*reply) {
    out.statistics = CleanStatistics(std::move((*reply)->ResponseString));
  }
  if (auto id = GetEntryId(driverDN, body.serverDN, caller.session)) out.entryId = *id;
  return out;
}

void GetDriverStats(frame::Caller& caller) {
  const std::string driverDN = driver::PathDN(caller);
  DriverStatsJsonRequest body;
  auto ok = Decode(caller.request, body);
  if (!ok || body.serverDN.empty()) {
    logger::LogEventError("Request Decode Error : " + (ok ? std::string() : ok.error().message),
                          driver::SessionFields(caller.session, {{"request ", Json(body)}}));
    return frame::AnswerEmpty(caller.response, 400);
  }
  EngineRights rights(caller.ldap, caller.session);
  if (auto sup = rights.RequireSupervisor(driverDN); !sup) return frame::AnswerError(caller, sup.error());
  auto stats =
      Statistics(caller, driverDN, body, TarnToTarnSkarn(caller.session.TreeName, body.serverDN), true);
  frame::AnswerJson(caller.response, 200, AnswerText(stats));
}

void GetDriversetDashboard(frame::Caller& caller) {
  const std::string setDN = driver::PathDN(caller);
  DriverStatsJsonRequest body;
  auto ok = Decode(caller.request, body);
  if (!ok) {
    logger::LogEventError("Decode error:" + ok.error().message,
                          driver::SessionFields(caller.session, {{"Decode Request", Json(body)}}));
    logger::LogEventError(ok.error().message);
    return frame::AnswerJson(caller.response, 400, utils::SchemaErrorAnswer({}));
  }
  if (body.serverDN.empty()) {
    return frame::AnswerJson(caller.response, 200, driver::CodeAnswer(80, "Server DN Required"));
  }
  // Each driver costs a whole statistics fetch kept until the answer: the search asks for no more drivers
  // than the limit, and a set beyond it is refused, never shown in part.
  const uint64_t limit = config::EngineSearchLimitEntries();
  auto request = ldapclient::NewSearchRequest(
      setDN, ldapclient::ScopeWholeSubtree, ldapclient::NeverDerefAliases,
      ldapclient::SearchBound::UpTo(static_cast<int64_t>(std::min<uint64_t>(limit, INT32_MAX))), 0, false,
      "(objectClass=VELKOR-Driver)", {"cn"}, caller.controls);
  // Another failed search is not reported: the drivers received before it are shown.
  auto [result, err] = caller.Conn().Search(request);
  if (ldapclient::IsErrorWithCode(err, ldapclient::LDAPResultSizeLimitExceeded)) {
    return frame::AnswerError(caller, *err);
  }
  if (auto beyond = EntriesBeyondLimit(result.Entries.size(), limit))
    return frame::AnswerError(caller, *beyond);
  const std::string typedServer = TarnToTarnSkarn(caller.session.TreeName, body.serverDN);
  // Every driver is checked before the first statistics request: a driver the session may not ask about
  // is refused, never shown with the empty statistics of an engine failure.
  EngineRights rights(caller.ldap, caller.session);
  for (const auto& entry : result.Entries) {
    if (entry.Attributes.empty()) continue;
    if (auto sup = rights.RequireSupervisor(entry.DN); !sup) return frame::AnswerError(caller, sup.error());
  }
  std::vector<DriverStatisticsResponse> list;
  for (const auto& entry : result.Entries) {
    if (entry.Attributes.empty()) continue;
    // The statistics share the request's budget with the answer: once it is spent, nothing more is
    // fetched (the frame answers the error).
    if (json::AnswerBudgetExceeded()) return;
    // The DN as the directory returns it: a driver's name needs no escaping rules of ours, and one below
    // a nested container keeps its real place.
    list.push_back(Statistics(caller, entry.DN, body, typedServer, false));
  }
  if (list.empty()) return frame::AnswerJson(caller.response, 200, "null");
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& s : list) WriteJson(w, s);
  w.EndArray();
  w.Finish();
  frame::AnswerJson(caller.response, 200, std::move(out));
}

void Version(frame::Caller& caller) {
  ServerJsonRequest body;
  (void)frame::DecodeBody(caller.request, Fields(body));
  auto request = body.serverDN.empty() ? ldapclient::engine::NewVersionRequest(ldapclient::engine::VersionOID)
                                       : ldapclient::engine::NewVersionRequestV2(
                                             body.serverDN, ldapclient::engine::ServerVersionOID);
  logger::LogEventInfo(
      "version request",
      driver::SessionFields(caller.session,
                            {{"VersionRequest", nlohmann::json{{"ServerDN", request.ServerDN},
                                                               {"ReqTypeOID", request.ReqTypeOID}}}}));
  auto reply = ldapclient::engine::HandleVersion(caller.Conn(), request);
  if (!reply) {
    if (ldapclient::IsErrorWithCode(&reply.error(), ldapclient::LDAPResultProtocolError)) {
      return frame::AnswerFromTable(caller.response, reply.error());
    }
    return frame::AnswerError(caller, reply.error());
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("Version").String(reply->Version).EndObject();
  w.Finish();
  frame::AnswerJson(caller.response, 200, std::move(out));
}

}  // namespace

std::string removeXmlDeclaration(const std::string& text) {
  const auto joint = text.find("><");
  if (joint == std::string::npos) return text;
  const std::string_view prefix = std::string_view(text).substr(0, joint + 1);
  if (prefix.find("<?xml version=") == std::string_view::npos) return text;
  // Every occurrence of the prefix, each taken out, found left to right in one pass of the
  // Knuth-Morris-Pratt search: linear in the text and the prefix, however long both are.
  const size_t m = prefix.size();
  // The table costs four octets per prefix octet, counted as the request's (an engine's text is below
  // 4 GiB, bounded by the reply message).
  if (m > UINT32_MAX || !json::ChargeAnswer(m * sizeof(uint32_t))) return text;
  std::vector<uint32_t> border(m, 0);
  for (uint32_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && prefix[i] != prefix[k]) k = border[k - 1];
    if (prefix[i] == prefix[k]) ++k;
    border[i] = k;
  }
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;  // text before this is in `out` or taken out
  for (size_t i = 0, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != prefix[k]) k = border[k - 1];
    if (text[i] == prefix[k]) ++k;
    if (k == m) {
      // Occurrences do not overlap: the search starts afresh behind this one.
      out.append(text, copied, i + 1 - m - copied);
      copied = i + 1;
      k = 0;
    }
  }
  out.append(text, copied);
  return out;
}

std::string CleanStatistics(std::string text) {
  std::erase_if(text, [](char c) { return c == '\n' || c == '\t'; });
  if (text.empty()) return text;
  if (text.front() != '<') text.erase(0, 1);
  return removeXmlDeclaration(text);
}

http::Handler DriverStatsHandler() {
  return frame::Dispatch(
      {{"POST", "/driverStats", frame::WithSession(driver::kEngineRoute, GetDriverStats)},
       {"POST", "/dashboard", frame::WithSession(driver::kEngineRoute, GetDriversetDashboard)}},
      400);
}

http::Handler GetVersion() {
  return frame::Dispatch({{"POST", "", frame::WithSession(driver::kEngineRoute, Version)}}, 400);
}

}  // namespace quellis::trell_extensions
