/*
 * Compiles the text of a search filter into a tree of BER elements by recursive descent, and
 * escapes plain text for use inside such a filter. CompileFilter checks the opening parenthesis
 * and gives the rest to Compiler, which chooses by the next character between a nested filter, a
 * set, a negation and a single item, and reports through `next` where each part ended. An item's
 * value keeps its escapes until its end and its stars have been found, so an escaped star or
 * parenthesis is data and not syntax. On failure the half-built tree is dropped.
 */
#include "ldapclient/filter.hpp"

#include <new>
#include <string>
#include <utility>

namespace quellis::ldapclient {

namespace {

// Also the value of a well-formed U+FFFD (EF BF BD), so callers that test for it refuse that
// character along with invalid octets.
constexpr char32_t kRuneError = 0xFFFD;

// Nesting of parentheses, NOT, AND and OR that the compiler follows. Filters come from REST clients
// too; a hostile one must not be able to exhaust the stack. Real filters stay far below this, and the
// element tree of a search message stays within the nesting that the BER decoder accepts.
constexpr int kMaxDepth = 200;

const char* const kFilterNames[] = {
    "And",           "Or",      "Not",          "Equality Match",  "Substrings", "Greater Or Equal",
    "Less Or Equal", "Present", "Approx Match", "Extensible Match"};
const char* const kSubstringNames[] = {"Substrings Initial", "Substrings Any", "Substrings Final"};
// These tags start at 1; the empty first entry keeps index and tag equal.
const char* const kRuleNames[] = {"", "Matching Rule Assertion Matching Rule", "Matching Rule Assertion Type",
                                  "Matching Rule Assertion Match Value",
                                  "Matching Rule Assertion DN Attributes"};

struct Rune {
  char32_t r;
  size_t width;  // 0 at the end of the text
};

// One UTF-8 character at `pos`. An invalid sequence (bad continuation, overlong form, surrogate, beyond
// U+10FFFF, cut short) gives kRuneError with width 1, like the end of the text gives it with width 0.
Rune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  auto b0 = static_cast<uint8_t>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  // `need` is the number of continuation octets and `min` the smallest code point that a sequence
  // of this length may carry.
  size_t need = 0;
  char32_t r = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // The character takes need + 1 octets: E2 82 at the end of the text has 2 left with need 2 and
  // is cut short.
  if (s.size() - pos <= need) return {kRuneError, 1};
  for (size_t i = 1; i <= need; ++i) {
    auto b = static_cast<uint8_t>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // C0 80 assembles to 0, below its `min` of 0x80, and is refused here as overlong.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need + 1};
}

Error FilterError(std::string text) {
  // Built in place rather than through NewError so that this file needs no other part of the client.
  return Error{.Err = std::move(text), .ResultCode = ErrorFilterCompile, .MatchedDN = {}, .plain = false};
}

Error RuneError(size_t pos) {
  return FilterError("ldap: error reading rune at position " + std::to_string(pos));
}

bool IsHex(char32_t r) { return (r >= '0' && r <= '9') || (r >= 'a' && r <= 'f') || (r >= 'A' && r <= 'F'); }

uint8_t HexValue(char32_t r) {
  if (r <= '9') return static_cast<uint8_t>(r - '0');
  if (r >= 'a') return static_cast<uint8_t>(r - 'a' + 10);
  return static_cast<uint8_t>(r - 'A' + 10);
}

// The octets sent for a value: "\hh" stands for the octet hh, every other character for its UTF-8.
std::optional<Error> escapedStringToEncodedBytes(std::string_view escaped, std::string& out) {
  // Item reuses one string for several parts, so old content must go first. The result is at most
  // as long as the input, since an escape shrinks from three octets to one.
  out.clear();
  out.reserve(escaped.size());
  size_t i = 0;
  while (i < escaped.size()) {
    Rune c = DecodeRune(escaped, i);
    if (c.r == kRuneError) return RuneError(i);
    if (c.r != '\\') {
      out.append(escaped.substr(i, c.width));
      i += c.width;
      continue;
    }
    Rune hi = DecodeRune(escaped, i + 1);
    Rune lo = DecodeRune(escaped, i + 1 + hi.width);
    if (hi.width == 0 || lo.width == 0) return FilterError("ldap: missing characters for escape in filter");
    if (!IsHex(hi.r) || !IsHex(lo.r)) return FilterError("ldap: invalid characters for escape in filter");
    out.push_back(static_cast<char>((HexValue(hi.r) << 4) | HexValue(lo.r)));
    // Both digits passed IsHex and are one octet each, so the escape is three long: "\2a" gives (2
    // << 4) | 10 = 0x2A, a star.
    i += 3;
  }
  return std::nullopt;
}

ber::Packet Element(uint32_t tag, bool constructed) {
  return ber::Packet::Make(ber::Class::Context, constructed, tag, kFilterNames[tag]);
}

ber::Packet ContextString(std::string bytes, uint32_t tag, const char* desc) {
  ber::Packet p = ber::Packet::Make(ber::Class::Context, false, tag, desc);
  p.data = std::move(bytes);
  return p;
}

// Holds a view of the text, which must outlive it, and no position: offsets go in as `pos` and
// come back in `next`, which has meaning only on success.
class Compiler {
 public:
  explicit Compiler(std::string_view filter) : f_(filter) {}

