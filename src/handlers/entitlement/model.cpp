/*
 * Converts the policy list types to and from JSON and parses stored priority values. WriteJson and
 * Fields repeat the same key names, so a key renamed in one must be renamed in the other.
 * WritePriorities decodes its request through Fields and logs the partly filled body with
 * WriteJson when decoding fails.
 */
#include <charconv>

#include "handlers/entitlement/entitlement.hpp"

namespace quellis::entitlement {

void WriteJson(json::Writer& w, const EntitlementPolicyObject& r) {
  w.BeginObject()
      .StringField("entitlementPolicyDN", r.entitlementPolicyDN)
      .IntField("priority", r.priority)
      .BoolField("priorityDuplicateFlag", r.priorityDuplicateFlag)
      .EndObject();
}

void WriteJson(json::Writer& w, const EntitlementPoliciesListResponse& r) {
  w.BeginObject()
      .StringField("sharedProfileSetDN", r.sharedProfileSetDN)
      .StringField("entitlementDriverDN", r.entitlementDriverDN)
      .IntField("entitlementDriverState", r.entitlementDriverState)
      .IntField("entitlementDriverStartOption", r.entitlementDriverStartOption)
      .StringField("entitlementServer", r.entitlementServer)
      .Key("entitlementPolicyList");
  // An empty list is written as null, not as [].
  if (r.entitlementPolicyList.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& item : r.entitlementPolicyList) WriteJson(w, item);
    w.EndArray();
  }
  w.EndObject();
}

// The fields point into r, so r must outlive them.
std::vector<frame::Field> Fields(EntitlementPolicyObject& r) {
  return {{"entitlementPolicyDN", &r.entitlementPolicyDN},
          {"priority", &r.priority},
          {"priorityDuplicateFlag", &r.priorityDuplicateFlag}};
}

std::vector<frame::Field> Fields(EntitlementPoliciesListResponse& r) {
  return {{"sharedProfileSetDN", &r.sharedProfileSetDN},
          {"entitlementDriverDN", &r.entitlementDriverDN},
          {"entitlementDriverState", &r.entitlementDriverState},
          {"entitlementDriverStartOption", &r.entitlementDriverStartOption},
          {"entitlementServer", &r.entitlementServer},
          frame::Field::List<EntitlementPolicyObject>("entitlementPolicyList", &r.entitlementPolicyList,
                                                      [](EntitlementPolicyObject& o) { return Fields(o); })};
}

namespace {

// An optionally signed decimal integer, the whole text; 0 otherwise.
int64_t DecimalOrZero(std::string_view text) {
  // from_chars accepts a minus but no plus, so the plus is cut off here; without the second check
  // "+-5" would read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Trailing characters and overflow both end as 0: "12a" stops before the a, and
  // 9223372036854775808 is out of range.
  if (ec != std::errc{} || end != text.data() + text.size()) return 0;
  return v;
}

}  // namespace

// Keeps only values with exactly two '#', so the result can be shorter than the input. "cn=A#5#0"
// gives "cn=A", 5 and 0, while "cn=A#5" is skipped; a part that is no number becomes 0 and keeps
// its entry.
std::vector<SPPriorityValueComponent> ParseSPPriority(const std::vector<std::string>& values) {
  std::vector<SPPriorityValueComponent> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    const size_t first = v.find('#');
    if (first == std::string::npos) continue;
    const size_t second = v.find('#', first + 1);
    if (second == std::string::npos || v.find('#', second + 1) != std::string::npos) continue;
    const std::string_view text(v);
    out.push_back({v.substr(0, first), DecimalOrZero(text.substr(first + 1, second - first - 1)),
                   DecimalOrZero(text.substr(second + 1))});
  }
  return out;
}

}  // namespace quellis::entitlement
