/*
 * Converts entry names between comma form, path form and percent-encoded links, and reads a DN by
 * its grammar. The conversions are plain text work: they cut at separators, reverse the order and
 * leave escapes in place, without checking that the text is a valid DN. Links are built by putting
 * the tree's prefix before the path form and encoding the result; LinkToDN undoes those steps in
 * the opposite order. ReadDN is the strict reader that reports faults, and SplitRDNs keeps just
 * the RDN texts from its result.
 */
#include "utils/dn.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "config/settings.hpp"
#include "logger/logger.hpp"
#include "text/text.hpp"

namespace quellis::utils {
namespace {

// Collects views of the non-empty pieces, then joins them backwards. Skipping empty pieces is what
// lets leading, trailing and doubled slashes vanish: "//o=org///cn=admin" yields two pieces.
std::string ReverseJoin(std::string_view path, char sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) pieces.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  std::string out;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (!out.empty()) out.push_back(sep);
    out.append(*it);
  }
  return out;
}

// Compares plain character ranges, so the result does not depend on the locale, and bytes from
// 0x80 up, such as those of UTF-8 letters, fall through to false and get encoded.
bool StaysInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '@':
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
      return true;
    default:
      return false;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string RestToTarnRdn(std::string_view path) { return ReverseJoin(path, ','); }

std::string RestToTarnSkarn(std::string_view path) { return ReverseJoin(path, '.'); }

// Works in two passes: the first finds where the RDNs lie, the second writes them from last to
// first. `dn` must not point into `out`, since appending may move that buffer.
void AppendRestPath(std::string& out, std::string_view dn) {
  // The RDNs as the DN holds them, split at its unescaped commas: in place for ordinary DNs, on the
  // heap beyond. A link is made of every DN of an answer, so this allocates nothing of its own.
  std::array<std::string_view, 16> fixed;
  std::vector<std::string_view> more;
  size_t count = 0;
  auto add = [&](std::string_view rdn) {
    // When the seventeenth RDN arrives, the sixteen held so far are copied over, so `more` then
    // has all of them in order and the second pass can read from one container, picked by `count`.
    if (count == fixed.size()) more.assign(fixed.begin(), fixed.end());
    if (count < fixed.size()) {
      fixed[count] = rdn;
    } else {
      more.push_back(rdn);
    }
    ++count;
  };
  size_t start = 0;
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\') {
      if (i + 1 == dn.size()) {
        logger::LogEventError("error scanning value: invalid terminal escape");
        // Cutting the lone "\" off here is what lets the second pass read the character after a
        // "\" without a bounds check.
        dn = dn.substr(0, i);
        break;
      }
      // Steps over the escaped character, so that an escaped comma does not end the RDN and the
      // second of two backslashes does not start a new escape.
      ++i;
    } else if (dn[i] == ',') {
      add(dn.substr(start, i - start));
      start = i + 1;
    }
  }
  add(dn.substr(start));
  // The path separator must not appear inside an RDN: the DN hex escape carries it instead.
  static constexpr std::string_view kEscapedSlash = "\\2F";
  for (size_t k = count; k-- > 0;) {
    const std::string_view rdn = count <= fixed.size() ? fixed[k] : more[k];
    if (rdn.empty()) continue;
    out.push_back('/');
    for (size_t i = 0; i < rdn.size(); ++i) {
      const char c = rdn[i];
      if (c == '\\') {
        const char next = rdn[++i];  // every "\" in an RDN has a character after it
        // The escape and its slash are replaced together: "a\/b" becomes "a\2Fb". Keeping the "\"
        // as well would give "\\2F", an escaped backslash followed by plain text.
        if (next == '/') {
          out.append(kEscapedSlash);
        } else {
          out.push_back('\\');
          out.push_back(next);
        }
      } else if (c == '/') {
        out.append(kEscapedSlash);
      } else {
        out.push_back(c);
      }
    }
  }
}

std::string TarnToRestRdn(std::string_view dn) {
  std::string out;
  AppendRestPath(out, dn);
  return out;
}

