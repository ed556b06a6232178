/*
 * Decodes a parsed JSON body into patch requests and describes the same record as a shape for the
 * parser. The two must agree: a field that DecodeRdnPatchRequests reads has to be a member of the
 * shape too, or the parser leaves its key out.
 */
#include "models/rdn_patch.hpp"

namespace quellis::models {

std::expected<std::vector<RdnPatchRequest>, json::DecodeError> DecodeRdnPatchRequests(
    const nlohmann::json& body) {
  std::vector<RdnPatchRequest> out;
  // null reads as a list without changes, as in any JSON reader filling a list.
  if (body.is_null()) return out;
  if (!body.is_array()) {
    return std::unexpected(json::DecodeError{"json: cannot unmarshal into a list of RdnPatchRequest"});
  }
  out.reserve(body.size());
  for (const nlohmann::json& element : body) {
    // Appended before the checks, so a null element keeps its position as a default record. On an
    // error the whole list is dropped, earlier records included.
    RdnPatchRequest& request = out.emplace_back();
    if (element.is_null()) continue;
    if (!element.is_object()) {
      return std::unexpected(json::DecodeError{"json: cannot unmarshal into RdnPatchRequest"});
    }
    if (auto r = json::ReadString(element, "op", request.Op); !r) return std::unexpected(r.error());
    if (auto r = json::ReadString(element, "path", request.Path); !r) return std::unexpected(r.error());
    // Copied whatever its kind; without the key, Value stays null.
    if (const nlohmann::json* v = json::FindKey(element, "value")) request.Value = *v;
  }
  return out;
}

const json::Shape& RdnPatchListShape() {
  // Built once on the first call, so the returned reference stays valid for later callers.
  static const json::Shape shape = [] {
    json::Shape s;
    s.members = {{"op", json::Shape::Kind::String, nullptr, "json: field \"op\" must be a string"},
                 {"path", json::Shape::Kind::String, nullptr, "json: field \"path\" must be a string"},
                 {"value", json::Shape::Kind::Any, nullptr, ""}};
    s.list = true;
    return s;
  }();
  return shape;
}

}  // namespace quellis::models
