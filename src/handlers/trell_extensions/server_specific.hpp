#pragma once
// The one reader of server-specific values: the values of named attributes of one object on one
// server, read through the engine, as the attribute map of an entry, with the values of secret-bearing
// attributes replaced by the mask word.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"
#include "handlers/trell_extensions/engine_rights.hpp"
#include "ldapclient/error.hpp"
#include "models/codec.hpp"

namespace quellis::trell_extensions {

inline constexpr std::string_view kSuppressed = "Suppressed";
inline constexpr std::string_view kServerSpecificAttrOID = "2.16.840.1.113719.1.14.100.129";
// Server syntax of the attributes read one per request.
inline constexpr int kStreamSyntax = 21;

// The values of `attrNames` of `objectDN` on `serverDN` (LDAP forms). Ordinary attributes go in one
// request, each stream attribute in its own (all of them with `allStream`); the result is an `Rdn`
// whose "dn" is `objectDN` and whose attributes are those the engine gave values for. Any engine error
// ends the read with that error and no map. `rights` is the request's rights check; without one a
// check of its own is made for this call. Names the session may not read are not asked for.
std::expected<models::Rdn, ldapclient::Error> ReadServerSpecificAttrsOverride(
    const std::string& objectDN, const std::string& serverDN, const std::vector<std::string>& attrNames,
    const auth::Session& session, bool allStream, EngineRights* rights = nullptr);

// Whether the values of `attributeName` are masked: the two fixed secret names, and attributes whose
// schema entry carries "X-SKARN_HIDDEN" "1" (found through the tree's engine schema caches). Names are
// compared without regard to ASCII letter case throughout, as the directory compares them.
bool IsContentSuppressed(std::string_view treeKey, std::string_view attributeName);

}  // namespace quellis::trell_extensions
