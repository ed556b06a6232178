#include "utils/dn.hpp"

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

}  // namespace quellis::utils
