/*
 * Turns attribute type descriptions into records and records into JSON or back into descriptions.
 * Reading hands the text to ReadDescription, then sorts the resulting fields into the record by
 * keyword, rewriting names and the syntax as links. Writing takes the last part of those links
 * again. A syntax link holds the OID without its dots, which cannot be reversed from the link
 * alone, so getFormattedAttribute looks the OID up in the cache of the tree, which has to be
 * filled before.
 */
#include "schemacache/attribute_type.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "json/writer.hpp"
#include "ldap/connections.hpp"
#include "schemacache/description.hpp"
#include "schemacache/links.hpp"
#include "utils/dn.hpp"

namespace quellis::schemacache {
namespace {

// Base-10 signed 64-bit number filling the whole text (an optional sign first), or none.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  // std::from_chars accepts a leading minus but no plus, so the plus is removed here. The sign
  // check after it keeps "+-5" from being read as -5.
  const bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s[0] == '-')) return std::nullopt;
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // A number outside 64 bits sets ec, and trailing text such as "12x" leaves ptr short of the end;
  // both count as no number.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Yields one piece more than there are separators, so even an empty text gives one (empty) piece
// and callers may use the first without a check.
std::vector<std::string> SplitAt(std::string_view s, char sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.emplace_back(s.substr(start));
      return pieces;
    }
    pieces.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Splits a syntax word into id and bound by dropping dots and closing braces and turning each
// opening brace into a blank: "1.2{64}" becomes "12 64", which gives the id "12" and the bound 64.
void SetSyntax(Attribute& attribute, std::string_view word, std::string_view linkPrefix) {
  std::string cleaned;
  cleaned.reserve(word.size());
  for (char c : word) {
    if (c == '}' || c == '.') continue;
    cleaned.push_back(c == '{' ? ' ' : c);
  }
  const std::vector<std::string> pieces = SplitAt(cleaned, ' ');
  attribute.Syntax = SchemaLink(linkPrefix, SyntaxesPath, pieces[0]);
  // Just one bound counts: "1.2{3}{4}" makes three pieces and leaves the limit alone, while a
  // bound that is no number, as in "1.2{x}", is stored as 0, the value for no bound.
  if (pieces.size() == 2) attribute.Upperlimit = ParseDecimal(pieces[1]).value_or(0);
}

}  // namespace

std::optional<Attribute> ReadAttributeType(std::string_view description, std::string_view linkPrefix) {
  std::optional<Description> read = ReadDescription(description);
  if (!read) return std::nullopt;
  Attribute attribute;
  attribute.Oid = std::move(read->oid);
  // Repeated keywords differ by kind: names and flags add up, while a later text or extension
  // replaces the earlier one.
  for (DescriptionField& field : read->fields) {
    const std::string& keyword = field.keyword;
    if (keyword == "NAME") {
      for (const std::string& name : field.values) {
        attribute.Name.push_back(SchemaLink(linkPrefix, AttributesPath, name));
      }
      continue;
    }
    if (keyword.starts_with("X-")) {
      if (field.list) {
        attribute.Extensions[keyword] = field.values;
      } else {
        // A field that is no list has exactly one value here, because IsFlagKeyword matches no
        // keyword beginning with "X-".
        attribute.Extensions[keyword] = std::move(field.values.front());
      }
      continue;
    }
    // The match is exact, though ReadDescription recognises flags in any letter case:
    // "single-value" is read without a value and then dropped further down.
    if (keyword == "SINGLE-VALUE" || keyword == "NO-USER-MODIFICATION" || keyword == "COLLECTIVE") {
      attribute.Flags.push_back(keyword);
      continue;
    }
    std::string* text = keyword == "DESC"       ? &attribute.Desc
                        : keyword == "USAGE"    ? &attribute.Usage
                        : keyword == "EQUALITY" ? &attribute.Equality
                        : keyword == "ORDERING" ? &attribute.Ordering
                        : keyword == "SUBSTR"   ? &attribute.Substring
                                                : nullptr;
    const bool syntax = keyword == "SYNTAX";
    if (!text && !syntax) continue;  // SUP, OBSOLETE and keywords of other servers
    // These keywords take one value: a list there does not follow the grammar.
    if (field.list) return std::nullopt;
    if (syntax) {
      SetSyntax(attribute, field.values.front(), linkPrefix);
    } else {
      *text = std::move(field.values.front());
    }
  }
  return attribute;
}

// Failure can still be told from the result: a description that reads has a bare word as its OID,
// which is never empty, so an empty Oid means that nothing was read.
Attribute ParseAttributeTypes(std::string_view description, std::string_view linkPrefix) {
  return ReadAttributeType(description, linkPrefix).value_or(Attribute{});
}