  // Compiles the filter that starts at `pos`; `next` is the position after it.
  std::optional<Error> Compile(size_t pos, ber::Packet& out, size_t& next, int depth) {
    // A set adds one level per nesting, but a negation adds two, since its parenthesis passes
    // through the '(' case: in "(!(a=b))" the item is compiled at depth 2.
    if (depth > kMaxDepth) return FilterError("ldap: error compiling filter");
    Rune c = DecodeRune(f_, pos);
    if (c.r == kRuneError) return RuneError(pos);
    switch (c.r) {
      case '(': {
        // The character after the inner filter is taken as its closing parenthesis unchecked.
        auto err = Compile(pos + c.width, out, next, depth + 1);
        // This can step past the end: "(!(a=b)" has 7 characters and ends with 8, which
        // CompileFilter reports.
        ++next;
        return err;
      }
      case '&':
      case '|':
        out = Element(c.r == '&' ? FilterAnd : FilterOr, true);
        return CompileSet(pos + c.width, out, next, depth + 1);
      case '!': {
        out = Element(FilterNot, true);
        ber::Packet child;
        auto err = Compile(pos + c.width, child, next, depth + 1);
        if (err) return err;
        out.Append(std::move(child));
        return std::nullopt;
      }
      default:
        return Item(pos, out, next);
    }
  }

 private:
  // The parenthesised children of an AND or OR, then the one character that closes the set.
  std::optional<Error> CompileSet(size_t pos, ber::Packet& parent, size_t& next, int depth) {
    // Each child is compiled from behind its '(' and consumes its own ')'. With no child at all,
    // as in "(&)", the set is left empty and compiles.
    while (pos < f_.size() && f_[pos] == '(') {
      ber::Packet child;
      size_t after = 0;
      if (auto err = Compile(pos + 1, child, after, depth)) return err;
      parent.Append(std::move(child));
      pos = after;
    }
    if (pos >= f_.size()) return FilterError("ldap: unexpected end of filter");
    next = pos + 1;
    return std::nullopt;
  }

