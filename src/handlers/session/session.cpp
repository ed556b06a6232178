#include "handlers/session/session.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "auditlog/auditlog.hpp"
#include "auth/cookie.hpp"
#include "auth/lookup.hpp"
#include "auth/tree_admin.hpp"
#include "config/client_share.hpp"
#include "config/settings.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "json/writer.hpp"
#include "ldap/connections.hpp"
#include "ldap/request_json.hpp"
#include "localsecret/local_secret_access.hpp"
#include "logger/logger.hpp"
#include "namelookup/lookup.hpp"
#include "ratelog/ratelog.hpp"
#include "schemacache/tree_init.hpp"
#include "text/text.hpp"
#include "utils/dn.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::session {

namespace {

using ldapclient::Error;

// Most entries a name resolution reads.
constexpr int kNameMatches = 64;

// The tree's first-login steps and the session's hold on its tree (by the session's tree key); none
// (and the answer written) when the tree cannot be taken: its syntax OID cache could not be filled
// (400, the tree stays uninitialised), or too many trees of other servers are held (503). The
// session's connection is then closed.
std::optional<schemacache::TreeHold> InitializeTree(http::Response& response, const auth::Session& s) {
  // A session that ends lets go of its tree (registered once, before the first hold).
  static const int released = auth::SessionCache().AddEndListener(schemacache::ReleaseTree);
  (void)released;
  auto done = schemacache::InitializeTree(s.CacheKey(), s.LDAPServer, s.Conn, false, s.ID, s.ClientHost);
  if (done) return std::move(*done);
  s.Conn->Close();
  const logger::Fields fields{{"treeName", s.TreeName}, {"ldapServer", s.LDAPServer}};
  switch (done.error().step) {
    case schemacache::TreeStep::Full:
      logger::LogEventError(done.error().error.Text(), fields);
      frame::AnswerString(response, 503, "Too many directory trees in use; try again later");
      return std::nullopt;
    default:
      break;
  }
  const std::string text = "Unable to initialize schema cache: " + done.error().error.Text();
  logger::LogEventError(text, fields);
  frame::AnswerString(response, 400, text);
  return std::nullopt;
}

// Refusals of new sessions are logged once a minute per reason, with how many there were.
ratelog::CountedRecords& LoginRefusals() {
  static auto* records = new ratelog::CountedRecords(std::chrono::minutes(1));
  return *records;
}

void LogRefusal(const std::string& why, const std::string& host) {
  const size_t count = LoginRefusals().Note(why, std::chrono::steady_clock::now());
  if (count == 0) return;
  logger::LogEventError(why + ": " + std::to_string(count) + " logins refused since the last record",
                        {{"clientAddress", host}});
}

// A login's claim on bounds shared by all clients, given back when the login ends (a session that was
// stored is counted by the session cache from then on).
class Claim {
 public:
  Claim() = default;
  explicit Claim(std::function<void()> giveBack) : giveBack_(std::move(giveBack)) {}
  Claim(Claim&& other) noexcept : giveBack_(std::exchange(other.giveBack_, nullptr)) {}
  Claim& operator=(Claim&&) = delete;
  Claim(const Claim&) = delete;
  ~Claim() {
    if (giveBack_) giveBack_();
  }

 private:
  std::function<void()> giveBack_;
};

// Counts kept by client; their user locks them.
struct ClientCounts {
  size_t all = 0;
  std::map<std::string, size_t, std::less<>> ofClient;

