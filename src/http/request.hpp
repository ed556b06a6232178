#pragma once
// One HTTP request as a handler sees it, for HTTP/1.1 and HTTP/2 alike. The server fills it; the
// setters also let tests and the layers above build requests without a connection.
#include <any>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/error.hpp"
#include "http/headers.hpp"

namespace quellis::http {

enum class Protocol { Http10, Http11, Http2 };

// "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0".
std::string_view ProtocolText(Protocol p) noexcept;

// The text of the error that Request::Body() gives when the body went beyond its limit.
inline constexpr std::string_view kBodyTooLargeMessage = "http: request body too large";

class Request {
 public:
  std::string_view Method() const noexcept { return method_; }
  // The request target exactly as received (the ":path" of HTTP/2), e.g. "/a%2Fb?x=1".
  std::string_view Target() const noexcept { return target_; }
  // The path part of the target, still percent-encoded ("/a%2Fb").
  std::string_view RawPath() const noexcept;
  // The percent-decoded path ("/a/b"); "*" for the asterisk form.
  std::string_view Path() const noexcept;
  // The text after the first "?", undecoded ("x=1"); empty when there is none.
  std::string_view RawQuery() const noexcept;
  bool HasQuery() const noexcept { return queryPos_ != std::string::npos; }
  // The Host header (HTTP/1.x) or the ":authority" (HTTP/2).
  std::string_view Host() const noexcept { return host_; }
  const Headers& Header() const noexcept { return headers_; }
  Headers& Header() noexcept { return headers_; }
  // The whole body, or an error with kBodyTooLargeMessage when the peer sent more than the limit the
  // server was given for this request. After such a request the server does not reuse the connection
  // (HTTP/1.1) or the stream (HTTP/2).
  std::expected<std::string_view, Error> Body() const;
  bool BodyTooLarge() const noexcept { return bodyTooLarge_; }
  // The peer's address and port, "127.0.0.1:50312" or "[::1]:50312".
  std::string_view PeerAddress() const noexcept { return peer_; }
  // The host part of the peer's address ("127.0.0.1", "::1"); "" when it does not split.
  std::string PeerHost() const;
  // Who the client is where each client has a share: its IPv4 address whole ("192.0.2.1"), an IPv6
  // address by its /64 network, which one client typically holds whole ("2001:db8:1:2::/64"); a host
  // that is no numeric address as it stands.
  std::string ClientId() const;
  Protocol Proto() const noexcept { return protocol_; }
  std::string_view ProtoText() const noexcept { return ProtocolText(protocol_); }

  void SetMethod(std::string_view method) { method_.assign(method); }
  // Splits and decodes a request target in origin form ("/p?q"), absolute form
  // ("https://host/p?q") or asterisk form ("*"). False (and the request unchanged) when the target
  // has none of these forms, a bad percent escape in the path, or a control character.
  bool SetTarget(std::string_view target);
  void SetHost(std::string_view host) { host_.assign(host); }
  void SetBody(std::string body) { body_ = std::move(body); }
  std::string& MutableBody() noexcept { return body_; }
  void MarkBodyTooLarge() noexcept { bodyTooLarge_ = true; }
  void SetPeerAddress(std::string_view peer) { peer_.assign(peer); }
  void SetProtocol(Protocol p) noexcept { protocol_ = p; }

  // The variables of the route that matched ("treeName", "DN", ...), set by the router before the
  // handler runs; empty text for a variable the route does not have.
  std::string_view RouteVar(std::string_view name) const noexcept {
    for (const auto& [key, value] : routeVars_) {
      if (key == name) return value;
    }
    return {};
  }
  bool HasRouteVar(std::string_view name) const noexcept {
    for (const auto& var : routeVars_) {
      if (var.first == name) return true;
    }
    return false;
  }
  // What the server's admission decided for the request when its header arrived
  // (ServerOptions::classify): for the service, the session the request carries from then on. Empty
  // for a request the server never admitted (one built by a test).
  const std::any& Admitted() const noexcept { return admitted_; }
  void SetAdmitted(std::any admitted) { admitted_ = std::move(admitted); }

  void SetRouteVars(std::vector<std::pair<std::string, std::string>> vars) { routeVars_ = std::move(vars); }

 private:
  std::string method_;
  std::string target_;
  // Offsets into target_ of the raw path and of the query (npos: no "?").
  std::size_t pathPos_ = 0;
  std::size_t pathLen_ = 0;
  std::size_t queryPos_ = std::string::npos;
  // Holds the decoded path only when it differs from the raw one.
  std::string decodedPath_;
  bool pathDecoded_ = false;
  std::string host_;
  Headers headers_;
  std::string body_;
  bool bodyTooLarge_ = false;
  std::string peer_;
  Protocol protocol_ = Protocol::Http11;
  std::vector<std::pair<std::string, std::string>> routeVars_;
  std::any admitted_;
};

}  // namespace quellis::http
