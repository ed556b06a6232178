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
#include "utils/dn.hpp"
#include "utils/random.hpp"

namespace quellis::auth {

namespace {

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
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first value of `key` in the request's query; empty when absent.
std::string FirstQueryValue(const http::Request& request, std::string_view key) {
  std::string_view query = request.RawQuery();
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto name = QueryUnescape(pair.substr(0, eq));
    if (!name || *name != key) continue;
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (value) return *value;
  }
  return "";
}

std::string ClientSecret(const std::string& clientId) {
  // A missing secret is sent as an empty one.
  return localsecret::GetLocalSecret("braskclientid-" + clientId).value;
}

bool AllTrue(std::string_view a, std::string_view b) {
  return config::IsExactlyTrue(a) && config::IsExactlyTrue(b);
}
bool CreationAudit() { return AllTrue(config::EnableAudit(), config::EnableLogSessionCreationAudit()); }
bool TerminationAudit() { return AllTrue(config::EnableAudit(), config::EnableLogSessionTerminationAudit()); }

// "strconv.ParseInt: parsing "<text>": invalid syntax" or "... value out of range".
std::expected<int64_t, std::string> ParseInt64(std::string_view text) {
  int64_t v = 0;
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  std::string quoted;
  json::AppendString(quoted, text);
  if (digits.empty() || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
      end != digits.data() + digits.size()) {
    return std::unexpected("strconv.ParseInt: parsing " + quoted + ": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected("strconv.ParseInt: parsing " + quoted + ": value out of range");
  }
  return v;
}

// A new session's common part (steps shared by the code flow and bearer tokens).
Session BaseSession(const std::string& dn) {
  Session s;
  s.DN = dn;
  auto [timeOut, nowUnix] = getTimeout();
  s.TimeOut = timeOut;
  s.LastUpdateTime = nowUnix;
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
  const std::string password = localsecret::GetLocalSecret(utils::CommaToDotRdn(bindDN)).value;
  if (auto r = (*conn)->Bind(bindDN, password); !r) {
    logger::LogEventError(r.error().Text(), {{"ldapServer", s.LDAPServer}, {"ldapBind", bindDN}});
    (*conn)->Close();
    return r.error();
  }
  s.Conn = *conn;
  s.TrellInstalled = ldap::IsTrellInstalled(s.LDAPServer);
  return std::nullopt;
}

void AddStateCookie(http::Response& response, std::string_view value, bool remove) {
  std::string cookie = std::string(kStateCookieName) + "=" + std::string(value) + "; Path=/; Max-Age=" +
                       (remove ? std::string("0") : std::to_string(config::OpenIdStateCleanFreq.count())) +
                       "; HttpOnly; Secure; SameSite=Lax";
  response.Header().Add("Set-Cookie", cookie);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Redirect(http::Response& response, int status, std::string_view location) {
  response.Header().Set("Location", location);
  response.SetStatus(status);
}

}  // namespace

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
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
    if (!value.is_string()) {
      return std::unexpected("json: cannot unmarshal the user attribute \"" + key + "\": not a string");
    }
    values[key] = value.get<std::string>();
  }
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
  if (value == nullptr) return false;
  if (value->is_string()) return value->get_ref<const std::string&>() == text;
  if (value->is_array()) {
    for (const auto& member : *value) {
      if (member.is_string() && member.get_ref<const std::string&>() == text) return true;
    }
  }
  return false;
}

std::expected<void, std::string> Introspect(const std::string& token, const http::Request&) {
  const std::string clientId = config::ClientID();
  auto reply = ProviderPost(SiblingEndpoint(config::BraskAuthUrl(), "introspect"),
                            "token=" + QueryEscape(token) + "&token_type_hint=access_token",
                            BasicAuthorization(clientId, ClientSecret(clientId)));
  if (!reply || !IsSuccess(*reply)) return std::unexpected("Token Introspection Failed");
  auto parsed = json::Parse(reply->body);
  if (!parsed || !parsed->is_object()) return std::unexpected("Unable to decode the token response");
  bool active = false;
  std::string ignoredText;
  int64_t ignoredNumber = 0;
  if (!json::ReadBool(*parsed, "active", active) || !json::ReadString(*parsed, "client_id", ignoredText) ||
      !json::ReadString(*parsed, "token_type", ignoredText) ||
      !json::ReadInt(*parsed, "exp", ignoredNumber)) {
    return std::unexpected("Unable to decode the token response");
  }
  if (!active) return std::unexpected("Token Expired");
  if (!clientId.empty() && !CheckValinInterface(json::FindKey(*parsed, "aud"), clientId)) {
    return std::unexpected("Token Audeince Mismatch");
  }
  const std::string scope = config::Scope();
  if (!scope.empty() && !CheckValinInterface(json::FindKey(*parsed, "scope"), scope)) {
    return std::unexpected("Token Scope Mismatch");
  }
  return {};
}