  void Add(const std::string& client) {
    ++all;
    ++ofClient[client];
  }
  void Remove(const std::string& client) {
    --all;
    if (auto it = ofClient.find(client); it != ofClient.end() && --it->second == 0) ofClient.erase(it);
  }
  size_t Of(std::string_view client) const {
    auto it = ofClient.find(client);
    return it == ofClient.end() ? 0 : it->second;
  }
};

// Logins to servers other than the configured one running now. Such a login may wait on a silent
// server until LOGINTIMEOUT; beyond kOtherServerLogins of them (never more than half of
// PRESESSIONWORKERS when that is set; a client: its share), a login is answered 503 as soon as its
// server is known, so that they never hold more than that many of the pre-session threads and logins
// to the configured server find the others free.
constexpr size_t kOtherServerLogins = 8;

size_t OtherServerLoginsAtOnce() {
  const auto workers = text::ParseWholeNumber<uint32_t>(config::PreSessionWorkers());
  if (!workers || *workers == 0) return kOtherServerLogins;
  return std::min<size_t>(kOtherServerLogins, std::max<size_t>(1, *workers / 2));
}

std::optional<Claim> ClaimOtherServerLogin(const std::string& client) {
  static std::mutex mu;
  static ClientCounts running;
  const size_t all = OtherServerLoginsAtOnce();
  std::lock_guard lock(mu);
  if (running.all >= all || running.Of(client) >= config::OneClientsShare(all)) return std::nullopt;
  running.Add(client);
  return Claim([client] {
    std::lock_guard lock(mu);
    running.Remove(client);
  });
}

// The places of sessions: logins under way count with the sessions held, taken under the same lock as
// the check and given back when the login ends (its session, if any, stored by then).
struct SessionPlaces {
  std::mutex mu;
  ClientCounts pending;       // logins under way
  ClientCounts pendingOther;  // of them, to other servers
  // The client of each session on another server made here, for the client's share of those: an
  // entry whose session the cache no longer holds is dropped at the next check.
  std::map<std::string, std::string, std::less<>> otherSessions;

  // The client's sessions on other servers; under the lock.
  size_t OtherSessionsOf(std::string_view client) {
    size_t n = 0;
    for (auto it = otherSessions.begin(); it != otherSessions.end();) {
      if (!auth::SessionCache().Holds(it->first, false)) {
        it = otherSessions.erase(it);
        continue;
      }
      n += it->second == client ? 1 : 0;
      ++it;
    }
    return n;
  }
};
SessionPlaces& Places() {
  static SessionPlaces places;
  return places;
}

// Why a client may not make another session now, if so: each client and the servers other than the
// configured one have a bound on their sessions, and a client may hold only its share of the latter.
std::expected<Claim, std::string> ClaimSession(const std::string& client, const std::string& server) {
  SessionPlaces& p = Places();
  const bool other = !ldap::IsConfiguredServer(server);
  const size_t perClient = config::SessionsPerClientCount();
  const size_t others = config::SessionsOtherServersCount();
  std::optional<std::string> why;
  {
    std::lock_guard lock(p.mu);
    const auto counts = auth::SessionCache().CountSessions(client, ldap::IsConfiguredServer);
    if (perClient > 0 && counts.ofHost + p.pending.Of(client) >= perClient) {
      why = "Too many sessions from this client address";
    } else if (other && others > 0 &&
               (counts.onOtherServers + p.pendingOther.all >= others ||
                p.OtherSessionsOf(client) + p.pendingOther.Of(client) >= config::OneClientsShare(others))) {
      why = "Too many sessions on directory servers other than the configured one";
    } else {
      p.pending.Add(client);
      if (other) p.pendingOther.Add(client);
    }
  }
  if (why) {
    LogRefusal(*why, client);
    return std::unexpected(std::move(*why));
  }
  return Claim([&p, client, other] {
    std::lock_guard lock(p.mu);
    if (other) p.pendingOther.Remove(client);
    p.pending.Remove(client);
  });
}

// Stores the new session; one on another server is its client's from now on.
void StoreSession(const auth::Session& s) {
  SessionPlaces& p = Places();
  std::lock_guard lock(p.mu);
  if (!ldap::IsConfiguredServer(s.LDAPServer)) p.otherSessions[s.ID] = s.ClientHost;
  auth::SessionCache().Put(s);
}

}  // namespace

void ResetLoginRefusalsForTest() { LoginRefusals().Clear(); }

