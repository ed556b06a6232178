/*
 * Signs users in through an OAuth provider along two paths, each ending in a Session with a bound
 * directory connection. In the code flow, NewOpenIdState and AddStateCookie prepare the trip to
 * AuthorizeUrl; on return TakeReturnedState has to accept the state before RedeemAuthCode trades
 * the code, and the token then leads through GetUserInfoFromBrask to GetNewSession. For bearer
 * tokens, NewAccessTokenSession chains Introspect, GetUserInfoFromBrask and
 * CreateSessionForAccessToken, and serves as the factory that GetSessionFromAccessToken calls when
 * its cache has no live session. Both paths build on BaseSession followed by
 * ConnectAsServiceAccount.
 */
#include "auth/brask.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "auditlog/auditlog.hpp"
#include "auth/bearer.hpp"
#include "auth/brask_client.hpp"
#include "auth/cookie.hpp"
#include "auth/oauth_state.hpp"
#include "config/settings.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "ldap/connections.hpp"
#include "localsecret/local_secret_access.hpp"
#include "logger/logger.hpp"
#include "text/text.hpp"
#include "utils/dn.hpp"
#include "utils/random.hpp"

namespace quellis::auth {

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit; callers must test for -1 before
// shifting the result into a byte.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decoding of one query component ("+" is a blank); a malformed escape gives none.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: "%41" has size 3, so 0 + 2 passes, while "%4" has
      // size 2 and is refused before s[i + 2] is read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // The first digit is the high half: "%2F" gives 2 << 4 | 15 = 47, which is "/". The loop's
      // own ++i passes the "%", so i += 2 below skips just the two digits.
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string ClientSecret(const std::string& clientId) {
  // A missing secret is sent as an empty one.
  return localsecret::GetLocalSecret("braskclientid-" + clientId).value;
}

// A whole decimal number ("+" allowed in front); the error names the text and the fault.
std::expected<int64_t, std::string> ParseInt64(std::string_view value) {
  auto v = text::ParseWholeNumber<int64_t>(value);
  if (v) return *v;
  std::string quoted;
  // The text comes from the provider's reply, so it is written as a JSON string before it enters
  // an error that gets logged.
  json::AppendString(quoted, value);
  return std::unexpected(
      "the expiration " + quoted +
      (v.error() == text::NumberFault::OutOfRange ? " is out of range" : " is not a whole number"));
}

// A new session's common part (steps shared by the code flow and bearer tokens).
Session BaseSession(const std::string& dn) {
  // Fills everything but the ID, the correlation id and the connection. LDAPServer has to be set
  // here because ConnectAsServiceAccount dials the address it finds in the session.
  Session s;
  s.DN = dn;
  auto [timeOut, nowUnix] = getTimeout();
  s.TimeOut = timeOut;
  s.LastUpdateTime = nowUnix;
  // The hard limit counts from creation and is set for both kinds of session.
  // CreateSessionForAccessToken replaces the idle expiry but leaves this one, so a long-lived
  // token does not stretch its session past the configured limit.
  s.HardTimeOut = Now() + std::chrono::seconds(getSessionParsedTimeout(config::SessionHardTimeout()));
  s.TreeName = config::ServerTreeName();
  s.LDAPServer = config::LDAPServer();
  return s;
}

// Dials the configured server and binds as the service account.
std::optional<ldapclient::Error> ConnectAsServiceAccount(Session& s) {
  auto conn = ldapclient::DialTLS("tcp", s.LDAPServer, ldap::TlsConfig());
  if (!conn) {
    logger::LogEventError(conn.error().Text(), {{"ldapServer", s.LDAPServer}});
    return std::move(conn.error());
  }
  const std::string bindDN = config::LDAPBind();
  // The secret store keys the password by the bind DN in the form CommaToDotRdn gives it, so
  // changing the configured DN also changes which secret is looked up.
  const std::string password = localsecret::GetLocalSecret(utils::CommaToDotRdn(bindDN)).value;
  if (auto r = (*conn)->Bind(bindDN, password); !r) {
    logger::LogEventError(r.error().Text(), {{"ldapServer", s.LDAPServer}, {"ldapBind", bindDN}});
    (*conn)->Close();
    // The connection was closed first, and s.Conn is still unset, so a caller that gets an error
    // has no connection to clean up.
    return r.error();
  }
  // The session receives the connection only after a successful bind; a session with Conn set by
  // this function is therefore already bound as the service account.
  s.Conn = *conn;
  s.TrellInstalled = ldap::IsTrellInstalled(s.LDAPServer);
  return std::nullopt;
}

void SetStateCookie(http::Response& response, std::string_view value, bool remove) {
  // A removal has to repeat the name and path of the cookie it replaces, which is why both cases
  // share this text; Max-Age=0 makes the browser drop it. SameSite=Lax still lets the cookie
  // travel with the top-level navigation back from the provider, where Strict would withhold it.
  // The value is not escaped, so it must be cookie-safe, as a hex digest or an empty text is.
  std::string cookie = std::string(kStateCookieName) + "=" + std::string(value) + "; Path=/; Max-Age=" +
                       (remove ? std::string("0") : std::to_string(config::OpenIdStateCleanFreq.count())) +
                       "; HttpOnly; Secure; SameSite=Lax";
  // Add, not Set: a response may carry several Set-Cookie headers, and the others must survive.
  response.Header().Add("Set-Cookie", cookie);
}

// Whether a token expiry (Unix seconds) lies after the current second.
bool InFuture(int64_t expiryUnix) { return expiryUnix > UnixSeconds(Now()); }

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the first difference lies. The sizes are compared
  // first because it reads a.size() bytes from both texts; a difference in length does show in the
  // timing.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The bytes are unsigned, so c >> 4 stays within 0 to 15 and is a valid index into kHex; 0xAF
  // becomes "af". The 32 digest bytes give 64 characters.
  for (unsigned char c : digest) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// ---- Provider calls ------------------------------------------------------------------------------

std::expected<BraskUserInfo, std::string> GetUserInfoFromBrask(const std::string& accessToken) {
  auto reply = ProviderGet(config::BraskTokenEndpoint() +
                           "?attributes=name%2Cexpiration%2Ctxn&access_token=" + QueryEscape(accessToken));
  if (!reply) return std::unexpected(reply.error());
  if (!IsSuccess(*reply)) {
    return std::unexpected("user attribute request answered with HTTP status " +
                           std::to_string(reply->status));
  }
  auto parsed = json::Parse(reply->body);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (!parsed->is_object())
    return std::unexpected("json: cannot unmarshal the user attributes: not an object");
  std::map<std::string, std::string> values;
  for (const auto& [key, value] : parsed->items()) {
    // One attribute that is not a text refuses the whole reply, even if it is none of the three
    // needed here.
    if (!value.is_string()) {
      return std::unexpected("json: cannot unmarshal the user attribute \"" + key + "\": not a string");
    }
    values[key] = value.get<std::string>();
  }
  // Presence is checked before the reads below, since operator[] on the map would quietly insert
  // an empty text for a missing name. Extra attributes are accepted.
  if (!values.contains("name") || !values.contains("expiration") || !values.contains("txn")) {
    std::string text;
    json::Writer w(text);
    w.BeginObject();
    for (const auto& [key, value] : values) w.StringField(key, value);
    w.EndObject();
    logger::LogEventError(text);
    return std::unexpected(text);
  }
  auto expiration = ParseInt64(values["expiration"]);
  if (!expiration) {
    logger::LogEventError(expiration.error());
    return std::unexpected(expiration.error());
  }
  return BraskUserInfo{values["name"], *expiration / 1000, values["txn"]};
}

bool CheckValinInterface(const nlohmann::json* value, std::string_view text) {
  // A null pointer stands for a key the reply does not have, so a missing claim never matches.
  if (value == nullptr) return false;
  if (value->is_string()) return value->get_ref<const std::string&>() == text;
  if (value->is_array()) {
    for (const auto& member : *value) {
      // List members that are not texts are passed over rather than failing the check.
      if (member.is_string() && member.get_ref<const std::string&>() == text) return true;
    }
  }
  return false;
}

std::expected<int64_t, std::string> Introspect(const std::string& token, const http::Request&) {
  const std::string clientId = config::ClientID();
  auto reply = ProviderPost(SiblingEndpoint(config::BraskAuthUrl(), "introspect"),
                            "token=" + QueryEscape(token) + "&token_type_hint=access_token",
                            BasicAuthorization(clientId, ClientSecret(clientId)));
  if (!reply || !IsSuccess(*reply)) return std::unexpected("Token Introspection Failed");
  auto parsed = json::Parse(reply->body);
  if (!parsed || !parsed->is_object()) return std::unexpected("Unable to decode the token response");
  // Starts false, so a token counts as active only when the reply says so.
  bool active = false;
  // "client_id" and "token_type" are read just to check their types; their values are dropped, the
  // second overwriting the first.
  std::string ignoredText;
  int64_t expiry = 0;
  if (!json::ReadBool(*parsed, "active", active) || !json::ReadString(*parsed, "client_id", ignoredText) ||
      !json::ReadString(*parsed, "token_type", ignoredText) || !json::ReadInt(*parsed, "exp", expiry)) {
    return std::unexpected("Unable to decode the token response");
  }
  if (!active) return std::unexpected("Token Expired");
  // A provider whose clock or cache still calls a token active after its expiry does not make it
  // live longer. (An "exp" of null counts as none, as the decoding above reads it.)
  const nlohmann::json* exp = json::FindKey(*parsed, "exp");
  // Keeps an absent "exp" apart from one of 0: both leave expiry at 0, but a given 0 lies in the
  // past and is refused, while an absent one sets no limit here.
  const bool hasExpiry = exp != nullptr && !exp->is_null();
  if (hasExpiry && !InFuture(expiry)) return std::unexpected("Token Expired");
  if (!clientId.empty() && !CheckValinInterface(json::FindKey(*parsed, "aud"), clientId)) {
    return std::unexpected("Token Audeince Mismatch");
  }
  const std::string scope = config::Scope();
  if (!scope.empty() && !CheckValinInterface(json::FindKey(*parsed, "scope"), scope)) {
    return std::unexpected("Token Scope Mismatch");
  }
  // The 0 is unambiguous for the caller, because a given "exp" has passed InFuture by now and
  // cannot be 0.
  return hasExpiry ? expiry : 0;
}

// ---- Sessions ------------------------------------------------------------------------------------

std::pair<Session, std::optional<ldapclient::Error>> GetNewSession(const std::string& dn) {
  Session s = BaseSession(dn);
  auto id = getSessionId();
  // Returns before anything is dialled, so there is no connection to close; the session carries
  // the DN but no new ID.
  if (!id) return {s, ldapclient::PlainError("unable to make a session id: " + id.error())};
  s.ID = *id;
  auto err = ConnectAsServiceAccount(s);
  return {std::move(s), std::move(err)};
}

std::pair<Session, std::optional<ldapclient::Error>> CreateSessionForAccessToken(const std::string& token,
                                                                                 const std::string& dn,
                                                                                 int64_t expiryUnix,
                                                                                 const std::string& txn) {
  Session s = BaseSession(dn);
  s.ID = token;
  // Replaces the idle expiry from BaseSession with the token's own. The lookup in
  // GetSessionFromAccessToken tests it on each use, and an expired entry is deleted and the token
  // validated afresh.
  s.TimeOut = TimePoint(std::chrono::seconds(expiryUnix));
  s.LastUpdateTime = 0;
  s.CorrelationID = txn;
  // Marks the session as reachable by bearer token; GetSessionFromAccessToken refuses a cached
  // session without this flag.
  s.FromBearerToken = true;
  auto err = ConnectAsServiceAccount(s);
  return {std::move(s), std::move(err)};
}

std::expected<Session, LookupError> NewAccessTokenSession(const http::Request& request,
                                                          const std::string& token) {
  // Audits and logs failures only. The success record is written by Validate in the bearer lookup
  // once the session is stored, so writing one here too would count a session twice.
  auto fail = [&request](std::string text,
                         std::optional<ldapclient::Error> directory) -> std::expected<Session, LookupError> {
    if (config::SessionCreationAuditOn())
      auditlog::LogSessionCreation("", request.PeerAddress(), false, "", "", 401);
    logger::LogEventError(text);
    return std::unexpected(LookupError{std::move(text), std::move(directory)});
  };
  // The checks run from the provider to the directory: a token that introspection refuses causes
  // no attribute request, and a refused or expired one opens no directory connection.
  auto introspected = Introspect(token, request);
  if (!introspected) return fail(introspected.error(), std::nullopt);
  auto user = GetUserInfoFromBrask(token);
  if (!user) return fail(user.error(), std::nullopt);
  logger::LogEventInfo("user info", {{"dn", user->DN}, {"exp", user->Expiry}});
  // The session ends with the token: at the earlier of the two expiries the provider gave, and a
  // token already past it gets no session (nor a directory connection).
  const int64_t expiry = *introspected > 0 ? std::min(user->Expiry, *introspected) : user->Expiry;
  // An introspection result of 0 means no expiry and is kept out of the minimum; otherwise
  // min(900, 0) = 0 would refuse the token here. With 900 from the attributes and 1000 from
  // introspection the session ends at 900.
  if (!InFuture(expiry)) return fail("Token Expired", std::nullopt);
  auto [session, err] = CreateSessionForAccessToken(token, user->DN, expiry, user->Txn);
  // The directory error is passed on only when it is an LDAP one; any other failure reaches the
  // caller as text alone.
  if (err) return fail(err->Text(), err->IsLDAPError() ? err : std::nullopt);
  return session;
}

// Until this has run, GetSessionFromAccessToken answers tokens without a cached session through
// NoProvider. A later call to SetAccessTokenSessionFactory would replace this factory.
void InstallAccessTokenSessions() { SetAccessTokenSessionFactory(NewAccessTokenSession); }

// ---- The code flow ---------------------------------------------------------------------------------

std::expected<std::string, std::string> NewOpenIdState(std::string_view client) {
  auto state = utils::GenerateRandomString(kStateLength);
  if (!state) return std::unexpected(state.error());
  // The state is stored before the caller can send it out, so it is already known when the browser
  // returns. If no random text could be made, nothing is stored.
  OpenIdState().Add(*state, UnixSeconds(Now()), client);
  return *state;
}

std::string AuthorizeUrl(std::string_view state) {
  // The "?" is appended as is, so the configured address must not bring a query of its own. The
  // values are escaped, so an "&" inside the redirect address cannot start a new parameter.
  return config::BraskAuthUrl() + "?redirect_uri=" + QueryEscape(config::BraskRedirectUrl()) +
         "&client_id=" + QueryEscape(config::ClientID()) + "&response_type=code&state=" + QueryEscape(state);
}

void AddStateCookie(http::Response& response, std::string_view state) {
  // The cookie carries the digest and the address carries the state, so TakeReturnedState has to
  // hash the returned state before comparing.
  SetStateCookie(response, state.empty() ? "" : Sha256Hex(state), state.empty());
}

bool TakeReturnedState(const http::Request& request, std::string_view state) {
  auto cookie = FindCookie(request, kStateCookieName);
  const bool sameBrowser = cookie && ConstantTimeEquals(*cookie, Sha256Hex(state));
  // The order matters: Take runs only once the cookie matches, so a request from another browser
  // cannot use up a state that its owner still needs.
  return sameBrowser && OpenIdState().Take(std::string(state));
}

std::expected<std::string, RedeemError> RedeemAuthCode(std::string_view code) {
  const std::string clientId = config::ClientID();
  // OAuth requires the redirect address to equal the one sent with the authorize request, so this
  // and AuthorizeUrl must read the same setting.
  auto reply = ProviderPost(SiblingEndpoint(config::BraskAuthUrl(), "token") +
                                "?grant_type=authorization_code&redirect_uri=" +
                                QueryEscape(config::BraskRedirectUrl()) + "&code=" + QueryEscape(code),
                            "", BasicAuthorization(clientId, ClientSecret(clientId)));
  // A failed exchange and a non-success status give the same text with an empty cause; the
  // decoding errors below fill the cause in.
  if (!reply || !IsSuccess(*reply)) return std::unexpected(RedeemError{"Unable to fetch auth token", ""});
  auto fail = [](std::string cause) {
    return std::unexpected(RedeemError{"Unable to decode the token response", std::move(cause)});
  };
  auto parsed = json::Parse(reply->body);
  if (!parsed) return fail(parsed.error().message);
  if (!parsed->is_object()) return fail("not a JSON object");
  std::string accessToken, text;
  int64_t number = 0;
  if (auto r = json::ReadString(*parsed, "access_token", accessToken); !r) return fail(r.error().message);
  // These fields, and "expires_in" after them, are read only to refuse a reply with the wrong
  // types; their values are not used.
  for (auto key : {"token_type", "refresh_token"}) {
    if (auto r = json::ReadString(*parsed, key, text); !r) return fail(r.error().message);
  }
  if (auto r = json::ReadInt(*parsed, "expires_in", number); !r) return fail(r.error().message);
  return accessToken;
}

void Redirect(http::Response& response, int status, std::string_view location) {
  response.Header().Set("Location", location);
  response.SetStatus(status);
}

std::string FirstQueryValue(const http::Request& request, std::string_view key) {
  std::string_view query = request.RawQuery();
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The rest is cut off before any "continue", so each pass makes progress; without a further
    // "&" it becomes empty and the loop ends after this pair.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair containing ";" is dropped whole, not split at the semicolon.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto name = QueryUnescape(pair.substr(0, eq));
    // Names are compared after decoding, so "%73tate=x" is found under "state".
    if (!name || *name != key) continue;
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A value with a broken escape does not end the search: "a=%zz&a=1" gives "1". A key without
    // "=" counts as present with an empty value, which the caller cannot tell from an absent key.
    if (value) return *value;
  }
  return "";
}

std::string LogoutTarget(std::string_view requested, const std::vector<std::string>& allowedOrigins) {
  const std::string configured = config::BraskLogoutUrl();
  // The configured address is accepted as it stands, before any origin is worked out, so it needs
  // no entry among the allowed origins.
  if (requested.empty() || requested == configured) return configured;
  const std::string origin = UrlOrigin(requested);
  // A requested address that yields no origin cannot be compared with the allowed ones, so the
  // configured address is used.
  if (origin.empty()) return configured;
  const std::string provider = UrlOrigin(config::BraskAuthUrl());
  if ((!provider.empty() && origin == provider) ||
      std::find(allowedOrigins.begin(), allowedOrigins.end(), origin) != allowedOrigins.end()) {
    // Only the origin was compared; the path and query of an accepted address are passed on
    // unchanged.
    return std::string(requested);
  }
  return configured;
}

}  // namespace quellis::auth
