#include "json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "json/budget.hpp"

namespace quellis::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the bytes there are not one
// (overlong forms, surrogates and values above U+10FFFF count as invalid).
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const size_t left = s.size() - i;
  auto cont = [&](size_t k) { return (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return left >= 2 && cont(1) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // UTF-16 surrogate halves
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void AppendObject(std::string& out, const nlohmann::json& v) {
  // nlohmann's default object is a std::map<std::string, ...>: its iteration order is already the
  // byte order of the keys (std::string compares as unsigned char).
  out.push_back('{');
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, it.key());
    out.push_back(':');
    AppendValue(out, it.value());
  }
  out.push_back('}');
}

// Escaped text at most this long in its input is written before it is counted against the request's
// budget: a text beyond the budget costs at most six times this much before it stops.
constexpr size_t kChargeSlice = size_t{64} << 10;

// The bytes that EscapeInto copies as they are: printable ASCII but for the quote, the backslash and
// the three HTML-sensitive characters.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

void EscapeInto(std::string& out, std::string_view s) {
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        default:  // other control characters and <, >, &
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s, i);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(s.data() + start, i - start);
    out.append("\\ufffd");
    start = ++i;
  }
  out.append(s.data() + start, s.size() - start);
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s) {
  AnswerBudget* budget = CurrentAnswerBudget();
  if (budget == nullptr) return EscapeInto(out, s);
  // The escapes can make a text six times longer: it is counted in slices as it is written, and what
  // goes beyond the budget is not kept.
  size_t i = 0;
  while (i < s.size()) {
    if (budget->Exceeded()) return;
    size_t end = std::min(s.size(), i + kChargeSlice);
    // A slice ends before a UTF-8 sequence, never inside one (that would read as invalid).
    for (int k = 0;
         k < 3 && end < s.size() && end > i + 1 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++k) {
      --end;
    }
    const size_t before = out.size();
    EscapeInto(out, s.substr(i, end - i));
    if (!budget->Charge(out.size() - before)) {
      out.resize(before);
      return;
    }
    i = end;
  }
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendEscaped(out, s);
  out.push_back('"');
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    size_t n = static_cast<size_t>(res.ptr - buf);
    // "1e-07" reads better as "1e-7"; positive exponents keep their sign.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

void AppendValue(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::object:
      AppendObject(out, v);
      return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        AppendValue(out, e);
      }
      out.push_back(']');
      return;
    }
    case T::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    case T::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case T::number_integer:
      AppendInt(out, v.get<int64_t>());
      return;
    case T::number_unsigned:
      AppendUint(out, v.get<uint64_t>());
      return;
    case T::number_float:
      AppendDouble(out, v.get<double>());
      return;
    case T::null:
    case T::binary:
    case T::discarded:
      out.append("null");
      return;
  }
}

std::string Serialize(const nlohmann::json& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

std::string Answer(const nlohmann::json& v) {
  std::string out;
  AppendValue(out, v);
  out.push_back('\n');
  return out;
}

std::string StringAnswer(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 3);
  AppendString(out, message);
  out.push_back('\n');
  return out;
}

void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (stack_.back() == '1') {
    out_->push_back(',');
  } else {
    stack_.back() = '1';
  }
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_->push_back('{');
  stack_.push_back('0');
  return *this;
}

Writer& Writer::EndObject() {
  if (!stack_.empty()) stack_.pop_back();
  out_->push_back('}');
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_->push_back('[');
  stack_.push_back('0');
  return *this;
}

Writer& Writer::EndArray() {
  if (!stack_.empty()) stack_.pop_back();
  out_->push_back(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(*out_, key);
  out_->push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::QuotedKey(std::string_view quoted) {
  BeforeValue();
  // Key counts the escaped text, not its quotes.
  if (ChargeAnswer(quoted.size() - 2)) {
    out_->append(quoted);
    out_->push_back(':');
  }
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view v) {
  BeforeValue();
  AppendString(*out_, v);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  AppendInt(*out_, v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  AppendUint(*out_, v);
  return *this;
}

Writer& Writer::Double(double v) {
  BeforeValue();
  AppendDouble(*out_, v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_->append(v ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_->append("null");
  return *this;
}

Writer& Writer::Value(const nlohmann::json& v) {
  BeforeValue();
  AppendValue(*out_, v);
  return *this;
}

Writer& Writer::Raw(std::string_view jsonText) {
  BeforeValue();
  // Text written earlier was counted then; once the budget is gone the answer is not sent anyway.
  if (!AnswerBudgetExceeded()) out_->append(jsonText);
  return *this;
}

void Writer::Reserve(size_t bytes) {
  if (const AnswerBudget* budget = CurrentAnswerBudget(); budget != nullptr && budget->Limit() != 0) {
    const uint64_t used = budget->Used();
    const uint64_t left = used < budget->Limit() ? budget->Limit() - used : 0;
    bytes = static_cast<size_t>(std::min<uint64_t>(bytes, left));
  }
  out_->reserve(out_->size() + bytes);
}

Writer& Writer::Finish() {
  out_->push_back('\n');
  return *this;
}

}  // namespace quellis::json
