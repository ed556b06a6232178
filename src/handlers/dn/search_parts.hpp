#pragma once
// Pieces the search handlers share (inside the entry resource only).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/frame/frame.hpp"
#include "ldapclient/search.hpp"
#include "logger/logger.hpp"
#include "models/entry.hpp"

namespace quellis::dn::search_parts {

inline constexpr std::string_view kIdNotFound = "Id not found";
inline constexpr std::string_view kTokenNotMatching = "Token not matching";

// "treeName" and "ldapServer" of the caller's session.
logger::Fields SessionFields(const frame::Caller& c);

// The base DN a first page names: the route's "DN" variable is exactly `form` (the tree's top), or
// holds "/" + form, the REST path before its first occurrence being the base. None otherwise.
std::optional<std::string> BaseFromPath(const frame::Caller& c, std::string_view form);

// "base" 0, "one" 1, "sub" or "" 2; none for any other text.
std::optional<int> ScopeOf(std::string_view scope);

// The attributes asked for, or "*" and "+" when none are.
std::vector<std::string> AttributesOr(const std::vector<std::string>& attributes);

// A request names at most kMaxRequestAttributes attributes of kMaxRequestAttributeBytes in all: its
// search is kept in a page cache for every later page. False (the caller answers 400) beyond either.
inline constexpr size_t kMaxRequestAttributes = 1024;
inline constexpr size_t kMaxRequestAttributeBytes = 64 * 1024;
bool AttributesWithinBound(const std::vector<std::string>& attributes);

// Answers 503 with the JSON string "Too many paged searches are held; try again later": the page cache
// has no room for the search's next page.
void AnswerPageCacheFull(frame::Caller& c);

// Sort keys, one per attribute in order, reversed for "descending".
std::vector<ldapclient::ControlServerSideSortKey> SortKeys(const std::vector<std::string>& attributes,
                                                           bool descending);

// Answers 404 "Id not found" with its error record (and the given fields).
void AnswerIdNotFound(frame::Caller& c, logger::Fields fields = {});
// Answers 401 "Token not matching" with its error record (and the given fields).
void AnswerTokenNotMatching(frame::Caller& c, logger::Fields fields = {});
// Answers 500 for a page key that could not be drawn, with an error record.
void AnswerNoPageKey(frame::Caller& c, const std::string& error);

// The largest page size that the paged-results and view controls carry (their sizes are INTEGER
// (0..maxInt) in LDAP), and the answer to a larger one.
inline constexpr int64_t kMaxPageSize = 2147483647;
inline constexpr std::string_view kPageSizeTooLarge = "Page size should be at most 2147483647";
// Answers 400 kPageSizeTooLarge with its error record when `pageSize` exceeds kMaxPageSize; false then.
bool PageSizeCarried(frame::Caller& c, int64_t pageSize);

// The number of "/" in a text.
size_t Slashes(std::string_view text);

}  // namespace quellis::dn::search_parts