Authentication AuthenticateUser(http::Request& request) {
  Authentication a;
  Credential& c = a.credential;
  if (auto decoded = frame::DecodeBodyAndWipe(
          request, {{"dn", &c.DN}, {"password", &c.Password}, {"ldapserver", &c.LDAPServer}});
      !decoded) {
    logger::LogEventError("Decode error:" + decoded.error().message);
    a.status = 400;
    a.error = ldapclient::PlainError(decoded.error().message);
    return a;
  }
  if (c.DN.empty() || c.Password.empty() || c.LDAPServer.empty()) {
    a.status = 400;
    a.error = ldapclient::NewError(ldapclient::LDAPResultInvalidCredentials, "Invalid credentials");
  }
  return a;
}

bool CheckName(std::string_view text) {
  // A backslash-escaped "," or "=" is part of a value, not a separator: "cn=a\,b,o=org" is a DN.
  size_t equals = 0;
  size_t commas = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '=') {
      ++equals;
    } else if (text[i] == ',') {
      ++commas;
    }
  }
  return equals != commas + 1;
}

std::pair<std::string, std::string> GetCredentialsFromSecretStore(const std::string& serverAddress) {
  auto [host, port] = ldap::SplitServerAddress(serverAddress);
  // An account stored for this very port goes there.
  if (localsecret::LocalSecret user = localsecret::GetLocalSecret("user-" + serverAddress);
      user.status == 0) {
    return {std::move(user.value), localsecret::GetLocalSecret("passwd-" + serverAddress).value};
  }
  // One stored for the host alone goes only to that host's directory port, not to whatever port a
  // client names on the same host.
  if (port != ldap::ConfiguredPortOf(host)) return {};
  return {localsecret::GetLocalSecret("user-" + host).value,
          localsecret::GetLocalSecret("passwd-" + host).value};
}

std::string EscapeFilterValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '*':
        out += "\\2a";
        break;
      case '(':
        out += "\\28";
        break;
      case ')':
        out += "\\29";
        break;
      case '\\':
        out += "\\5c";
        break;
      case '\0':
        out += "\\00";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::expected<std::string, Error> ResolveNameToDN(const std::string& name, const std::string& serverAddress) {
  auto conn = ldapclient::DialTLS("tcp", serverAddress, ldap::TlsConfig());
  if (!conn) return std::unexpected(std::move(conn.error()));
  struct Closer {
    ldapclient::ConnPtr conn;
    ~Closer() { conn->Close(); }
  } closer{*conn};
  auto [accountDN, password] = GetCredentialsFromSecretStore(serverAddress);
  if (accountDN.empty() || password.empty()) {
    logger::LogEventError("Credentials not stored inside localsecretstore");
    return "";
  }
  if (auto r = (*conn)->Bind(accountDN, password); !r) {
    logger::LogEventError(r.error().Text(), {{"ldapServer", serverAddress}, {"ldapBind", accountDN}});
    return "";
  }
  // The server the client named answers: only the last entry is kept, and no more than kNameMatches are
  // read (a name matching more is refused).
  auto request = ldapclient::NewSearchRequest("", ldapclient::ScopeWholeSubtree, ldapclient::DerefAlways,
                                              ldapclient::SearchBound::UpTo(kNameMatches), 0, false,
                                              "(cn=" + EscapeFilterValue(name) + ")", {"entryDN"}, {});
  std::optional<ldapclient::Entry> last;
  auto searched = (*conn)->SearchWithCallback(request, [&](ldapclient::SearchResult&& r) {
    if (!r.Entries.empty()) last = std::move(r.Entries.back());
    return true;
  });
  if (!searched || !last) {
    logger::LogEventError(searched ? "" : searched.error().Text(),
                          {{"searchRequest", logger::RawJson{ldap::SearchRequestJson(request)}}});
    return "";
  }
  // Of several entries with that cn, the last one returned wins.
  const auto& entry = *last;
  if (entry.Attributes.empty() || entry.Attributes[0].Values.empty()) return "";
  return entry.Attributes[0].Values[0];
}

