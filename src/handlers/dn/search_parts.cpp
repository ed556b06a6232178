/*
 * Turns the pieces of a search request into the values an LDAP search takes, and writes the
 * refusals that the search handlers have in common. The translating helpers return nothing for
 * input they don't know and leave the answer to the handler. The answering helpers log first and
 * then write the response, so a handler must return right after them. PageSizeCarried does both:
 * it answers only when it returns false. No state is kept between calls.
 */
#include "handlers/dn/search_parts.hpp"

#include <algorithm>

#include "handlers/frame/answer.hpp"
#include "utils/dn.hpp"

namespace quellis::dn::search_parts {

logger::Fields SessionFields(const frame::Caller& c) {
  return {{"treeName", c.session.TreeName}, {"ldapServer", c.session.LDAPServer}};
}

bool PageSizeCarried(frame::Caller& c, int64_t pageSize) {
  // The signed 64-bit parameter takes both the uint32_t and the int64_t sizes of the handlers.
  // Zero and negative sizes pass, so callers check the lower end themselves.
  if (pageSize <= kMaxPageSize) return true;
  logger::Fields fields = SessionFields(c);
  fields.insert(fields.begin(), {"errorMessage", std::string(kPageSizeTooLarge)});
  logger::LogEventError("", fields);
  frame::AnswerString(c.response, 400, kPageSizeTooLarge);
  return false;
}

std::optional<std::string> BaseFromPath(const frame::Caller& c, std::string_view form) {
  const std::string_view path = c.request.RouteVar("DN");
  // A search from the top of the tree has no base in front of the form, and its base DN is empty.
  if (path == form) return std::string();
  const std::string marker = "/" + std::string(form);
  const size_t at = path.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  // With form "forwardSearch", "o=org/ou=people/forwardSearch" gives the base path
  // "o=org/ou=people".
  return utils::RestToTarnRdn(path.substr(0, at));
}

std::optional<int> ScopeOf(std::string_view scope) {
  if (scope == "base") return ldapclient::ScopeBaseObject;
  if (scope == "one") return ldapclient::ScopeSingleLevel;
  if (scope == "sub" || scope.empty()) return ldapclient::ScopeWholeSubtree;
  return std::nullopt;
}

std::vector<std::string> AttributesOr(const std::vector<std::string>& attributes) {
  // "*" asks for all user attributes and "+" for the operational ones, which servers leave out
  // unless asked.
  if (attributes.empty()) return {"*", "+"};
  return attributes;
}

std::vector<ldapclient::ControlServerSideSortKey> SortKeys(const std::vector<std::string>& attributes,
                                                           bool descending) {
  std::vector<ldapclient::ControlServerSideSortKey> keys;
  keys.reserve(attributes.size());
  for (const auto& a : attributes) keys.push_back(ldapclient::NewControlServerSideSortKey(a, "", descending));
  return keys;
}

void AnswerIdNotFound(frame::Caller& c, logger::Fields fields) {
  fields.insert(fields.begin(), {"errorMessage", std::string(kIdNotFound)});
  logger::LogEventError("", fields);
  frame::AnswerString(c.response, 404, kIdNotFound);
}

void AnswerTokenNotMatching(frame::Caller& c, logger::Fields fields) {
  fields.insert(fields.begin(), {"errorMessage", std::string(kTokenNotMatching)});
  logger::LogEventError("", fields);
  frame::AnswerString(c.response, 401, kTokenNotMatching);
}

bool AttributesWithinBound(const std::vector<std::string>& attributes) {
  if (attributes.size() > kMaxRequestAttributes) return false;
  size_t bytes = 0;
  for (const auto& a : attributes) bytes += a.size();
  // Both bounds are inclusive: 1024 names pass, and so do exactly 65536 bytes.
  return bytes <= kMaxRequestAttributeBytes;
}

void AnswerPageCacheFull(frame::Caller& c) {
  logger::LogEventError("page cache: no room for the next page of a search", SessionFields(c));
  frame::AnswerString(c.response, 503, "Too many paged searches are held; try again later");
}

void AnswerNoPageKey(frame::Caller& c, const std::string& error) {
  logger::LogEventError("page key: " + error, SessionFields(c));
  frame::AnswerEmpty(c.response, 500);
}

size_t Slashes(std::string_view text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '/'));
}

}  // namespace quellis::dn::search_parts