// Appends to `out` without clearing it, so a caller can build a larger text around the record. The
// order of the calls below fixes the order of the keys.
void AppendAttributeJson(std::string& out, const Attribute& a) {
  json::Writer w(out);
  w.BeginObject();
  auto list = [&](std::string_view key, const std::vector<std::string>& values) {
    if (values.empty()) return;
    w.Key(key).BeginArray();
    for (const auto& v : values) w.String(v);
    w.EndArray();
  };
  auto text = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) w.StringField(key, value);
  };
  list("name", a.Name);
  // Written without the check for emptiness, so an empty record still gives {"oid":""}.
  w.StringField("oid", a.Oid);
  text("desc", a.Desc);
  text("equality", a.Equality);
  text("ordering", a.Ordering);
  text("substring", a.Substring);
  text("syntax", a.Syntax);
  if (a.Lowerlimit != 0) w.IntField("lowerlimit", a.Lowerlimit);
  if (a.Upperlimit != 0) w.IntField("upperlimit", a.Upperlimit);
  text("usage", a.Usage);
  list("flags", a.Flags);
  if (!a.Extensions.empty()) {
    w.Key("extensions").BeginObject();
    for (const auto& [key, value] : a.Extensions) w.ValueField(key, value);
    w.EndObject();
  }
  w.EndObject();
}

std::string AttributeToJson(const Attribute& attribute) {
  std::string out;
  AppendAttributeJson(out, attribute);
  return out;
}

std::string getFormattedAttribute(std::string_view treeName, const Attribute& a) {
  std::string out = "( ";
  out.append(a.Oid).append(" ");
  if (a.Name.size() == 1) {
    out.append("NAME '").append(utils::GetNameFromUrl(a.Name[0])).append("' ");
  } else if (a.Name.size() > 1) {
    out.append("NAME (");
    // Each name brings a blank on both sides, so two names come out as "( 'a'  'b' )"; the doubled
    // blank is harmless because the reader skips runs of blanks.
    for (const auto& name : a.Name) out.append(" '").append(utils::GetNameFromUrl(name)).append("' ");
    out.append(") ");
  }
  if (!a.Desc.empty()) out.append("DESC '").append(a.Desc).append("' ");
  if (!a.Equality.empty()) out.append("EQUALITY ").append(a.Equality).append(" ");
  if (!a.Ordering.empty()) out.append("ORDERING ").append(a.Ordering).append(" ");
  if (!a.Substring.empty()) out.append("SUBSTR ").append(a.Substring).append(" ");
  if (!a.Syntax.empty()) {
    // Key 0 is where the OID cache files OIDs whose id does not read: it names no syntax, so an id
    // that is no number finds none.
    const int64_t key = ParseDecimal(utils::GetNameFromUrl(a.Syntax)).value_or(0);
    if (const auto oid = key != 0 ? ldap::OidMap().Lookup(treeName, key) : std::nullopt) {
      out.append("SYNTAX ").append(*oid);
      // The bound follows the OID without a blank, since the reader must get both as one bare word
      // for SetSyntax to split.
      if (a.Upperlimit != 0) {
        out.append("{").append(std::to_string(a.Upperlimit)).append("} ");
      } else {
        out.append(" ");
      }
    }
  }
  for (const auto& flag : a.Flags) out.append(flag).append(" ");
  if (!a.Usage.empty()) out.append("USAGE ").append(a.Usage).append(" ");
  // The map is sorted, so extensions come out in keyword order, whatever their order in the text
  // that was read.
  for (const auto& [key, value] : a.Extensions) {
    std::string text;
    if (value.is_string()) {
      text = value.get<std::string>();
    } else if (value.is_number_unsigned()) {
      text = std::to_string(value.get<uint64_t>());
    } else if (value.is_number_integer()) {
      text = std::to_string(value.get<int64_t>());
    } else if (value.is_number_float()) {
      // Truncated toward zero; values beyond the 64-bit range are held at its ends.
      const double d = std::trunc(value.get<double>());
      if (std::isnan(d)) continue;
      int64_t v = 0;
      // The literal rounds to 2^63 as a double, one above the int64_t maximum, so the comparison
      // must include equality; casting a double outside the range is undefined. Thus 1e300 is
      // written as 9223372036854775807, and -2.7, already truncated, as -2.
      if (d >= 9223372036854775807.0) {
        v = std::numeric_limits<int64_t>::max();
      } else if (d <= -9223372036854775808.0) {
        v = std::numeric_limits<int64_t>::min();
      } else {
        v = static_cast<int64_t>(d);
      }
      text = std::to_string(v);
    } else {
      continue;  // true, false, null, lists and objects have no description form
    }
    out.append(key).append(" '").append(text).append("' ");
  }
  out.append(")");
  return out;
}

}  // namespace quellis::schemacache
