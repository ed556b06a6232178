#pragma once
// The two documents of an application query: the engine's answer, read, and the cache document kept on
// the entitlement object in "Velkor-SPCachedExternalQuery", written. Nothing here touches the directory.
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/entitlement/entitlements.hpp"
#include "ldapclient/error.hpp"

namespace quellis::entitlement {

inline constexpr std::string_view kCacheAttr = "Velkor-SPCachedExternalQuery";

// The items of an engine answer: one per instance child of the first output element anywhere, in order,
// "name" by the token under "DisplayName", "description" by "Description", "uniqueID" by "Value". An
// answer that is not XML or has no output, or an output without instance whose status has a level other
// than "success" (the application refused the query), is code 80; the status text names the reason.
std::expected<std::vector<ExternalQueryValue>, ldapclient::Error> ReadQueryAnswer(
    const std::map<std::string, TokenQueryResult>& tokens, std::string_view answer,
    const std::string& entitlementDN);

// The cache document of `items`: an items root with one item each (item-display-name, item-description,
// item-value), one tab per level, CR LF line breaks, explicit end tags, no declaration.
std::string WriteQueryCache(const std::vector<ExternalQueryValue>& items);

}  // namespace quellis::entitlement