// ---- Sessions ------------------------------------------------------------------------------------

std::pair<Session, std::optional<ldapclient::Error>> GetNewSession(const std::string& dn) {
  Session s = BaseSession(dn);
  auto id = getSessionId();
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
  s.TimeOut = TimePoint(std::chrono::seconds(expiryUnix));
  s.LastUpdateTime = 0;
  s.CorrelationID = txn;
  auto err = ConnectAsServiceAccount(s);
  return {std::move(s), std::move(err)};
}

std::expected<Session, LookupError> NewAccessTokenSession(const http::Request& request,
                                                          const std::string& token) {
  auto fail = [&request](std::string text,
                         std::optional<ldapclient::Error> directory) -> std::expected<Session, LookupError> {
    if (CreationAudit()) auditlog::LogSessionCreation("", request.PeerAddress(), false, "", "", 401);
    logger::LogEventError(text);
    return std::unexpected(LookupError{std::move(text), std::move(directory)});
  };
  if (auto ok = Introspect(token, request); !ok) return fail(ok.error(), std::nullopt);
  auto user = GetUserInfoFromBrask(token);
  if (!user) return fail(user.error(), std::nullopt);
  logger::LogEventInfo("user info", {{"dn", user->DN}, {"exp", user->Expiry}});
  auto [session, err] = CreateSessionForAccessToken(token, user->DN, user->Expiry, user->Txn);
  if (err) return fail(err->Text(), err->IsLDAPError() ? err : std::nullopt);
  return session;
}

void InstallAccessTokenSessions() { SetAccessTokenSessionFactory(NewAccessTokenSession); }

// ---- The code flow ---------------------------------------------------------------------------------

void GetAuthCode(http::Request&, http::Response& response) {
  auto state = utils::GenerateRandomString(kStateLength);
  if (!state) {
    logger::LogEventError(state.error());
    response.SetStatus(500);
    response.Body() = json::StringAnswer("Unable to start the login");
    return;
  }
  OpenIdState().Add(*state, UnixSeconds(Now()));
  AddStateCookie(response, Sha256Hex(*state), false);
  Redirect(response, 302,
           config::BraskAuthUrl() + "?redirect_uri=" + QueryEscape(config::BraskRedirectUrl()) +
               "&client_id=" + QueryEscape(config::ClientID()) +
               "&response_type=code&state=" + QueryEscape(*state));
}

