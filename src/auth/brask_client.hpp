#pragma once
// The HTTP client of the calls to the Brask OAuth provider. Every call uses its own libcurl handle
// with the provider's TLS settings (ldap::TlsBraskConfig: TLS 1.2, the four ECDHE AES-GCM suites, the
// provider's trust file as the only trust roots, host-name verification), connect and total time
// limits, no redirects, no signals. curl_global_init must have run before the first call (start-up
// does it before any thread starts).
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace quellis::auth {

struct ProviderReply {
  long status = 0;
  std::string body;
};

// Time limits of every provider call.
struct ProviderLimits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds total{30000};
};
ProviderLimits CurrentProviderLimits();
void SetProviderLimitsForTest(ProviderLimits limits);

// GET `url`; the reply whatever its status, or the failed exchange's error text.
std::expected<ProviderReply, std::string> ProviderGet(const std::string& url);
// POST `body` as application/x-www-form-urlencoded with the header "Authorization: <authorization>".
std::expected<ProviderReply, std::string> ProviderPost(const std::string& url, std::string_view body,
                                                       std::string_view authorization);

// Whether a reply's status is 2xx: answers of any other status fail the step that asked.
inline bool IsSuccess(const ProviderReply& reply) { return reply.status >= 200 && reply.status <= 299; }

// Encoding of a value as a query or form component: letters, digits and "-_.~" stay, a blank becomes
// "+", every other byte "%XX".
std::string QueryEscape(std::string_view value);

// "Basic " + base64(clientId ":" secret), the standard alphabet with padding.
std::string BasicAuthorization(std::string_view clientId, std::string_view secret);

// The endpoint next to the authorize endpoint: its URL without a trailing "grant", followed by
// `last` (".../oauth2/grant" -> ".../oauth2/token"). A URL not ending in "grant" is kept whole.
std::string SiblingEndpoint(std::string_view authorizeUrl, std::string_view last);

// The origin of an absolute http(s) URL: lower-case scheme, "://", and its authority as written;
// empty when the URL has no such form or its authority holds user information.
std::string UrlOrigin(std::string_view url);

}  // namespace quellis::auth
