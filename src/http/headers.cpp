/*
 * Keeps all fields in one vector and scans it from the front on every lookup, so repeated names
 * stay in the order they were added.
 */
#include "http/headers.hpp"

#include <algorithm>

namespace quellis::http {

namespace {
// Shifts only A to Z, by 32 ('A' 65 becomes 'a' 97), whatever the locale; other bytes must match
// exactly.
inline char Lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The view points into the stored string, so a later Add, Set or Remove may invalidate it; the
// same goes for Values.
std::optional<std::string_view> Headers::Get(std::string_view name) const noexcept {
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const noexcept { return Get(name).has_value(); }

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return EqualsIgnoreCase(f.name, name); });
  if (first == fields_.end()) {
    Add(name, value);
    return;
  }
  first->name.assign(name);
  first->value.assign(value);
  // Starts one past the field just written, which matches the name too and would otherwise be
  // erased with the duplicates.
  auto rest = std::remove_if(first + 1, fields_.end(),
                             [&](const Field& f) { return EqualsIgnoreCase(f.name, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.name, name); });
}

}  // namespace quellis::http