namespace {

// The answer to a browser whose Host is not one of the service's own origins.
void HostMismatch(http::Request& request, http::Response& response, const std::vector<std::string>& allowed) {
  response.SetStatus(403);
  response.Body() = json::StringAnswer("Host mismatch");
  logger::LogEventError(
      "", {{"errorMessage", "Host mismatch"}, {"host", std::string(request.Host())}, {"origin", allowed}});
}

void AuthCodeRedirect(http::Request& request, http::Response& response,
                      const std::vector<std::string>& allowed) {
  const std::string console = "https://" + std::string(request.Host());
  if (std::find(allowed.begin(), allowed.end(), console) == allowed.end()) {
    return HostMismatch(request, response, allowed);
  }
  const std::string tree = config::ServerTreeName();
  const std::string peer(request.PeerAddress());
  auto fail = [&](std::string_view text, std::string_view cause, std::string_view logId,
                  std::string_view dn) {
    if (CreationAudit()) auditlog::LogSessionCreation(tree, peer, false, logId, dn, 500);
    logger::LogEventError(cause, {{"errorMessage", std::string(text)}});
    response.SetStatus(500);
    response.Body() = json::StringAnswer(text);
  };

  const std::string code = FirstQueryValue(request, "code");
  const std::string state = FirstQueryValue(request, "state");
  if (code.empty()) return fail("Unable to fetch auth code", "", "", "");

  // The state must come back to the browser that started the flow, and only once.
  auto cookie = FindCookie(request, kStateCookieName);
  AddStateCookie(response, "", true);
  const bool sameBrowser = cookie && ConstantTimeEquals(*cookie, Sha256Hex(state));
  if (!sameBrowser || !OpenIdState().Take(state)) {
    if (CreationAudit()) auditlog::LogSessionCreation(tree, peer, false, "", "", 401);
    logger::LogEventError("OpenID State Mismatch", {{"errorMessage", "OpenID State Mismatch"}});
    return Redirect(response, 301, config::BraskLogoutUrl());
  }

  const std::string clientId = config::ClientID();
  auto reply = ProviderPost(SiblingEndpoint(config::BraskAuthUrl(), "token") +
                                "?grant_type=authorization_code&redirect_uri=" +
                                QueryEscape(config::BraskRedirectUrl()) + "&code=" + QueryEscape(code),
                            "", BasicAuthorization(clientId, ClientSecret(clientId)));
  if (!reply || !IsSuccess(*reply)) return fail("Unable to fetch auth token", "", "", "");
  auto parsed = json::Parse(reply->body);
  std::string accessToken;
  if (!parsed || !parsed->is_object()) {
    return fail("Unable to decode the token response", parsed ? "not a JSON object" : parsed.error().message,
                "", "");
  }
  std::string text;
  int64_t number = 0;
  if (auto r = json::ReadString(*parsed, "access_token", accessToken); !r) {
    return fail("Unable to decode the token response", r.error().message, "", "");
  }
  for (auto key : {"token_type", "refresh_token"}) {
    if (auto r = json::ReadString(*parsed, key, text); !r) {
      return fail("Unable to decode the token response", r.error().message, "", "");
    }
  }
  if (auto r = json::ReadInt(*parsed, "expires_in", number); !r) {
    return fail("Unable to decode the token response", r.error().message, "", "");
  }

  auto user = GetUserInfoFromBrask(accessToken);
  if (!user) return fail("Unable to fetch UserInfo from Brask", user.error(), "", "");

  auto [session, err] = GetNewSession(user->DN);
  if (err) {
    const std::string logId = session.ID.empty() ? "" : auditlog::SessionLogId(session.ID);
    if (CreationAudit()) auditlog::LogSessionCreation(tree, peer, false, logId, session.DN, 500);
    logger::LogEventError(err->Text(), {{"errorMessage", "Unable to create session"}});
    response.SetStatus(500);
    response.Body() = json::StringAnswer("Unable to create session:" + err->Text());
    return;
  }
  SessionCache().Put(session);
  response.Header().Add("Set-Cookie", SessionCookie(session.ID));
  if (CreationAudit()) {
    auditlog::LogSessionCreation(tree, peer, true, auditlog::SessionLogId(session.ID), session.DN, 200);
  }
  Redirect(response, 302, console + "/quoril/");
}

void LogoutRedirect(http::Request& request, http::Response& response,
                    const std::vector<std::string>& allowed) {
  const std::string requested = FirstQueryValue(request, "logoutURL");
  auto id = SessionCookieValue(request);
  if (!id) {
    logger::LogEventError("Cookie error: " + std::string(kNoCookie));
  } else {
    const std::string tree = config::ServerTreeName();
    if (auto session = SessionCache().Get(*id)) {
      SessionCache().Del(*id);
      if (TerminationAudit()) {
        auditlog::LogSessionTermination(tree, request.PeerAddress(), true, auditlog::SessionLogId(*id),
                                        session->DN, 204);
      }
    } else if (TerminationAudit()) {
      auditlog::LogSessionTermination(tree, request.PeerAddress(), false, " ", "", 401);
    }
    response.Header().Add("Set-Cookie", DeletionCookie(Now()));
  }
  Redirect(response, 302, LogoutTarget(requested, allowed));
}

}  // namespace

http::Handler HandleAuthCodeRedirect(AllowedOriginsFn allowedOrigins) {
  return [allowedOrigins = std::move(allowedOrigins)](http::Request& request, http::Response& response) {
    AuthCodeRedirect(request, response, allowedOrigins());
  };
}

http::Handler HandleLogoutRedirect(AllowedOriginsFn allowedOrigins) {
  return [allowedOrigins = std::move(allowedOrigins)](http::Request& request, http::Response& response) {
    LogoutRedirect(request, response, allowedOrigins());
  };
}

std::string LogoutTarget(std::string_view requested, const std::vector<std::string>& allowedOrigins) {
  const std::string configured = config::BraskLogoutUrl();
  if (requested.empty() || requested == configured) return configured;
  const std::string origin = UrlOrigin(requested);
  if (origin.empty()) return configured;
  const std::string provider = UrlOrigin(config::BraskAuthUrl());
  if ((!provider.empty() && origin == provider) ||
      std::find(allowedOrigins.begin(), allowedOrigins.end(), origin) != allowedOrigins.end()) {
    return std::string(requested);
  }
  return configured;
}

}  // namespace quellis::auth
