/*
 * Runs searches and modifies on a session's own connection, reads chunked engine results within
 * limits, and converts comma-separated names to dotted forms. LDAPSearchGeneric is the common
 * read: IsObjectOfType goes through it, and IsServer through IsObjectOfType. getTarnDNFromSlashDN
 * sends its own one-level searches, and the two modify functions build a complete request before
 * sending it. EngineFetchBounds makes the limits that a caller then hands to FetchEngineResult.
 * Directory failures come back as return values: an error, false or an empty text, depending on
 * the function.
 */
#include "handlers/trell_extensions/utilities.hpp"

#include "config/settings.hpp"
#include "handlers/frame/frame.hpp"
#include "ldap/request_json.hpp"
#include "ldapclient/update.hpp"
#include "logger/logger.hpp"
#include "models/codec.hpp"

namespace quellis::trell_extensions {

std::optional<Error> EntriesBeyondLimit(size_t count, uint64_t limit) {
  // Zero stands for no limit and has to be let through here, since any count above 0 would
  // otherwise exceed it. With a limit of 100, 100 entries pass and 101 give the error.
  if (limit == 0 || count <= limit) return std::nullopt;
  return ldapclient::NewError(
      ldapclient::LDAPResultSizeLimitExceeded,
      "ldap: the search found more than the limit of " + std::to_string(limit) + " entries");
}

ldapclient::engine::FetchBounds EngineFetchBounds(const http::Response& response) {
  ldapclient::engine::FetchBounds bounds;
  bounds.maxTotal = config::EngineFetchLimitBytes();
  // The total budget is set through a call and is not part of the returned bounds, so each call of
  // this function sets it again from the configured value.
  ldapclient::engine::SetEngineResultBudget(config::EngineFetchTotalBytes());
  // A timeout of zero or less leaves the deadline at its default. The clock starts here, so time
  // spent between making the bounds and starting the fetch counts against it; a steady clock keeps
  // changes of the system time from moving it.
  if (auto limit = config::EngineFetchTimeoutSeconds(); limit.count() > 0) {
    bounds.deadline = std::chrono::steady_clock::now() + limit;
  }
  // The reference makes each call ask the live response, so a client that leaves halfway through
  // the fetch is noticed.
  bounds.stopped = [&response] { return response.PeerGone(); };
  return bounds;
}

ldapclient::engine::ChunkedFetch FetchEngineResult(ldapclient::Conn& conn, int64_t handle, int64_t total,
                                                   const std::string& server,
                                                   const ldapclient::engine::FetchBounds& bounds) {
  namespace engine = ldapclient::engine;
  // Handle 0 gives a default-constructed result, and no request goes out for it.
  if (handle == 0) return {};
  return engine::FetchChunks(
      total, engine::ChunkSize, bounds, [&](int64_t amount) -> std::expected<std::string, Error> {
        auto piece = engine::HandleChunkedResult(
            conn, engine::NewChunkedresultRequestV2(handle, amount, 0, server, engine::ChunkedResultOID));
        if (!piece) return std::unexpected(std::move(piece.error()));
        return std::move(piece->ResponseString);
      });
}

namespace {

// The key is a parameter because the two searches log under different ones: "request " with a
// trailing blank in LDAPSearchGeneric, "request" without it in getTarnDNFromSlashDN.
logger::Fields SearchFailureFields(std::string_view requestKey, const ldapclient::SearchRequest& request,
                                   const auth::Session& session) {
  return {{std::string(requestKey), logger::RawJson{ldap::SearchRequestJson(request)}},
          {"treeName", session.TreeName},
          {"ldapServer", session.LDAPServer}};
}

// The value of an RDN: between its first "=" and the next "=" (or its end); none without "=".
std::optional<std::string_view> RdnValue(std::string_view rdn) {
  // "cn=a=b" gives "a" and "cn=" gives an empty value, which is not the same as none. Without a
  // second "=" the find returns npos and substr takes all that is left.
  const size_t eq = rdn.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view rest = rdn.substr(eq + 1);
  return rest.substr(0, rest.find('='));
}

}  // namespace

// The text comes first, the reverse of NewError, which lets the declaration give the code a
// default.
Error OwnError(std::string text, uint16_t code) { return ldapclient::NewError(code, std::move(text)); }

std::expected<ldapclient::SearchResult, Error> LDAPSearchGeneric(std::string_view baseDN, int scope,
                                                                 std::string_view filter,
                                                                 const std::vector<std::string>& attributes,
                                                                 const auth::Session& session) {
  if (scope != ldapclient::ScopeBaseObject && scope != ldapclient::ScopeSingleLevel) {
    scope = ldapclient::ScopeWholeSubtree;
  }
  // A base read has one entry to give: a second one ends it.
  const ldapclient::SearchBound bound = scope == ldapclient::ScopeBaseObject
                                            ? ldapclient::SearchBound::BaseRead()
                                            : ldapclient::SearchBound::Collected();
  auto request =
      ldapclient::NewSearchRequest(std::string(baseDN), scope, ldapclient::NeverDerefAliases, bound, 0, false,
                                   std::string(filter), attributes, frame::SessionControls(session));
  auto [result, err] = session.Conn->Search(request);
  if (err) {
    logger::LogEventError("Error while performing LDAP Search: " + err->Text(),
                          SearchFailureFields("request ", request, session));
    return std::unexpected(std::move(*err));
  }
  // A structured binding is not moved implicitly on return; without the move all the entries would
  // be copied.
  return std::move(result);
}

// Reads only the entry itself and asks for the one attribute it compares. LDAPSearchGeneric has
// already logged a failed read, so nothing is logged here, and the caller cannot tell a failure
// from another class.
bool IsObjectOfType(std::string_view dn, std::string_view className, const auth::Session& session) {
  auto result =
      LDAPSearchGeneric(dn, ldapclient::ScopeBaseObject, "(objectClass=*)", {"objectClass"}, session);
  if (!result) return false;
  for (const auto& entry : result->Entries) {
    for (const auto& attribute : entry.Attributes) {
      if (attribute.Name != "objectClass") continue;
      for (const auto& v : attribute.Values) {
        if (v == className) return true;
      }
    }
  }
  return false;
}

bool IsServer(std::string_view serverDN, const auth::Session& session) {
  // An empty DN would make the base search read the root entry, so it is turned down before a
  // search is sent.
  return !serverDN.empty() && IsObjectOfType(serverDN, "corvelServer", session);
}

std::pair<std::optional<Error>, utils::SchemaError> LDAPModifyGeneric(
    std::string_view dn, const std::vector<models::RdnPatchRequest>& modifications,
    const auth::Session& session) {
  auto request = ldapclient::NewModifyRequest(std::string(dn), frame::SessionControls(session));
  for (const auto& m : modifications) {
    std::vector<std::string> values;
    // A null value leaves the list empty. Under LDAP's rules a delete or replace without values
    // removes the whole attribute, whatever it holds.
    if (!m.Value.is_null()) {
      auto formed = models::FormComplexAttributes(session.CacheKey(), m.Path, m.Value);
      if (!formed)
        return {std::nullopt, utils::SchemaError{ldapclient::LDAPResultOther, formed.error(), {}, {}}};
      values = std::move(*formed);
    }
    if (m.Op == "add") {
      request.Add(m.Path, std::move(values));
    } else if (m.Op == "delete") {
      request.Delete(m.Path, std::move(values));
    } else if (m.Op == "replace") {
      request.Replace(m.Path, std::move(values));
    } else {
      return {std::nullopt,
              utils::SchemaError{ldapclient::LDAPResultOther, "operation is not valid", {}, {}}};
    }
  }
  if (auto r = session.Conn->Modify(request); !r) {
    // The body has to be formed before the next line moves the error out.
    utils::SchemaError body = utils::ParseErrorToJson(&r.error());
    return {std::move(r.error()), std::move(body)};
  }
  return {std::nullopt, utils::SchemaError{}};
}

std::string GetParentDN(std::string_view dn) {
  if (dn.size() < 2) return "";
  const size_t comma = dn.find(',');
  if (comma == std::string_view::npos) return "";
  return std::string(dn.substr(comma + 1));
}

// Collects one RDN at a time and writes it at each comma that is not escaped. With tree "t",
// "cn=a\,b,o=system" becomes ".cn=a,b.o=system.T=t.".
std::string TarnToTarnSkarn(std::string_view treeName, std::string_view dn) {
  std::string out = ".";
  std::string rdn;
  bool first = true;
  auto flush = [&] {
    // Empty RDNs are skipped, so doubled commas add no extra dot. An empty DN still gives
    // "..T=t.", because the leading dot and ".T=" are written regardless.
    if (rdn.empty()) return;
    if (!first) out.push_back('.');
    out += rdn;
    rdn.clear();
    first = false;
  };
  for (size_t i = 0; i < dn.size(); ++i) {
    const char c = dn[i];
    if (c == '\\') {
      if (i + 1 == dn.size()) {
        logger::LogEventError("error scanning value: invalid terminal escape");
        // Leaves only the loop: the flush below still writes what was collected, so "cn=x\" ends
        // as ".cn=x.T=t.".
        break;
      }
      // Stepping over the escaped character here keeps an escaped comma from reaching the branch
      // that ends the RDN.
      rdn.push_back(dn[++i]);
    } else if (c == ',') {
      flush();
    } else {
      rdn.push_back(c);
    }
  }
  // No comma follows the last RDN, so it is written here.
  flush();
  out += ".T=";
  out += treeName;
  out += ".";
  return out;
}

std::string TarnToDotSkarn(std::string_view dn) {
  std::string out;
  size_t start = 0;
  // The flag, not an empty output, decides about the dot: "cn=,o=x" has an empty first value and
  // must still give ".x". Empty parts keep their place too, so "a,,b" gives "a..b".
  for (bool firstPart = true;; firstPart = false) {
    const size_t comma = dn.find(',', start);
    std::string_view part =
        dn.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const size_t eq = part.find('=');
    if (!firstPart) out.push_back('.');
    out += eq == std::string_view::npos ? part : part.substr(eq + 1);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Each call resolves one name and recurses with the rest. For {"system", "Set"} from the root, the
// first search finds "o=system" and the second, below it, "cn=Set,o=system".
std::string getTarnDNFromSlashDN(const std::vector<std::string>& names, bool fromRoot,
                                 std::string_view baseDN, const auth::Session& session) {
  if (names.empty()) return "";
  auto request = ldapclient::NewSearchRequest(fromRoot ? std::string() : std::string(baseDN),
                                              ldapclient::ScopeSingleLevel, ldapclient::NeverDerefAliases,
                                              ldapclient::SearchBound::Collected(), 0, false,
                                              "(objectClass=*)", {}, frame::SessionControls(session));
  auto [result, err] = session.Conn->Search(request);
  if (err) {
    logger::LogEventError("Error performing LDAP Search :" + err->Text(),
                          SearchFailureFields("request", request, session));
    return "";
  }
  for (const auto& entry : result.Entries) {
    const std::string_view dn = entry.DN;
    auto value = RdnValue(dn.substr(0, dn.find(',')));
    if (!value || *value != names.front()) continue;
    if (names.size() == 1) return entry.DN;
    // The first match is final: if the rest of the path fails below it, later siblings with the
    // same value are not tried. The base passed down is a view into this call's result, which
    // lives until the recursion returns.
    return getTarnDNFromSlashDN({names.begin() + 1, names.end()}, false, entry.DN, session);
  }
  return "";
}

std::optional<Error> UpdateXmlAttribute(std::string_view dn, std::string_view xml,
                                        const auth::Session& session) {
  auto request = ldapclient::NewModifyRequest(std::string(dn), frame::SessionControls(session));
  // The list holds exactly one value even for an empty text, so this never turns into a replace
  // without values.
  request.Replace("XmlData", {std::string(xml)});
  if (auto r = session.Conn->Modify(request); !r) return std::move(r.error());
  return std::nullopt;
}

}  // namespace quellis::trell_extensions