std::pair<auth::Session, std::optional<Error>> GetNewSessionForSimpleLogIn(const std::string& dn,
                                                                           const std::string& password,
                                                                           const std::string& serverAddress) {
  auth::Session s;
  s.DN = dn;
  auto [timeOut, nowUnix] = auth::getTimeout();
  s.TimeOut = timeOut;
  s.LastUpdateTime = nowUnix;
  s.HardTimeOut =
      auth::Now() + std::chrono::seconds(auth::getSessionParsedTimeout(config::SessionHardTimeout()));
  auto id = auth::getSessionId();
  if (!id) return {s, ldapclient::PlainError("unable to make a session id: " + id.error())};
  s.ID = *id;

  auto conn = ldapclient::DialTLS("tcp", serverAddress, ldap::TlsConfig());
  if (!conn) {
    logger::LogEventError(conn.error().Text(), {{"ldapServer", serverAddress}});
    return {s, std::move(conn.error())};
  }
  if (auto r = (*conn)->Bind(dn, password); !r) {
    logger::LogEventError("Login error: " + r.error().Text(), {{"ldapServer", serverAddress}});
    (*conn)->Close();
    return {s, std::move(r.error())};
  }
  s.LDAPServer = serverAddress;
  auto tree = ldap::GetTreeNameUsingConnection(**conn);
  if (!tree) {
    logger::LogEventError("Unable to get treename: " + tree.error().Text());
    (*conn)->Close();
    return {s, std::move(tree.error())};
  }
  s.Conn = *conn;
  s.TreeName = text::AsciiLower(*tree);
  s.TreeKey = ldap::TreeKey(s.TreeName, serverAddress);
  s.SimpleLogIn = true;
  s.TrellInstalled = ldap::IsTrellInstalled(serverAddress);
  return {s, std::nullopt};
}

void createSession(http::Request& request, http::Response& response) {
  Authentication auth = AuthenticateUser(request);
  if (auth.status != 200) {
    const Error& err = *auth.error;
    if (err.IsLDAPError()) return frame::AnswerError(response, err);
    logger::LogEventError(err.Text());
    return frame::AnswerString(response, auth.status, err.Text());
  }
  Credential c = std::move(auth.credential);
  if (c.LDAPServer.find(':') == std::string::npos) c.LDAPServer += config::DefaultPort();
  const std::string client = request.ClientId();
  const bool otherServer = !ldap::IsConfiguredServer(c.LDAPServer);
  std::optional<Claim> otherLogin =
      otherServer ? ClaimOtherServerLogin(client) : std::optional<Claim>(Claim());
  if (!otherLogin) {
    const std::string why = "Too many logins to directory servers other than the configured one in progress";
    LogRefusal(why, client);
    return frame::AnswerString(response, 503, why + "; try again later");
  }
  auto sessionPlace = ClaimSession(client, c.LDAPServer);
  if (!sessionPlace) return frame::AnswerString(response, 503, sessionPlace.error());
  // The lookups of a server that the client named are the client's: they never take the places of
  // other clients' lookups, nor those of the configured server's name.
  std::optional<namelookup::ClientScope> lookups;
  if (otherServer) lookups.emplace(client);
  // Every dial, reply and write of this login ends by one deadline: a server that answers slowly, one
  // message at a time, holds the login's thread no longer than that.
  std::optional<ldapclient::ScopedDeadline> loginDeadline;
  if (auto limit = config::LoginTimeoutSeconds(); limit.count() > 0) {
    loginDeadline.emplace(std::chrono::steady_clock::now() + limit);
  }

  std::string dn = utils::UrlPathDecode(c.DN);
  if (dn.starts_with(config::InitPath)) dn.erase(0, config::InitPath.size());
  dn = utils::RestToTarnRdn(dn);
  if (CheckName(dn)) {
    auto resolved = ResolveNameToDN(dn, c.LDAPServer);
    // An unreachable server is a connection failure, not an unknown name.
    if (!resolved) return frame::AnswerError(response, resolved.error());
    if (resolved->empty()) {
      return frame::AnswerJson(
          response, 400,
          utils::SchemaErrorAnswer(
              {.Code = 49, .Message = "Invalid Credentials", .MatchedDN = "", .NewPassword = ""}));
    }
    dn = std::move(*resolved);
  }

  auto [s, err] = GetNewSessionForSimpleLogIn(dn, c.Password, c.LDAPServer);
  if (err) {
    if (config::SessionCreationAuditOn())
      auditlog::LogSessionCreation(s.TreeName, request.PeerAddress(), false, "", s.DN, 401);
    if (utils::ParseErrorToJson(&*err).Code != 0) return frame::AnswerError(response, *err);
    logger::LogEventError("Session Id error: " + err->Text());
    return frame::AnswerString(response, 500, err->Text());
  }
  s.ClientHost = client;
  auto hold = InitializeTree(response, s);
  if (!hold) return;

  StoreSession(s);
  hold->Keep();  // the session's end lets go of the tree now
  response.Header().Add("Set-Cookie", auth::SessionCookie(s.ID));
  if (config::SessionCreationAuditOn()) {
    auditlog::LogSessionCreation(s.TreeName, request.PeerAddress(), true, auditlog::SessionLogId(s.ID), s.DN,
                                 201);
  }
  response.SetStatus(201);
}

