#pragma once
// The one reader of schema descriptions (attribute types, object classes, syntaxes, matching rules and
// the engine's copies of them), by the grammar of RFC 4512 section 4.1: an opening parenthesis, the
// OID, then keywords each with its value, and a closing parenthesis. A quoted string is one value
// whatever it holds (parentheses, keywords, blanks), with the escapes \27 (a quote) and \5C (a
// backslash); a list of values stands in parentheses, its members optionally separated by "$".
//
// Reading is one pass over the text, in time linear in its length.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellis::schemacache {

struct DescriptionField {
  std::string keyword;              // as written ("NAME", "SINGLE-VALUE", "X-ORIGIN")
  std::vector<std::string> values;  // one value, the members of a list, or none for a flag keyword
  bool list = false;                // the value was a parenthesised list
};

struct Description {
  std::string oid;                       // the first element
  std::vector<DescriptionField> fields;  // in the order of the text
};

// The keywords that take no value: OBSOLETE, SINGLE-VALUE, COLLECTIVE, NO-USER-MODIFICATION, and the
// object class kinds ABSTRACT, STRUCTURAL and AUXILIARY, in any letter case (the grammar's literals
// are case-insensitive; what a keyword means is left to the callers, which match it exactly). Every
// other keyword takes one value or list.
bool IsFlagKeyword(std::string_view keyword);

// `description` read by the grammar; none when it does not follow it: no enclosing parentheses, no
// OID, a keyword that is not a bare word, a value missing, an unclosed quote or list, a list inside a
// list, or text after the closing parenthesis. Blanks are spaces, tabs, carriage returns and line
// feeds. A backslash that starts neither escape is kept as it stands.
std::optional<Description> ReadDescription(std::string_view description);

// Whether `text` reads back as itself when written between single quotes: no quote, and no backslash
// that would start an escape (\27 or \5C, any letter case).
bool IsQuotableText(std::string_view text);

}  // namespace quellis::schemacache
