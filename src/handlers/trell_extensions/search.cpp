/*
 * Answers a POST that searches from the object named in the path and reads, for each entry found,
 * the values it has on one server. The handler decodes the body, turns the scope word into the
 * LDAP constant and hands one rights check to the search, which passes it to every entry's read. A
 * failed search ends the request, while a failed read costs only that entry its attributes. Two
 * bounds apply: the entry limit before the first read, the answer budget before each one.
 */
#include "handlers/trell_extensions/search.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "config/settings.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/records.hpp"
#include "handlers/trell_extensions/server_specific.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "json/budget.hpp"
#include "ldap/request_json.hpp"
#include "ldapclient/extended.hpp"
#include "logger/logger.hpp"
#include "utils/dn.hpp"

namespace quellis::trell_extensions {

namespace {

struct ServerSpecificSearchRequest {
  std::string serverDN;
  std::string scope;
  std::string filter;
  std::vector<std::string> attributes;
};

struct ServerSpecificSearchResponse {
  std::vector<models::Rdn> objects;  // [] when empty, never null
};

void WriteJson(json::Writer& w, const ServerSpecificSearchResponse& r) {
  w.BeginObject().Key("objects").BeginArray();
  for (const auto& o : r.objects) models::WriteJson(w, o);
  w.EndArray().EndObject();
}

// The match is exact, so "Sub" or an empty scope gives no value, and the handler then answers 400
// without searching.
std::optional<int> ScopeOf(const std::string& scope) {
  if (scope == "sub") return ldapclient::ScopeWholeSubtree;
  if (scope == "one") return ldapclient::ScopeSingleLevel;
  if (scope == "base") return ldapclient::ScopeBaseObject;
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<models::Rdn>, ldapclient::Error> SearchForServerSpecific(
    const std::string& baseDN, const std::string& serverDN, int scope, const std::string& filter,
    const auth::Session& session, const std::vector<std::string>& attrNames,
    const ldapclient::ControlList& controls, EngineRights* rights) {
  // Declared outside the `if` because `rights` may point into it until the function returns.
  std::optional<EngineRights> own;
  if (rights == nullptr) rights = &own.emplace(frame::Operations(), session);
  // Every entry found costs an engine request and is kept until the answer: the search asks for no more
  // than the limit, and a server that sends more is refused as one beyond it.
  const uint64_t limit = config::EngineSearchLimitEntries();
  // The limit is an unsigned 64-bit number, but an LDAP size limit ends at 2147483647, so a
  // setting of 5000000000 is asked for as 2147483647. The count check below still uses the setting
  // itself.
  auto request = ldapclient::NewSearchRequest(
      baseDN, scope, ldapclient::NeverDerefAliases,
      ldapclient::SearchBound::UpTo(static_cast<int64_t>(std::min<uint64_t>(limit, INT32_MAX))), 0, false,
      filter, attrNames, controls);
  auto [result, err] = session.Conn->Search(request);
  // Counted only when the search succeeded; an excess becomes the same kind of error, so both are
  // logged and returned by one path.
  if (!err) err = EntriesBeyondLimit(result.Entries.size(), limit);
  if (err) {
    logger::LogEventError("Error performing LDAP Search :" + err->Text(),
                          {{"request", logger::RawJson{ldap::SearchRequestJson(request)}},
                           {"treeName", session.TreeName},
                           {"ldapServer", session.LDAPServer}});
    return std::unexpected(std::move(*err));
  }
  std::vector<models::Rdn> objects;
  objects.reserve(result.Entries.size());
  for (const auto& entry : result.Entries) {
    // Going over the budget drops what was gathered and fails the whole search, rather than
    // answering a list cut short.
    if (json::AnswerBudgetExceeded()) return std::unexpected(ldapclient::OverBudget("ServerSpecificSearch"));
    auto read = ReadServerSpecificAttrsOverride(entry.DN, serverDN, attrNames, session, false, rights);
    if (!read) {
      logger::LogEventError("Unable to read server specific data:" + read.error().Text(),
                            {{"DN", entry.DN},
                             {"Attributes", attrNames},
                             {"treeName", session.TreeName},
                             {"ldapServer", session.LDAPServer}});
      // The DN holds the entry's place: three entries with an unreadable second one still give
      // three objects, in the order of the search.
      objects.push_back(models::Rdn{entry.DN, {}});
      continue;
    }
    objects.push_back(std::move(*read));
  }
  return objects;
}

void ServerSpecificSearch(frame::Caller& caller) {
  const std::string baseDN = utils::RestToTarnRdn(caller.request.RouteVar("DN"));
  ServerSpecificSearchRequest body;
  if (!frame::DecodeBody(caller.request, {{"serverDN", &body.serverDN},
                                          {"scope", &body.scope},
                                          {"filter", &body.filter},
                                          {"attributes", &body.attributes}})) {
    return frame::AnswerEmpty(caller.response, 400);
  }
  const auto scope = ScopeOf(body.scope);
  if (!scope) return frame::AnswerEmpty(caller.response, 400);
  // Made once the body and the scope have passed, and kept here so that it outlives the search
  // that borrows it.
  EngineRights rights(caller.ldap, caller.session);
  auto objects = SearchForServerSpecific(baseDN, body.serverDN, *scope, body.filter, caller.session,
                                         body.attributes, caller.controls, &rights);
  if (!objects) return frame::AnswerError(caller, objects.error());
  frame::AnswerJson(caller.response, 200, AnswerText(ServerSpecificSearchResponse{std::move(*objects)}));
}

// The synchronization resources' prologue: a session on a server without the engine has nothing here.
constexpr frame::Prologue kEngineRoute{.engineCheck = true};

http::Handler ServerSpecificSearchHandler() {
  return frame::Dispatch(
      {{"POST", "/serverSpecificSearch", frame::WithSession(kEngineRoute, ServerSpecificSearch)}}, 400);
}

}  // namespace quellis::trell_extensions
