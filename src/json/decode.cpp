#include "json/decode.hpp"

#include <limits>

namespace quellis::json {
namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// How a refused value is named in the error text.
std::string Describe(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::string:
      return "string";
    case T::boolean:
      return "bool";
    case T::array:
      return "array";
    case T::object:
      return "object";
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      return "number " + v.dump();
    default:
      return "value";
  }
}

DecodeError TypeError(const nlohmann::json& v, std::string_view key, std::string_view type) {
  std::string msg = "json: cannot unmarshal ";
  msg += Describe(v);
  msg += " into field ";
  msg += key;
  msg += " of type ";
  msg += type;
  return DecodeError{std::move(msg)};
}

// The field's value when present and not null.
const nlohmann::json* Present(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = FindKey(object, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

}  // namespace

std::expected<nlohmann::json, DecodeError> Parse(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      const size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::unexpected(DecodeError{std::string(what)});
  }
}

const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& map = object.get_ref<const nlohmann::json::object_t&>();
  if (auto it = map.find(key); it != map.end()) return &it->second;
  for (const auto& [k, v] : map) {
    if (EqualFoldAscii(k, key)) return &v;
  }
  return nullptr;
}

std::expected<void, DecodeError> ReadString(const nlohmann::json& object, std::string_view key,
                                            std::string& out) {
  const nlohmann::json* v = Present(object, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return std::unexpected(TypeError(*v, key, "string"));
  out = v->get_ref<const std::string&>();
  return {};
}

std::expected<void, DecodeError> ReadBool(const nlohmann::json& object, std::string_view key, bool& out) {
  const nlohmann::json* v = Present(object, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return std::unexpected(TypeError(*v, key, "bool"));
  out = v->get<bool>();
  return {};
}

std::expected<void, DecodeError> ReadInt(const nlohmann::json& object, std::string_view key, int64_t& out) {
  const nlohmann::json* v = Present(object, key);
  if (v == nullptr) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() &&
      v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return std::unexpected(TypeError(*v, key, "int64"));
}

std::expected<void, DecodeError> ReadInt(const nlohmann::json& object, std::string_view key, int& out) {
  int64_t wide = 0;
  const nlohmann::json* v = Present(object, key);
  if (v == nullptr) return {};
  auto r = ReadInt(object, key, wide);
  if (!r || wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return std::unexpected(TypeError(*v, key, "int"));
  }
  out = static_cast<int>(wide);
  return {};
}

std::expected<void, DecodeError> ReadDouble(const nlohmann::json& object, std::string_view key, double& out) {
  const nlohmann::json* v = Present(object, key);
  if (v == nullptr) return {};
  if (!v->is_number()) return std::unexpected(TypeError(*v, key, "float64"));
  out = v->get<double>();
  return {};
}

std::expected<void, DecodeError> ReadStringList(const nlohmann::json& object, std::string_view key,
                                                std::vector<std::string>& out) {
  const nlohmann::json* v = Present(object, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return std::unexpected(TypeError(*v, key, "[]string"));
  std::vector<std::string> values;
  values.reserve(v->size());
  for (const auto& e : *v) {
    if (e.is_null()) {
      values.emplace_back();
    } else if (e.is_string()) {
      values.push_back(e.get<std::string>());
    } else {
      return std::unexpected(TypeError(e, key, "string"));
    }
  }
  out = std::move(values);
  return {};
}

}  // namespace quellis::json
