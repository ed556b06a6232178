/*
 * Reads a schema description in a single forward pass. The Lexer cuts the text into tokens and
 * decodes quoted strings, and ReadDescription pulls them one at a time, giving up at the first
 * that does not fit. Because quoted text arrives as one token, parentheses or keywords inside it
 * cannot affect the structure.
 */
#include "schemacache/description.hpp"

#include "text/text.hpp"

namespace quellis::schemacache {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsDelimiter(char c) { return IsBlank(c) || c == '(' || c == ')' || c == '\'' || c == '$'; }

// The escape that starts at text[at] ("\27" or "\5C"): the byte it stands for, or 0 for none.
char EscapeAt(std::string_view text, size_t at) {
  // Needs three bytes from `at` on, so a backslash near the end of the text is taken as an
  // ordinary byte.
  if (at + 2 >= text.size() || text[at] != '\\') return 0;
  if (text[at + 1] == '2' && text[at + 2] == '7') return '\'';
  if (text[at + 1] == '5' && (text[at + 2] == 'C' || text[at + 2] == 'c')) return '\\';
  return 0;
}

enum class Kind { Open, Close, Dollar, Quoted, Bare, End, Bad };

struct Token {
  Kind kind = Kind::End;
  std::string text;
};

// Holds a view, so the text must outlive the lexer. Once the text is used up, each further Next
// returns End.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  Token Next() {
    while (pos_ < s_.size() && IsBlank(s_[pos_])) ++pos_;
    if (pos_ >= s_.size()) return {Kind::End, {}};
    const char c = s_[pos_];
    if (c == '(' || c == ')' || c == '$') {
      ++pos_;
      return {c == '(' ? Kind::Open : c == ')' ? Kind::Close : Kind::Dollar, {}};
    }
    if (c == '\'') {
      Token t{Kind::Quoted, {}};
      for (size_t i = pos_ + 1; i < s_.size(); ++i) {
        if (s_[i] == '\'') {
          pos_ = i + 1;
          return t;
        }
        if (const char e = EscapeAt(s_, i)) {
          t.text.push_back(e);
          // With the loop's own increment this passes all three bytes of the escape. The decoded
          // byte is not looked at again, so \5C27 gives the text \27 and not a quote.
          i += 2;
        } else {
          t.text.push_back(s_[i]);
        }
      }
      return {Kind::Bad, {}};  // unclosed quote
    }
    // The byte here is no delimiter, so a bare word has at least one byte and the position always
    // advances.
    const size_t start = pos_;
    while (pos_ < s_.size() && !IsDelimiter(s_[pos_])) ++pos_;
    return {Kind::Bare, std::string(s_.substr(start, pos_ - start))};
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

bool IsValue(Kind k) { return k == Kind::Quoted || k == Kind::Bare; }

}  // namespace

bool IsFlagKeyword(std::string_view k) {
  for (std::string_view flag : {"OBSOLETE", "SINGLE-VALUE", "COLLECTIVE", "NO-USER-MODIFICATION", "ABSTRACT",
                                "STRUCTURAL", "AUXILIARY"}) {
    if (text::EqualFoldAscii(k, flag)) return true;
  }
  return false;
}

std::optional<Description> ReadDescription(std::string_view description) {
  Lexer lex(description);
  if (lex.Next().kind != Kind::Open) return std::nullopt;
  Token oid = lex.Next();
  if (oid.kind != Kind::Bare) return std::nullopt;
  Description d;
  d.oid = std::move(oid.text);
  while (true) {
    Token keyword = lex.Next();
    if (keyword.kind == Kind::Close) break;
    if (keyword.kind != Kind::Bare) return std::nullopt;
    DescriptionField field;
    field.keyword = std::move(keyword.text);
    // This decides whether the next token is a value or a keyword. An unknown keyword takes the
    // next token even if it looks like a flag: in "Y-OTHER SINGLE-VALUE" the second word is the
    // value.
    if (!IsFlagKeyword(field.keyword)) {
      Token value = lex.Next();
      if (value.kind == Kind::Open) {
        field.list = true;
        while (true) {
          Token member = lex.Next();
          if (member.kind == Kind::Close) break;
          // Separators are skipped wherever they stand in the list, so their number and place are
          // not checked.
          if (member.kind == Kind::Dollar) continue;
          if (!IsValue(member.kind)) return std::nullopt;
          field.values.push_back(std::move(member.text));
        }
      } else if (IsValue(value.kind)) {
        field.values.push_back(std::move(value.text));
      } else {
        return std::nullopt;
      }
    }
    d.fields.push_back(std::move(field));
  }
  if (lex.Next().kind != Kind::End) return std::nullopt;
  return d;
}

bool IsQuotableText(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'' || EscapeAt(text, i) != 0) return false;
  }
  return true;
}

}  // namespace quellis::schemacache
