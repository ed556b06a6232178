#pragma once
// What the entitlement list readers share, and the pieces their unit tests reach.
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "handlers/entitlement/entitlements.hpp"

namespace quellis::xmldoc {
class Element;
}

namespace quellis::entitlement::lists {

inline constexpr int kBase = 0;
inline constexpr int kOneLevel = 1;
inline constexpr int kSubtree = 2;

// Fills an entitlement record from its definition document (the first `entitlement` element anywhere
// in it): "type", "multi", "queryApp", "pMappings", "interpretiveVariables", the display name (empty
// when the definition names none), "description" and "conflictResolution". False for an empty
// document; the reader's fault for one that does not read.
std::expected<bool, std::string> ReadDefinition(std::string_view xml, SPEntitlement& record);

// An element and everything below it as the JSON tree {"Space","Tag","Attr","Child"}.
nlohmann::json ElementTree(const xmldoc::Element& element);

// The token of a result-set child: "src-dn", "association", or "attr" with its attribute name.
TokenQueryResult getTokenType(const xmldoc::Element& element);
// The three tokens of a result-set: "DisplayName", "Description" and "Value".
std::map<std::string, TokenQueryResult> setupResultSetMappings(const xmldoc::Element& resultSet);

}  // namespace quellis::entitlement::lists