  // attribute, operator, value up to the closing ")": a simple item or an extensible match.
  std::optional<Error> Item(size_t pos, ber::Packet& out, size_t& next) {
    // In kValue the operators are ordinary text, so "a=b=c" has the attribute "a" and the value
    // "b=c".
    enum { kAttribute, kMatchingRule, kValue } state = kAttribute;
    std::string attribute;
    std::string rule;
    std::string value;
    bool haveOp = false;
    uint32_t op = 0;
    bool dnAttributes = false;
    auto setOp = [&](uint32_t tag, size_t skip, decltype(state) then) {
      haveOp = true;
      op = tag;
      state = then;
      pos += skip;
    };

    while (pos < f_.size()) {
      Rune c = DecodeRune(f_, pos);
      if (c.r == ')') break;
      if (c.r == kRuneError) return RuneError(pos);
      std::string_view rest = f_.substr(pos);
      switch (state) {
        case kAttribute:
          // Longer prefixes come first: tested earlier, ":" would swallow the others and ":dn:"
          // would leave the "=" of ":dn:=" to the matching rule. "cn:dn:2.4:=x" gives attribute
          // cn, rule 2.4 and value x with dnAttributes set.
          if (rest.starts_with(":dn:=")) {
            dnAttributes = true;
            setOp(FilterExtensibleMatch, 5, kValue);
          } else if (rest.starts_with(":dn:")) {
            dnAttributes = true;
            setOp(FilterExtensibleMatch, 4, kMatchingRule);
          } else if (rest.starts_with(":=")) {
            setOp(FilterExtensibleMatch, 2, kValue);
          } else if (rest.starts_with(":")) {
            setOp(FilterExtensibleMatch, 1, kMatchingRule);
          } else if (rest.starts_with("=")) {
            setOp(FilterEqualityMatch, 1, kValue);
          } else if (rest.starts_with(">=")) {
            setOp(FilterGreaterOrEqual, 2, kValue);
          } else if (rest.starts_with("<=")) {
            setOp(FilterLessOrEqual, 2, kValue);
          } else if (rest.starts_with("~=")) {
            setOp(FilterApproxMatch, 2, kValue);
          } else {
            attribute.append(rest.substr(0, c.width));
            pos += c.width;
          }
          break;
        case kMatchingRule:
          if (rest.starts_with(":=")) {
            state = kValue;
            pos += 2;
          } else {
            rule.append(rest.substr(0, c.width));
            pos += c.width;
          }
          break;
        case kValue:
          value.append(rest.substr(0, c.width));
          pos += c.width;
          break;
      }
    }
    if (pos >= f_.size()) return FilterError("ldap: unexpected end of filter");
    if (!haveOp) return FilterError("ldap: error parsing filter");
    next = pos + 1;

    std::string octets;
    if (op == FilterExtensibleMatch) {
      out = Element(FilterExtensibleMatch, true);
      // The parts go out in rising tag order; rule and attribute are left out when empty, the
      // match value is sent even then.
      if (!rule.empty()) {
        out.Append(ContextString(std::move(rule), MatchingRuleAssertionMatchingRule,
                                 kRuleNames[MatchingRuleAssertionMatchingRule]));
      }
      if (!attribute.empty()) {
        out.Append(ContextString(std::move(attribute), MatchingRuleAssertionType,
                                 kRuleNames[MatchingRuleAssertionType]));
      }
      if (auto err = escapedStringToEncodedBytes(value, octets)) return err;
      out.Append(ContextString(std::move(octets), MatchingRuleAssertionMatchValue,
                               kRuleNames[MatchingRuleAssertionMatchValue]));
      // Absent means false, the default in RFC 4511, so the flag is written just when set.
      // ContextString fills the octets alone, hence the separate `value`.
      if (dnAttributes) {
        ber::Packet b = ContextString(std::string(1, '\x01'), MatchingRuleAssertionDNAttributes,
                                      kRuleNames[MatchingRuleAssertionDNAttributes]);
        b.value = true;
        out.Append(std::move(b));
      }
      return std::nullopt;
    }
    // Must come before the substring test, which a lone star would pass too. An escaped star,
    // "\2a", is still in its text form here and stays an equality match.
    if (op == FilterEqualityMatch && value == "*") {
      out = ContextString(std::move(attribute), FilterPresent, kFilterNames[FilterPresent]);
      return std::nullopt;
    }
    if (op == FilterEqualityMatch && value.find('*') != std::string::npos) {
      out = Element(FilterSubstrings, true);
      out.Append(ber::Packet::OctetString(attribute, "Attribute"));
      ber::Packet& parts = out.Append(ber::Packet::Sequence("Substrings"));
      std::string_view v = value;
      size_t index = 0;
      size_t start = 0;
      while (true) {
        size_t star = v.find('*', start);
        bool last = star == std::string_view::npos;
        std::string_view part = v.substr(start, last ? std::string_view::npos : star - start);
        // Empty parts are skipped but still counted, so "*b*" gives a single Any part at index 1,
        // and "a*b*c" gives Initial a, Any b, Final c.
        if (!part.empty()) {
          uint32_t tag = index == 0 ? FilterSubstringsInitial
                         : last     ? FilterSubstringsFinal
                                    : FilterSubstringsAny;
          if (auto err = escapedStringToEncodedBytes(part, octets)) return err;
          parts.Append(ContextString(std::move(octets), tag, kSubstringNames[tag]));
        }
        if (last) break;
        start = star + 1;
        ++index;
      }
      return std::nullopt;
    }
    // Equality, both orderings and the approximate match share this shape; outside equality a star
    // is plain data.
    out = Element(op, true);
    out.Append(ber::Packet::OctetString(attribute, "Attribute"));
    if (auto err = escapedStringToEncodedBytes(value, octets)) return err;
    out.Append(ber::Packet::OctetString(octets, "Condition"));
    return std::nullopt;
  }

