#pragma once
// One attribute modification of an entry, as clients send it (the body of an entry modification is a
// JSON array of them; the synchronization resources take the same record).
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json/decode.hpp"

namespace quellis::models {

struct RdnPatchRequest {
  std::string Op;        // "op": "add", "delete" or "replace" (exact)
  std::string Path;      // "path": the attribute type, used unchanged
  nlohmann::json Value;  // "value": absent or null means no values
};

// Decodes a JSON array of records by the service's body rules (keys in any case, last duplicate wins,
// unknown keys ignored, a field of the wrong kind fails the whole array).
std::expected<std::vector<RdnPatchRequest>, json::DecodeError> DecodeRdnPatchRequests(
    const nlohmann::json& body);

// What a body decoded by DecodeRdnPatchRequests can hold, for json::Parse: a first value that is an
// object, an element that is no record, or an "op" or "path" that is no string is refused at its
// first byte, and keys that name no field of the record are not built.
const json::Shape& RdnPatchListShape();

}  // namespace quellis::models
