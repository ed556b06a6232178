#include "json/decode.hpp"

#include <malloc.h>

#include <limits>
#include <optional>
#include <vector>

namespace quellis::json {
namespace {

// Arenas for a process of many request threads; glibc's default is eight per core.
constexpr int kMallocArenas = 2;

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

// Names the key and the kind expected, never the value found: a refused value may be a secret.
DecodeError TypeError(std::string_view key, std::string_view type) {
  std::string msg = "json: cannot unmarshal into field ";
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

// SAX handler of the first pass: counts depth and keeps the position of a syntax error.
struct DepthCheck {
  size_t depth = 0;
  bool tooDeep = false;
  std::optional<size_t> errorAt;

  bool Open() {
    if (++depth > kMaxNestingDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  }
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(nlohmann::json::number_integer_t) { return true; }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
  bool number_float(nlohmann::json::number_float_t, const nlohmann::json::string_t&) { return true; }
  bool string(nlohmann::json::string_t&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(size_t) { return Open(); }
  bool key(nlohmann::json::string_t&) { return true; }
  bool end_object() {
    --depth;
    return true;
  }
  bool start_array(size_t) { return Open(); }
  bool end_array() {
    --depth;
    return true;
  }
  // The library's own message quotes the text read last (a password, say): only the position is kept.
  bool parse_error(size_t position, const std::string&, const nlohmann::json::exception&) {
    errorAt = position;
    return false;
  }
};

// Builds the value tree of a body the first pass accepted. Writing a member again replaces it, so
// the last of duplicate keys wins.
struct TreeBuilder {
  nlohmann::json root;
  std::vector<nlohmann::json*> open;
  nlohmann::json* member = nullptr;
  size_t errorAt = 0;

  nlohmann::json* Put(nlohmann::json&& v) {
    if (open.empty()) {
      root = std::move(v);
      return &root;
    }
    nlohmann::json* parent = open.back();
    if (parent->is_array()) {
      auto& array = parent->get_ref<nlohmann::json::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    *member = std::move(v);
    return member;
  }
  bool null() { return Put(nullptr), true; }
  bool boolean(bool v) { return Put(v), true; }
  bool number_integer(nlohmann::json::number_integer_t v) { return Put(v), true; }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) { return Put(v), true; }
  bool number_float(nlohmann::json::number_float_t v, const nlohmann::json::string_t&) {
    return Put(v), true;
  }
  bool string(nlohmann::json::string_t& v) { return Put(std::move(v)), true; }
  bool binary(nlohmann::json::binary_t&) { return Put(nullptr), true; }
  bool start_object(size_t) {
    open.push_back(Put(nlohmann::json::object()));
    return true;
  }
  bool key(nlohmann::json::string_t& k) {
    member = &(*open.back())[std::move(k)];
    return true;
  }
  bool end_object() {
    open.pop_back();
    return true;
  }
  bool start_array(size_t) {
    open.push_back(Put(nlohmann::json::array()));
    return true;
  }
  bool end_array() {
    open.pop_back();
    return true;
  }
  bool parse_error(size_t position, const std::string&, const nlohmann::json::exception&) {
    errorAt = position;
    return false;
  }
};

// The byte (counted from 1, as the library counts) whose bracket goes past the depth limit. Only
// called after the first pass stopped there, so the text before it is valid JSON.
size_t DeepPosition(std::string_view text) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNestingDepth) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

}  // namespace

std::expected<nlohmann::json, DecodeError> Parse(std::string_view text) {
  // First pass: syntax and depth only, so a body nested past the limit is refused before any tree
  // exists. Each level of a built tree costs a heap block; a few megabytes of "[[[[" would otherwise
  // become hundreds of megabytes.
  DepthCheck check;
  nlohmann::json::sax_parse(text.begin(), text.end(), &check, nlohmann::json::input_format_t::json,
                            /*strict=*/false);
  if (check.tooDeep) {
    return std::unexpected(DecodeError{"json: nesting deeper than " + std::to_string(kMaxNestingDepth) +
                                       " at byte " + std::to_string(DeepPosition(text))});
  }
  if (check.errorAt) {
    return std::unexpected(DecodeError{"json: syntax error at byte " + std::to_string(*check.errorAt)});
  }
  TreeBuilder builder;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                 /*strict=*/false)) {
    // The first pass accepted the same text; kept so that a surprise is still an error, not a throw.
    return std::unexpected(DecodeError{"json: syntax error at byte " + std::to_string(builder.errorAt)});
  }
  return std::move(builder.root);
}

void LimitAllocatorArenas() { mallopt(M_ARENA_MAX, kMallocArenas); }

void ReleaseFreeMemory() { malloc_trim(0); }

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
  if (!v->is_string()) return std::unexpected(TypeError(key, "string"));
  out = v->get_ref<const std::string&>();
  return {};
}

std::expected<void, DecodeError> ReadBool(const nlohmann::json& object, std::string_view key, bool& out) {
  const nlohmann::json* v = Present(object, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return std::unexpected(TypeError(key, "bool"));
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
  return std::unexpected(TypeError(key, "int64"));
}

std::expected<void, DecodeError> ReadInt(const nlohmann::json& object, std::string_view key, int& out) {
  int64_t wide = 0;
  const nlohmann::json* v = Present(object, key);
  if (v == nullptr) return {};
  auto r = ReadInt(object, key, wide);
  if (!r || wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return std::unexpected(TypeError(key, "int"));
  }
  out = static_cast<int>(wide);
  return {};
}

std::expected<void, DecodeError> ReadDouble(const nlohmann::json& object, std::string_view key, double& out) {
  const nlohmann::json* v = Present(object, key);
  if (v == nullptr) return {};
  if (!v->is_number()) return std::unexpected(TypeError(key, "float64"));
  out = v->get<double>();
  return {};
}

std::expected<void, DecodeError> ReadStringList(const nlohmann::json& object, std::string_view key,
                                                std::vector<std::string>& out) {
  const nlohmann::json* v = Present(object, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return std::unexpected(TypeError(key, "[]string"));
  std::vector<std::string> values;
  values.reserve(v->size());
  for (const auto& e : *v) {
    if (e.is_null()) {
      values.emplace_back();
    } else if (e.is_string()) {
      values.push_back(e.get<std::string>());
    } else {
      return std::unexpected(TypeError(key, "string"));
    }
  }
  out = std::move(values);
  return {};
}

}  // namespace quellis::json
