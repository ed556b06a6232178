#pragma once
// Users that the Brask OAuth provider authenticated:
// - console mode: the authorization-code flow (GetAuthCode sends the browser to the provider, the
//   return handler redeems the code, asks the provider who the user is and makes a cookie session);
// - resource-server mode: bearer tokens, validated by introspection, whose sessions are keyed by the
//   token itself (plugged into GetSessionFromAccessToken by InstallAccessTokenSessions).
// Sessions of both kinds are bound as the service account on the configured directory server and act
// for the user by proxied authorization (SimpleLogIn false).
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/lookup.hpp"
#include "auth/session.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/server.hpp"
#include "ldapclient/error.hpp"

namespace quellis::auth {

// Length of an OAuth state.
inline constexpr size_t kStateLength = 24;
// The short-lived cookie that ties a state to the browser that started the flow: it holds the state's
// SHA-256 digest (lower-case hex) and lives as long as a state may.
inline constexpr std::string_view kStateCookieName = "QUELLIS_OAUTH_STATE";

struct BraskUserInfo {
  std::string DN;
  int64_t Expiry = 0;  // Unix seconds
  std::string Txn;     // the provider's transaction id
};

// The user behind an access token, from the user-attribute endpoint: "name" is the DN, "expiration"
// milliseconds (whole seconds given, the remainder dropped), "txn" the transaction id. Errors: the
// failed exchange, a non-2xx answer, a body that is not a JSON object of texts, a missing attribute
// (the text is the whole reply as JSON, sorted), an expiration that is not a decimal number.
std::expected<BraskUserInfo, std::string> GetUserInfoFromBrask(const std::string& accessToken);

// Token introspection: success when the token is active, not past its "exp" (when given), meant for
// the client id (when set) and of the configured scope (when set); gives "exp" (Unix seconds), 0
// when the reply has none. Errors: "Token Introspection Failed", "Unable to decode the token
// response", "Token Expired", "Token Audeince Mismatch", "Token Scope Mismatch".
std::expected<int64_t, std::string> Introspect(const std::string& token, const http::Request& request);

// True when `value` is the text, or a list one of whose text members is the text.
bool CheckValinInterface(const nlohmann::json* value, std::string_view text);

// A session for a user the provider authenticated, bound as the service account ("ldapuser", its
// password from the secret store) on "ldapserver". On failure the partly filled session (DN and ID
// set) and the error; nothing stays open.
std::pair<Session, std::optional<ldapclient::Error>> GetNewSession(const std::string& dn);
// The same for a bearer token: the ID is the token, the idle expiry the token's expiry.
std::pair<Session, std::optional<ldapclient::Error>> CreateSessionForAccessToken(const std::string& token,
                                                                                 const std::string& dn,
                                                                                 int64_t expiryUnix,
                                                                                 const std::string& txn);

// Validates a token that has no session yet and builds its session (introspection, user attributes,
// session creation), ending at the token's expiry; a token whose expiry is not in the future is
// refused with "Token Expired". Failures are audited and logged. The bearer lookup stores what it gives.
std::expected<Session, LookupError> NewAccessTokenSession(const http::Request& request,
                                                          const std::string& token);
// Plugs NewAccessTokenSession into GetSessionFromAccessToken; start-up calls it once.
void InstallAccessTokenSessions();

// The code flow's steps (the route handlers that drive them are resources of the session group).
// A new state for a browser of `client` (http::Request::ClientId), remembered until it returns or
// grows old (or its client opens too many others).
std::expected<std::string, std::string> NewOpenIdState(std::string_view client);
// The provider's authorize endpoint with the service's client id, redirect address and `state`.
std::string AuthorizeUrl(std::string_view state);
// The short-lived cookie that ties `state` to this browser (its SHA-256); an empty state removes it.
void AddStateCookie(http::Response& response, std::string_view state);
// Whether the returned `state` came back to the browser that started the flow; takes it, so that a
// state serves once.
bool TakeReturnedState(const http::Request& request, std::string_view state);
// Why a code could not be redeemed: the text answered, and the cause logged.
struct RedeemError {
  std::string text;
  std::string cause;
};
// The access token for an authorization code, from the provider's token endpoint.
std::expected<std::string, RedeemError> RedeemAuthCode(std::string_view code);
// Sets "Location" and the status.
void Redirect(http::Response& response, int status, std::string_view location);
// The first value of `key` in the request's query; empty when absent or malformed.
std::string FirstQueryValue(const http::Request& request, std::string_view key);

// Where a logout may send the browser: `requested` when it is brask-logout-url or its origin is an
// allowed origin or the provider's; brask-logout-url otherwise.
std::string LogoutTarget(std::string_view requested, const std::vector<std::string>& allowedOrigins);

// SHA-256 of a text, lower-case hex.
std::string Sha256Hex(std::string_view text);

}  // namespace quellis::auth
