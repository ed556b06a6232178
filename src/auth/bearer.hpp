#pragma once
// Sessions keyed by an OAuth bearer token (resource-server mode). A token's first request creates
// its session (introspection at the provider, the user's attributes, a directory connection bound as
// the service account); later requests with the same token find it in the session cache.
//
// The provider side is plugged in with SetAccessTokenSessionFactory. Without one no token can be
// validated, so a token without a cached session is refused with "Token Introspection Failed".
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "auth/lookup.hpp"
#include "auth/session.hpp"
#include "http/request.hpp"

namespace quellis::auth {

// Validates a token that has no session yet and builds its session (ID = the token), without storing
// it. Failures are logged and audited by the factory itself.
using AccessTokenSessionFactory = std::function<std::expected<Session, LookupError>(
    const http::Request& request, const std::string& token)>;
void SetAccessTokenSessionFactory(AccessTokenSessionFactory factory);

// The session of a bearer token:
// - an empty token: "Token not found";
// - a cached session made from the token, within its idle (token) and hard expiry, is given; an
//   expired one is ended and the token is validated again; a cookie session's id sent as a token
//   gives "Session Not Found" and reaches no provider;
// - otherwise the factory's session is stored and given, with the session-creation audit record.
//   Requests that bring the same token while it is being validated wait for that one validation and
//   share its outcome, so a burst of first uses asks the provider once and stores one session.
std::expected<Session, LookupError> GetSessionFromAccessToken(const http::Request& request,
                                                              const std::string& token);

// How many requests wait for the running validation of `token` (tests).
std::size_t WaitingOnTokenValidationForTest(const std::string& token);

}  // namespace quellis::auth
