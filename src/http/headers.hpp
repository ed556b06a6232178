#pragma once
// Header fields of a request or a response: an ordered list in which names compare without regard
// to letter case, as HTTP defines them. Names keep the case they were given in; HTTP/2 sends them
// lower-cased.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellis::http {

// Whether two ASCII texts are equal when letter case is ignored.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept;

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of the field, or nullopt when the field is absent.
  std::optional<std::string_view> Get(std::string_view name) const noexcept;
  // Every value of the field, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const noexcept;

  // Appends one more value.
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of the field by this one (kept at the place of the first one).
  void Set(std::string_view name, std::string_view value);
  // Removes every value of the field.
  void Remove(std::string_view name);
  void Clear() noexcept { fields_.clear(); }
  void Reserve(std::size_t fields) { fields_.reserve(fields); }

  std::size_t Size() const noexcept { return fields_.size(); }
  bool Empty() const noexcept { return fields_.empty(); }
  std::vector<Field>::const_iterator begin() const noexcept { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const noexcept { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace quellis::http