  std::string_view f_;
};

std::map<uint32_t, std::string> ToMap(const char* const* names, uint32_t from, uint32_t to) {
  std::map<uint32_t, std::string> m;
  for (uint32_t i = from; i <= to; ++i) m.emplace(i, names[i]);
  return m;
}

}  // namespace

const std::map<uint32_t, std::string>& FilterMap() {
  // Built once on first use and not deleted, so the reference stays valid while other static
  // objects are destroyed.
  static const auto* m = new std::map<uint32_t, std::string>(ToMap(kFilterNames, 0, 9));
  return *m;
}

const std::map<uint32_t, std::string>& FilterSubstringsMap() {
  static const auto* m = new std::map<uint32_t, std::string>(ToMap(kSubstringNames, 0, 2));
  return *m;
}

const std::map<uint32_t, std::string>& MatchingRuleAssertionMap() {
  static const auto* m = new std::map<uint32_t, std::string>(ToMap(kRuleNames, 1, 4));
  return *m;
}

FilterResult CompileFilter(std::string_view filter) {
  FilterResult r;
  try {
    if (filter.empty() || filter[0] != '(') {
      r.Err = FilterError("ldap: filter does not start with an '('");
      return r;
    }
    size_t pos = 0;
    // Position 1 is behind the opening parenthesis; its closing one is consumed inside, so a
    // complete filter ends exactly at filter.size().
    if (auto err = Compiler(filter).Compile(1, r.Packet, pos, 0)) {
      r.Err = std::move(err);
    } else if (pos > filter.size()) {
      r.Err = FilterError("ldap: unexpected end of filter");
    } else if (pos < filter.size()) {
      r.Err = FilterError("ldap: finished compiling filter with extra at end: " +
                          std::string(filter.substr(pos)));
    }
  } catch (const std::exception&) {
    r.Err = FilterError("ldap: error compiling filter");
  }
  if (r.Err) r.Packet = ber::Packet{};
  return r;
}

// Works octet by octet: octets of 0x80 and above in multi-octet UTF-8 characters cannot equal one
// of the five specials and pass unchanged. A star is 0x2A and becomes "\2a", which
// escapedStringToEncodedBytes turns back.
std::string EscapeFilter(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('\\');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace quellis::ldapclient
