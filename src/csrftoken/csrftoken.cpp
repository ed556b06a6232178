/*
 * Issues a random token per cookie session and checks later requests against it. IssueToken,
 * CheckCSRFToken and Checksession all resolve the cookie through CookieSessionId first, so a
 * session missing from the cache is refused before the token table is consulted. The table is
 * shared by the process under its own mutex, and the session cache's end listener removes entries
 * from it.
 */
#include "csrftoken/csrftoken.hpp"

#include <openssl/crypto.h>

#include "auth/cookie.hpp"
#include "auth/session.hpp"
#include "utils/random.hpp"

namespace quellis::csrftoken {
namespace {

// The stored cookie session named by the request's cookie, or none: a session made from a bearer
// token is not found through a cookie.
std::optional<std::string> CookieSessionId(const http::Request& request) {
  auto id = auth::SessionCookieValue(request);
  if (!id || !auth::SessionCache().Holds(*id, false)) return std::nullopt;
  return id;
}

}  // namespace

void TokenTable::Store(const std::string& sessionId, std::string token) {
  std::lock_guard lock(mu_);
  tokens_.insert_or_assign(sessionId, std::move(token));
}

bool TokenTable::Matches(std::string_view sessionId, std::string_view token) const {
  if (token.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = tokens_.find(std::string(sessionId));
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be
  // turned away first; a 23-character header never reaches it.
  if (it == tokens_.end() || it->second.size() != token.size()) return false;
  return CRYPTO_memcmp(it->second.data(), token.data(), token.size()) == 0;
}

bool TokenTable::Has(std::string_view sessionId) const {
  std::lock_guard lock(mu_);
  return tokens_.contains(std::string(sessionId));
}

void TokenTable::Remove(const std::string& sessionId) {
  std::lock_guard lock(mu_);
  tokens_.erase(sessionId);
}

std::size_t TokenTable::Size() const {
  std::lock_guard lock(mu_);
  return tokens_.size();
}

void TokenTable::ClearForTest() {
  std::lock_guard lock(mu_);
  tokens_.clear();
}

TokenTable& Tokens() {
  // The static initialiser runs once, so the listener is registered once. The table is never
  // deleted because the listener keeps the raw pointer t.
  static TokenTable* table = [] {
    auto* t = new TokenTable();
    auth::SessionCache().AddEndListener([t](const std::string& id) { t->Remove(id); });
    return t;
  }();
  return *table;
}

std::expected<std::string, std::string> IssueToken(const http::Request& request) {
  auto id = CookieSessionId(request);
  if (!id) return std::unexpected("Token not found");
  auto token = utils::GenerateRandomString(kTokenLength);
  // Returning before Store means a failed draw leaves the session's earlier token in force.
  if (!token || token->empty()) return std::unexpected("CSRF TOKEN NOT GENERATED");
  Tokens().Store(*id, *token);
  return *token;
}

bool CheckCSRFToken(http::Response&, const http::Request& request) {
  auto header = request.Header().Get(kHeader);
  if (!header || header->empty()) return false;
  auto id = CookieSessionId(request);
  return id && Tokens().Matches(*id, *header);
}

bool Checksession(http::Response&, const http::Request& request) {
  auto id = CookieSessionId(request);
  return id && Tokens().Has(*id);
}

}  // namespace quellis::csrftoken
