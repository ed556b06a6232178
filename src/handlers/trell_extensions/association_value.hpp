#pragma once
// One value of an object's "Velkor-Associations": the driver's DN, "#", the association's state, "#",
// the object's key in the connected application. The key may itself hold "#": everything after the
// second "#" is the key.
#include <optional>
#include <string>
#include <string_view>

namespace quellis::trell_extensions {

struct AssociationValue {
  std::string driverDN;
  std::string state;
  std::string objectID;
};

// The three fields of a value; none for a value with fewer than two "#".
inline std::optional<AssociationValue> ParseAssociationValue(std::string_view value) {
  const size_t first = value.find('#');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = value.find('#', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return AssociationValue{std::string(value.substr(0, first)),
                          std::string(value.substr(first + 1, second - first - 1)),
                          std::string(value.substr(second + 1))};
}

// The value that stands for an association of `driverDN`, as the directory stores it.
inline std::string FormAssociationValue(std::string_view driverDN, std::string_view state,
                                        std::string_view objectID) {
  std::string out;
  out.reserve(driverDN.size() + state.size() + objectID.size() + 2);
  out.append(driverDN).append("#").append(state).append("#").append(objectID);
  return out;
}

}  // namespace quellis::trell_extensions
