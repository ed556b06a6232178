#include "utils/dn.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "config/settings.hpp"
#include "logger/logger.hpp"

namespace quellis::utils {
namespace {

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

std::string TarnToRestRdn(std::string_view dn) {
  // The path separator must not appear inside an RDN: the DN hex escape carries it instead.
  static constexpr std::string_view kEscapedSlash = "\\2F";
  std::vector<std::string> rdns(1);
  for (size_t i = 0; i < dn.size(); ++i) {
    char c = dn[i];
    if (c == '\\') {
      if (i + 1 == dn.size()) {
        logger::LogEventError("error scanning value: invalid terminal escape");
        break;
      }
      char next = dn[++i];
      if (next == '/') {
        rdns.back().append(kEscapedSlash);
      } else {
        rdns.back().push_back('\\');
        rdns.back().push_back(next);
      }
    } else if (c == ',') {
      rdns.emplace_back();
    } else if (c == '/') {
      rdns.back().append(kEscapedSlash);
    } else {
      rdns.back().push_back(c);
    }
  }
  std::string out;
  for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
    if (it->empty()) continue;
    out.push_back('/');
    out.append(*it);
  }
  return out;
}

std::string CommaToDotRdn(std::string_view dn) {
  std::string out;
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
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

std::string GetNameFromUrl(std::string_view text) {
  std::string decoded = UrlPathDecode(text);
  size_t slash = decoded.rfind('/');
  if (slash == std::string::npos) return decoded;
  return decoded.substr(slash + 1);
}

std::string PathSegmentEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (StaysInSegment(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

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

std::string LinkToDN(std::string_view link, std::string_view linkPrefix) {
  const std::string path = UrlPathDecode(link);
  std::string_view rest = path;
  if (rest.starts_with(linkPrefix)) rest.remove_prefix(linkPrefix.size());
  return RestToTarnRdn(rest);
}

namespace {

bool IsBlank(char c) { return c == ' '; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One attribute type and value of an RDN as read (SplitRDNs reads a DN through it to refuse what is none).
struct Ava {
  std::string type;
  std::string value;  // unescaped text, or lower-case hex digits when `hex`
  bool hex = false;
  bool operator<(const Ava& o) const {
    if (type != o.type) return type < o.type;
    if (hex != o.hex) return hex < o.hex;
    return value < o.value;
  }
};

// The canonical escaped form of an unescaped value: the characters RFC 4514 asks to escape, and a
// leading "#" or blank and a trailing blank, are written with a backslash.
void AppendEscaped(std::string& out, std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    bool special = c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' ||
                   c == '=' || (i == 0 && (c == '#' || c == ' ')) || (i + 1 == value.size() && c == ' ');
    if (c == '\0') {
      out += "\\00";
      continue;
    }
    if (special) out.push_back('\\');
    out.push_back(c);
  }
}

// Reads one value starting at `pos` up to an unescaped ",", ";" or "+"; leaves `pos` on that separator
// (or the end). nullopt on a malformed escape or hex form.
std::optional<std::string> ReadValue(std::string_view dn, size_t& pos, bool& hex) {
  hex = false;
  size_t begin = pos;
  while (begin < dn.size() && IsBlank(dn[begin])) ++begin;
  if (begin < dn.size() && dn[begin] == '#') {
    // Hex form: the value's BER, compared byte for byte.
    size_t end = begin + 1;
    while (end < dn.size() && HexValue(dn[end]) >= 0) ++end;
    size_t digits = end - begin - 1;
    if (digits == 0 || digits % 2 != 0) return std::nullopt;
    size_t after = end;
    while (after < dn.size() && IsBlank(dn[after])) ++after;
    if (after < dn.size() && dn[after] != ',' && dn[after] != ';' && dn[after] != '+') return std::nullopt;
    std::string out;
    for (size_t i = begin + 1; i < end; ++i) out.push_back(LowerAscii(dn[i]));
    pos = after;
    hex = true;
    return out;
  }
  // Unescaped bytes. An escaped blank at either end is dropped too: the matching rules DNs are compared
  // with ignore blanks around a value however they were written.
  std::string raw;
  size_t i = begin;
  while (i < dn.size()) {
    char c = dn[i];
    if (c == ',' || c == ';' || c == '+') break;
    if (c == '\\') {
      if (i + 1 >= dn.size()) return std::nullopt;
      int hi = HexValue(dn[i + 1]);
      if (hi >= 0) {
        if (i + 2 >= dn.size()) return std::nullopt;
        int lo = HexValue(dn[i + 2]);
        if (lo < 0) return std::nullopt;
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
      } else {
        raw.push_back(dn[i + 1]);
        i += 2;
      }
      continue;
    }
    raw.push_back(c);
    ++i;
  }
  pos = i;
  // Blanks around a value are insignificant, and so are runs of blanks inside it for the matching
  // rules DNs are compared with; letters compare without case.
  size_t first = 0, last = raw.size();
  while (first < last && raw[first] == ' ') ++first;
  while (last > first && raw[last - 1] == ' ') --last;
  std::string out;
  out.reserve(last - first);
  for (size_t k = first; k < last; ++k) {
    char c = raw[k];
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(LowerAscii(c));
  }
  return out;
}

std::optional<std::string> Normalize(std::string_view dn) {
  std::string out;
  size_t pos = 0;
  while (pos < dn.size() && IsBlank(dn[pos])) ++pos;
  if (pos == dn.size()) return std::string();
  std::vector<Ava> rdn;
  while (true) {
    // Attribute type.
    size_t eq = pos;
    while (eq < dn.size() && dn[eq] != '=' && dn[eq] != ',' && dn[eq] != ';' && dn[eq] != '+') ++eq;
    if (eq >= dn.size() || dn[eq] != '=') return std::nullopt;
    std::string_view type = dn.substr(pos, eq - pos);
    while (!type.empty() && IsBlank(type.front())) type.remove_prefix(1);
    while (!type.empty() && IsBlank(type.back())) type.remove_suffix(1);
    if (type.empty()) return std::nullopt;
    Ava ava;
    for (char c : type) ava.type.push_back(LowerAscii(c));
    if (ava.type.starts_with("oid.")) ava.type.erase(0, 4);
    pos = eq + 1;
    auto value = ReadValue(dn, pos, ava.hex);
    if (!value) return std::nullopt;
    ava.value = std::move(*value);
    rdn.push_back(std::move(ava));
    if (pos < dn.size() && dn[pos] == '+') {
      ++pos;
      continue;
    }
    std::sort(rdn.begin(), rdn.end());
    if (!out.empty()) out.push_back(',');
    for (size_t k = 0; k < rdn.size(); ++k) {
      if (k > 0) out.push_back('+');
      out += rdn[k].type;
      out.push_back('=');
      if (rdn[k].hex) {
        out.push_back('#');
        out += rdn[k].value;
      } else {
        AppendEscaped(out, rdn[k].value);
      }
    }
    rdn.clear();
    if (pos >= dn.size()) break;
    ++pos;                                      // "," or ";"
    if (pos >= dn.size()) return std::nullopt;  // a trailing separator names no RDN
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> SplitRDNs(std::string_view dn) {
  if (!Normalize(dn)) return std::nullopt;
  std::vector<std::string> out;
  auto take = [&](std::string_view piece) {
    while (!piece.empty() && IsBlank(piece.front())) piece.remove_prefix(1);
    // A trailing blank is the value's own when an odd run of backslashes escapes it.
    while (!piece.empty() && IsBlank(piece.back())) {
      size_t slashes = 0;
      while (slashes + 1 < piece.size() && piece[piece.size() - 2 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 1) break;
      piece.remove_suffix(1);
    }
    if (!piece.empty()) out.emplace_back(piece);
  };
  size_t start = 0;
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\') {
      ++i;
    } else if (dn[i] == ',' || dn[i] == ';') {
      take(dn.substr(start, i - start));
      start = i + 1;
    }
  }
  take(dn.substr(start));
  return out;
}

}  // namespace quellis::utils
