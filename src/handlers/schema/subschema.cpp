/*
 * Builds the searches, filters and answers that the schema resources have in common. A handler
 * makes its request with SubschemaSearch, with EqualityFilter when it wants one description, runs
 * the search itself, and lets PickValue choose the value from the reply. An error of the
 * resource's own goes through Status and AnswerStatus, which can also log it. No state is kept
 * here: the session, controls and response come in with the caller.
 */
#include "handlers/schema/subschema.hpp"

#include "handlers/frame/answer.hpp"
#include "json/writer.hpp"
#include "ldapclient/filter.hpp"
#include "logger/logger.hpp"
#include "text/text.hpp"
#include "utils/dn.hpp"

namespace quellis::schema::detail {

ldapclient::SearchRequest SubschemaSearch(const frame::Caller& c, std::string filter,
                                          std::vector<std::string> attributes) {
  return ldapclient::NewSearchRequest(std::string(kSubschemaDN), ldapclient::ScopeBaseObject,
                                      ldapclient::DerefAlways, ldapclient::SearchBound::BaseRead(), 0, false,
                                      std::move(filter), std::move(attributes), c.controls);
}

std::string EqualityFilter(std::string_view attribute, std::string_view value) {
  // The attribute goes in as it stands, so it must be a plain attribute name; "ldapSyntaxes" and
  // "1.2.3" give "(ldapSyntaxes=1.2.3)".
  return "(" + std::string(attribute) + "=" + ldapclient::EscapeFilter(value) + ")";
}

// Searches in the order of the reply and stops at the first match, so of duplicates the earliest
// wins. The value is returned as a copy that outlives the result.
std::optional<std::string> PickValue(const ldapclient::SearchResult& result, std::string_view type,
                                     const std::function<bool(const std::string&)>& matches) {
  for (const auto& entry : result.Entries) {
    for (const auto& attribute : entry.Attributes) {
      if (!text::EqualFoldAscii(attribute.Name, type)) continue;
      for (const auto& value : attribute.Values) {
        if (matches(value)) return value;
      }
    }
  }
  return std::nullopt;
}

std::string Prefix(const frame::Caller& c) { return utils::LinkPrefix(c.session.TreeName); }

utils::SchemaError Status(uint16_t code, std::string_view message) {
  utils::SchemaError e;
  e.Code = code;
  e.Message = std::string(message);
  return e;
}

void LogAnswer(const frame::Caller& c, std::string_view key, const utils::SchemaError& body) {
  std::string record;
  json::Writer w(record);
  utils::WriteJson(w, body);
  logger::LogEventError("", {{std::string(key), logger::RawJson{std::move(record)}},
                             {"treeName", c.session.TreeName},
                             {"ldapServer", c.session.LDAPServer}});
}

void AnswerStatus(frame::Caller& c, int status, const utils::SchemaError& body, bool log) {
  frame::AnswerJson(c.response, status, utils::SchemaErrorAnswer(body));
  if (log) LogAnswer(c, "errorMessage", body);
}

// Items are joined without quoting or escaping, so each must be complete JSON; an empty vector
// gives "[]".
std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace quellis::schema::detail