std::string CommaToDotRdn(std::string_view dn) {
  std::string out;
  // Tracks whether a value was written, which an empty `out` cannot tell: "cn=,o=org" writes an
  // empty value first and must give ",org".
  bool first = true;
  size_t start = 0;
  while (start <= dn.size()) {
    size_t comma = dn.find(',', start);
    if (comma == std::string_view::npos) comma = dn.size();
    std::string_view piece = dn.substr(start, comma - start);
    start = comma + 1;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = piece.substr(eq + 1);
    // Without a second "=" the search gives npos, and substr then keeps the whole value.
    value = value.substr(0, value.find('='));
    if (!first) out.push_back(',');
    out.append(value);
    first = false;
  }
  return out;
}

std::string UrlPathDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (text.size() - i < 3) return std::string(text);
    int hi = HexValue(text[i + 1]);
    int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::string(text);
    // "%2F" gives 2 << 4 | 15 = 47, the slash. Decoded bytes are not looked at again, so "%252F"
    // becomes "%2F" and no further.
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

// The cut comes after decoding, so a "%2F" counts as a separator just like a plain slash.
std::string GetNameFromUrl(std::string_view text) {
  std::string decoded = UrlPathDecode(text);
  size_t slash = decoded.rfind('/');
  if (slash == std::string::npos) return decoded;
  return decoded.substr(slash + 1);
}

void AppendPathSegmentEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // The unsigned form matters for bytes from 0x80 up: where char is signed, the shift below
    // would give a negative index into kHex.
    auto c = static_cast<unsigned char>(ch);
    if (StaysInSegment(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

std::string PathSegmentEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  AppendPathSegmentEscaped(out, text);
  return out;
}

// Leaving the first byte alone keeps the leading "/" of a path, so the link still starts at the
// root although the rest is one segment.
std::string EncodeLink(std::string_view path) {
  if (path.empty()) return {};
  std::string out(1, path[0]);
  out.append(PathSegmentEscape(path.substr(1)));
  return out;
}

std::string LinkPrefix(std::string_view treeName) {
  std::string prefix(config::InitPath);
  prefix.push_back('/');
  prefix.append(treeName);
  return prefix;
}

std::string EntryLink(std::string_view treeName, std::string_view dn) {
  return EncodeLink(LinkPrefix(treeName) + TarnToRestRdn(dn));
}

// Decoding has to come first, because `linkPrefix` holds plain slashes while a link carries them
// as "%2F". A plain DN without slashes is a single piece for RestToTarnRdn and comes back as it
// was.
std::string LinkToDN(std::string_view link, std::string_view linkPrefix) {
  const std::string path = UrlPathDecode(link);
  std::string_view rest = path;
  if (rest.starts_with(linkPrefix)) rest.remove_prefix(linkPrefix.size());
  return RestToTarnRdn(rest);
}

namespace {

bool IsBlank(char c) { return c == ' '; }

// These end an unquoted value. A "+" goes on with the same RDN, the other two close it.
bool IsSeparator(char c) { return c == ',' || c == ';' || c == '+'; }

bool TypeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A character that may follow "\" as itself.
bool Escapable(char c) {
  return c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' || c == '#' ||
         c == '=' || c == ' ';
}

}  // namespace

// Each turn of the main loop reads one type and value at `pos`. After "+" the loop goes on with
// the same `rdn`; after "," or ";" the finished one is stored and a new one begins. The first
// fault ends the reading, and no partial result is given.
std::expected<std::vector<DNRdn>, std::string> ReadDN(std::string_view dn) {
  const auto fault = [](std::string text) { return std::unexpected(std::move(text)); };
  std::vector<DNRdn> out;
  size_t pos = 0;
  while (pos < dn.size() && IsBlank(dn[pos])) ++pos;
  if (pos == dn.size()) return out;
  DNRdn rdn;
  size_t rdnStart = pos;
  while (true) {
    // The attribute type and its options, with blanks around them.
    while (pos < dn.size() && IsBlank(dn[pos])) ++pos;
    size_t end = pos;
    while (end < dn.size() && TypeChar(dn[end])) ++end;
    DNAva ava;
    ava.type = std::string(dn.substr(pos, end - pos));
    // "OID." before a numeric form was DN text once; directories refuse it now.
    if (ava.type.empty() || text::EqualFoldAscii(std::string_view(ava.type).substr(0, 4), "oid.")) {
      return fault("an RDN without an attribute type");
    }
    pos = end;
    while (pos < dn.size() && dn[pos] == ';') {
      size_t option = pos + 1;
      while (option < dn.size() && TypeChar(dn[option])) ++option;
      if (option == pos + 1) return fault("an empty attribute option");
      ava.options.append(dn.substr(pos, option - pos));
      pos = option;
    }
    while (pos < dn.size() && IsBlank(dn[pos])) ++pos;
    if (pos >= dn.size() || dn[pos] != '=') return fault("an RDN without \"=\"");
    ++pos;
    while (pos < dn.size() && IsBlank(dn[pos])) ++pos;

    // The value: hex form, quoted, or a string with escapes. `valueEnd`: where its text ends, without
    // the unescaped blanks after it.
    size_t valueEnd = pos;
    if (pos < dn.size() && dn[pos] == '#') {
      ava.hex = true;
      size_t k = pos + 1;
      while (k < dn.size() && HexValue(dn[k]) >= 0) ava.value.push_back(text::LowerAscii(dn[k++]));
      // The digits stand for whole bytes, so they must come in pairs: "#0A1b" is kept as "0a1b",
      // "#123" and a bare "#" are refused.
      if (ava.value.empty() || ava.value.size() % 2 != 0) return fault("a hex value of odd length");
      pos = valueEnd = k;
    } else if (pos < dn.size() && dn[pos] == '"') {
      size_t k = pos + 1;
      for (; k < dn.size() && dn[k] != '"'; ++k) {
        if (dn[k] == '\\') {
          if (k + 1 >= dn.size()) return fault("an escape at the end");
          ava.value.push_back(dn[++k]);
        } else {
          ava.value.push_back(dn[k]);
        }
      }
      if (k >= dn.size()) return fault("an unclosed quote");
      pos = valueEnd = k + 1;
    } else {
      // An escape sets this back to zero, so an escaped blank and the blanks before it belong to
      // the value, while those after it are cut.
      size_t trailing = 0;  // unescaped blanks at the end of what was read
      while (pos < dn.size() && !IsSeparator(dn[pos])) {
        const char c = dn[pos];
        if (c != '\\') {
          ava.value.push_back(c);
          trailing = IsBlank(c) ? trailing + 1 : 0;
          if (!IsBlank(c)) valueEnd = pos + 1;
          ++pos;
          continue;
        }
        if (pos + 1 >= dn.size()) return fault("an escape at the end");
        const int hi = HexValue(dn[pos + 1]);
        // Two hex digits form one byte: "\2C" gives 2 * 16 + 12 = 44, a comma. This does not
        // compete with the single-character escapes, as none of those is a hex digit.
        if (hi >= 0 && pos + 2 < dn.size() && HexValue(dn[pos + 2]) >= 0) {
          ava.value.push_back(static_cast<char>(hi * 16 + HexValue(dn[pos + 2])));
          pos = valueEnd = pos + 3;
        } else if (Escapable(dn[pos + 1])) {
          ava.value.push_back(dn[pos + 1]);
          pos = valueEnd = pos + 2;
        } else {
          return fault("an escape of a character that needs none");
        }
        trailing = 0;
      }
      ava.value.resize(ava.value.size() - trailing);
    }
    while (pos < dn.size() && IsBlank(dn[pos])) ++pos;
    // An unquoted value stops just at a separator or the end, so this catches what follows a
    // quoted or hex value, as in "a"b.
    if (pos < dn.size() && !IsSeparator(dn[pos])) return fault("text after a value");
    rdn.avas.push_back(std::move(ava));
    // `rdnStart` stays where it is, so the text of the RDN will span all its parts, as in
    // "cn=x+sn=y".
    if (pos < dn.size() && dn[pos] == '+') {
      ++pos;
      continue;
    }
    rdn.text = dn.substr(rdnStart, valueEnd - rdnStart);
    out.push_back(std::move(rdn));
    rdn = DNRdn();
    if (pos >= dn.size()) break;
    ++pos;  // "," or ";"
    while (pos < dn.size() && IsBlank(dn[pos])) ++pos;
    if (pos >= dn.size()) return fault("a separator without an RDN after it");
    rdnStart = pos;
  }
  return out;
}

std::optional<std::vector<std::string>> SplitRDNs(std::string_view dn) {
  auto read = ReadDN(dn);
  if (!read) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(read->size());
  // Copies the texts, so the result does not depend on the memory behind `dn`.
  for (const auto& rdn : *read) out.emplace_back(rdn.text);
  return out;
}

}  // namespace quellis::utils
