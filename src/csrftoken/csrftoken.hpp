#pragma once
// Anti-CSRF tokens. A browser with a session cookie asks once per session for a token
// (GET <InitPath>/{treeName}/getanticsrftoken) and sends it in "X-CSRF-Token" afterwards; the router
// middleware checks it. A session's token is forgotten when the session ends.
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/request.hpp"
#include "http/response.hpp"

namespace quellis::csrftoken {

inline constexpr std::size_t kTokenLength = 24;
inline constexpr std::string_view kHeader = "X-CSRF-Token";

// Session id -> token.
class TokenTable {
 public:
  void Store(const std::string& sessionId, std::string token);
  // True when `token` is not empty and equals the session's token (compared in constant time).
  bool Matches(std::string_view sessionId, std::string_view token) const;
  bool Has(std::string_view sessionId) const;
  void Remove(const std::string& sessionId);
  std::size_t Size() const;
  void ClearForTest();

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> tokens_;
};

// The process's table; made at first use, when it also starts following the session cache so that
// the token of an ended session is removed.
TokenTable& Tokens();

// A new token for the session of the request's cookie, replacing an earlier one; the refusal's text
// when no session is stored for the cookie ("Token not found") or the service's random source (seam)
// failed ("CSRF TOKEN NOT GENERATED").
std::expected<std::string, std::string> IssueToken(const http::Request& request);

// Whether the request's "X-CSRF-Token" holds the token of its cookie's session.
bool CheckCSRFToken(http::Response& response, const http::Request& request);
// Whether a token was issued to the cookie's session.
bool Checksession(http::Response& response, const http::Request& request);

}  // namespace quellis::csrftoken