void getSession(frame::Caller& c) {
  const auth::Session& session = c.session;
  auto search = ldapclient::NewSearchRequest(session.DN, ldapclient::ScopeBaseObject, ldapclient::DerefAlways,
                                             ldapclient::SearchBound::BaseRead(), 0, false, "(objectclass=*)",
                                             {"entryDN"}, {});
  auto [result, err] = c.ldap.Search(c.Conn(), search, "getRdn");
  if (err && c.Conn().IsClosing()) {
    // A connection never comes back, so neither does the session: the client must log in again
    // whether or not its server takes new connections now (and asking could wait for a whole dial).
    logger::LogEventError("", {{"errorMessage", "Invalid Session"},
                               {"treeName", session.TreeName},
                               {"ldapServer", session.LDAPServer}});
    auth::SessionCache().Del(session.ID);
    // The session ends here, so its end is audited here, with its user (the client's next request
    // would only find an unknown cookie).
    if (config::SessionTerminationAuditOn()) {
      auditlog::LogSessionTermination(session.TreeName, c.request.PeerAddress(), true,
                                      auditlog::SessionLogId(session.ID), session.DN, 401);
    }
    return frame::AnswerString(c.response, 401, "Invalid Session");
  }
  // Anything else, a directory that did not answer in time included, leaves the session as it is.
  if (err) return frame::AnswerError(c, *err);

  auth::Session answer = session;
  answer.IsAdmin = auth::GetEffectiveACLs(c.ldap, session, {});
  answer.DN = utils::EntryLink(session.TreeName, session.DN);
  frame::AnswerJson(c.response, 200, auth::SessionJson(answer));
}

void deleteSession(http::Request& request, http::Response& response) {
  auto id = auth::SessionCookieValue(request);
  if (!id) {
    logger::LogEventError("Cookie error: " + std::string(auth::kNoCookie));
    return frame::AnswerEmpty(response, 401);
  }
  auth::EndSession(*id, request, response);
  response.SetStatus(204);
}

void Handler(http::Request& request, http::Response& response) {
  static const http::Handler dispatch = frame::Dispatch(
      {
          {"GET", "",
           frame::WithSession({.noSession = frame::NoSession::DirectoryOrEmpty, .treeCheck = false},
                              getSession)},
          {"POST", "", createSession},
          {"DELETE", "", deleteSession},
      },
      405);
  dispatch(request, response);
}

}  // namespace quellis::session
