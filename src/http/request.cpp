/*
 * Splits a request target into path and query, and derives a client's identity from its peer
 * address. SetTarget validates and decodes once, then stores one copy of the target plus offsets
 * into it; the path and query accessors cut views from that copy, so those views last only until
 * the target is set again or the request goes away. Offsets, unlike stored views, stay right when
 * a Request is copied or moved.
 */
#include "http/request.hpp"

#include <boost/url/parse.hpp>

#include "http/client_key.hpp"

namespace quellis::http {

namespace {

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `in` into `out`; false on a malformed escape. "+" stays "+": it means a space only
// in form-encoded queries, never in a path.
bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both hex digits must lie inside the input: "%4" at the end fails here.
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool HasControlCharacter(std::string_view s) noexcept {
  // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control characters; the
  // space counts as one here.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string_view ProtocolText(Protocol p) noexcept {
  switch (p) {
    case Protocol::Http10:
      return "HTTP/1.0";
    case Protocol::Http11:
      return "HTTP/1.1";
    case Protocol::Http2:
      return "HTTP/2.0";
  }
  return "HTTP/1.1";
}

std::string_view Request::RawPath() const noexcept {
  return std::string_view(target_).substr(pathPos_, pathLen_);
}

std::string_view Request::Path() const noexcept {
  return pathDecoded_ ? std::string_view(decodedPath_) : RawPath();
}

std::string_view Request::RawQuery() const noexcept {
  // substr(npos) would throw, and in a noexcept function that ends the process.
  if (queryPos_ == std::string::npos) return {};
  return std::string_view(target_).substr(queryPos_);
}

bool Request::SetTarget(std::string_view target) {
  if (target.empty() || HasControlCharacter(target)) return false;
  std::size_t pathPos = 0;
  std::size_t pathLen = 0;
  std::size_t queryPos = std::string::npos;
  if (target == "*") {
    pathLen = 1;
  } else if (target.front() == '/') {
    std::size_t q = target.find('?');
    pathLen = (q == std::string_view::npos) ? target.size() : q;
    // For "/a%2Fb?x=1", q is 6: the path is the first 6 characters and the query starts at 7. A
    // trailing "?" leaves queryPos at the target's size, a query that is present but empty.
    if (q != std::string_view::npos) queryPos = q + 1;
  } else {
    // Absolute form, which proxies send and HTTP/1.1 servers must accept.
    auto uri = boost::urls::parse_absolute_uri(target);
    if (!uri) return false;
    std::string_view path = uri->encoded_path();
    // The parsed view refers to target's own characters, so subtracting pointers gives an offset.
    pathPos = static_cast<std::size_t>(path.data() - target.data());
    pathLen = path.size();
    if (uri->has_query()) {
      std::string_view query = uri->encoded_query();
      queryPos = static_cast<std::size_t>(query.data() - target.data());
    }
  }
  std::string_view rawPath = target.substr(pathPos, pathLen);
  std::string decoded;
  bool needsDecoding = rawPath.find('%') != std::string_view::npos;
  if (needsDecoding && !PercentDecode(rawPath, decoded)) return false;

  // Members change only from here on, after every check has passed, which keeps a rejected target
  // from leaving a half-updated request.
  target_.assign(target);
  pathPos_ = pathPos;
  pathLen_ = pathLen;
  queryPos_ = queryPos;
  pathDecoded_ = needsDecoding;
  decodedPath_ = std::move(decoded);
  return true;
}

std::expected<std::string_view, Error> Request::Body() const {
  if (bodyTooLarge_) return std::unexpected(Error{std::string(kBodyTooLargeMessage)});
  return std::string_view(body_);
}

std::string Request::PeerHost() const {
  const std::string_view peer = peer_;
  // The last colon precedes the port: "[::1]:50312" leaves "[::1]", then "::1".
  const size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string_view host = peer.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return "";
    return std::string(host.substr(1, host.size() - 2));
  }
  // An IPv6 address without brackets has more colons: it does not split.
  if (host.find(':') != std::string_view::npos) return "";
  return std::string(host);
}

std::string Request::ClientId() const {
  std::string host = PeerHost();
  const auto key = detail::ClientKeyOfHost(host);
  // Without a key the host text itself is the identity.
  return key ? key->Text() : host;
}

}  // namespace quellis::http
