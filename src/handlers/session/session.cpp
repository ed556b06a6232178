#include "handlers/session/session.hpp"

#include <algorithm>
#include <mutex>

#include "auditlog/auditlog.hpp"
#include "auth/cookie.hpp"
#include "auth/lookup.hpp"
#include "config/settings.hpp"
#include "auth/tree_admin.hpp"
#include "schemacache/poller.hpp"
#include "schemacache/schema_cache.hpp"
#include "schemacache/engine_schema.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "ldap/connections.hpp"
#include "ldap/error_answer.hpp"
#include "ldap/facade.hpp"
#include "ldap/request_json.hpp"
#include "localsecret/local_secret_access.hpp"
#include "logger/logger.hpp"
#include "utils/dn.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::session {

namespace {

using ldapclient::Error;

std::mutex& StepsMu() {
  static std::mutex mu;
  return mu;
}
FirstLoginSteps& Steps() {
  static FirstLoginSteps steps = DefaultFirstLoginSteps();
  return steps;
}
FirstLoginSteps CurrentSteps() {
  std::lock_guard lock(StepsMu());
  return Steps();
}

// Serialises the first-login steps, so that two first logins of one tree do not both perform them.
std::mutex& FirstLoginMu() {
  static std::mutex mu;
  return mu;
}

ldap::LDAPInter& Facade() {
  static ldap::LDAP facade;
  return facade;
}

bool CreationAudit() { return config::SessionCreationAuditOn(); }
bool TerminationAudit() { return config::SessionTerminationAuditOn(); }

void AnswerDirectoryError(http::Response& response, const Error& err, std::string_view server,
                          std::string_view tree) {
  ldap::HandleLdapError(response, utils::ParseErrorToJson(&err), &err, server, tree);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The tree's first-login steps; false (and the answer written) when the syntax OID cache could not be
// filled, in which case the tree stays uninitialised and the session's connection is closed.
bool InitializeTree(http::Response& response, const auth::Session& s) {
  const std::string& tree = s.TreeName;
  if (config::InitializationDone().IsSet(tree)) return true;
  std::lock_guard lock(FirstLoginMu());
  if (config::InitializationDone().IsSet(tree)) return true;
  const FirstLoginSteps steps = CurrentSteps();
  steps.setSchemaConn(tree, s.Conn);
  if (auto err = steps.fillSyntaxOids(*s.Conn, tree, s.LDAPServer)) {
    const std::string text = "Unable to initialize schema cache: " + err->Text();
    logger::LogEventError(text, {{"treeName", tree}, {"ldapServer", s.LDAPServer}});
    s.Conn->Close();
    response.SetStatus(400);
    response.Body() = json::StringAnswer(text);
    return false;
  }
  steps.rebuildAttributeSyntaxes(tree);
  steps.startSchemaTasks(tree, s.LDAPServer, s.Conn);
  config::InitializationDone().Set(tree);
  return true;
}

}  // namespace

FirstLoginSteps DefaultFirstLoginSteps() {
  FirstLoginSteps steps;
  steps.setSchemaConn = [](const std::string& tree, const ldapclient::ConnPtr& conn) {
    schemacache::SetSchemaConn(tree, conn);
  };
  steps.fillSyntaxOids = [](ldapclient::Conn& conn, const std::string& tree, const std::string& server) {
    return ldap::GetAllSyntaxOidsToMap(conn, tree, server);
  };
  // Its result is not used: the schema poller rebuilds the map again later.
  steps.rebuildAttributeSyntaxes = [](const std::string& tree) {
    (void)schemacache::GetComplexAttributeToSkarnSyntaxMap(tree);
  };
  steps.startSchemaTasks = [](const std::string& tree, const std::string& server,
                              const ldapclient::ConnPtr&) {
    schemacache::StartUpdateSchemaCache(tree, server);
    schemacache::StartEngineSchemaFills(tree, schemacache::SchemaConn(tree));
  };
  return steps;
}

void SetFirstLoginStepsForTest(FirstLoginSteps steps) {
  std::lock_guard lock(StepsMu());
  Steps() = steps.fillSyntaxOids ? std::move(steps) : DefaultFirstLoginSteps();
}

Authentication AuthenticateUser(const http::Request& request) {
  Authentication a;
  auto fail = [&a](std::string text) {
    logger::LogEventError("Decode error:" + text);
    a.status = 400;
    a.error = ldapclient::PlainError(std::move(text));
    return a;
  };
  auto body = request.Body();
  if (!body) return fail(body.error().message);
  auto parsed = json::Parse(*body);
  if (!parsed) return fail(parsed.error().message);
  if (!parsed->is_object() && !parsed->is_null())
    return fail("json: cannot unmarshal the login body: not an object");
  if (parsed->is_object()) {
    for (auto [key, out] : {std::pair{"dn", &a.credential.DN}, std::pair{"password", &a.credential.Password},
                            std::pair{"ldapserver", &a.credential.LDAPServer}}) {
      if (auto r = json::ReadString(*parsed, key, *out); !r) return fail(r.error().message);
    }
  }
  if (a.credential.DN.empty() || a.credential.Password.empty() || a.credential.LDAPServer.empty()) {
    a.status = 400;
    a.error = ldapclient::NewError(ldapclient::LDAPResultInvalidCredentials, "Invalid credentials");
  }
  return a;
}

bool CheckName(std::string_view text) {
  return std::count(text.begin(), text.end(), '=') != std::count(text.begin(), text.end(), ',') + 1;
}

std::pair<std::string, std::string> GetCredentialsFromSecretStore(const std::string& serverAddress) {
  const size_t colon = serverAddress.rfind(':');
  const std::string host = colon == std::string::npos ? serverAddress : serverAddress.substr(0, colon);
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

std::string ResolveNameToDN(const std::string& name, const std::string& serverAddress) {
  auto conn = ldapclient::DialTLS("tcp", serverAddress, ldap::TlsConfig());
  if (!conn) return "";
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
  auto request =
      ldapclient::NewSearchRequest("", ldapclient::ScopeWholeSubtree, ldapclient::DerefAlways, 0, 0, false,
                                   "(cn=" + EscapeFilterValue(name) + ")", {"entryDN"}, {});
  auto [result, err] = (*conn)->Search(request);
  if (err || result.Entries.empty()) {
    logger::LogEventError(err ? err->Text() : "",
                          {{"searchRequest", logger::RawJson{ldap::SearchRequestJson(request)}}});
    return "";
  }
  // Of several entries with that cn, the last one returned wins.
  const auto& entry = result.Entries.back();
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
  s.TreeName = Lower(*tree);
  s.SimpleLogIn = true;
  s.TrellInstalled = ldap::IsTrellInstalled(serverAddress);
  return {s, std::nullopt};
}

void createSession(http::Request& request, http::Response& response) {
  Authentication auth = AuthenticateUser(request);
  if (auth.status != 200) {
    if (auth.error && auth.error->IsLDAPError()) return AnswerDirectoryError(response, *auth.error, "", "");
    const std::string text = auth.error ? auth.error->Text() : "";
    logger::LogEventError(text);
    response.SetStatus(auth.status);
    response.Body() = json::StringAnswer(text);
    return;
  }
  Credential c = std::move(auth.credential);
  if (c.LDAPServer.find(':') == std::string::npos) c.LDAPServer += config::DefaultPort();

  std::string dn = utils::UrlPathDecode(c.DN);
  if (dn.starts_with(config::InitPath)) dn.erase(0, config::InitPath.size());
  dn = utils::RestToTarnRdn(dn);
  if (CheckName(dn)) {
    dn = ResolveNameToDN(dn, c.LDAPServer);
    if (dn.empty()) {
      response.SetStatus(400);
      response.Body() = utils::SchemaErrorAnswer(
          {.Code = 49, .Message = "Invalid Credentials", .MatchedDN = "", .NewPassword = ""});
      return;
    }
  }

  auto [s, err] = GetNewSessionForSimpleLogIn(dn, c.Password, c.LDAPServer);
  if (err) {
    if (CreationAudit())
      auditlog::LogSessionCreation(s.TreeName, request.PeerAddress(), false, "", s.DN, 401);
    if (utils::ParseErrorToJson(&*err).Code != 0) return AnswerDirectoryError(response, *err, "", "");
    logger::LogEventError("Session Id error: " + err->Text());
    response.SetStatus(500);
    response.Body() = json::StringAnswer(err->Text());
    return;
  }
  if (!InitializeTree(response, s)) return;

  auth::SessionCache().Put(s);
  response.Header().Add("Set-Cookie", auth::SessionCookie(s.ID));
  if (CreationAudit()) {
    auditlog::LogSessionCreation(s.TreeName, request.PeerAddress(), true, auditlog::SessionLogId(s.ID), s.DN,
                                 201);
  }
  response.SetStatus(201);
}

void getSession(http::Request& request, http::Response& response) {
  auto session = auth::GetSessionFromRequest(response, request);
  if (!session) {
    if (session.error().directory && utils::ParseErrorToJson(*session.error().directory).Code != 0) {
      return AnswerDirectoryError(response, *session.error().directory, "", "");
    }
    logger::LogEventError("Invalid session: " + session.error().message);
    response.SetStatus(401);
    return;
  }
  auto search =
      ldapclient::NewSearchRequest(session->DN, ldapclient::ScopeBaseObject, ldapclient::DerefAlways, 0, 0,
                                   false, "(objectclass=*)", {"entryDN"}, {});
  if (!session->Conn) {
    const Error dead = ldapclient::NewError(ldapclient::ErrorNetwork, "ldap: connection closed");
    return AnswerDirectoryError(response, dead, session->LDAPServer, session->TreeName);
  }
  auto [result, err] = Facade().Search(*session->Conn, search, "getRdn");
  if (err) return AnswerDirectoryError(response, *err, session->LDAPServer, session->TreeName);

  auth::Session answer = *session;
  answer.IsAdmin = auth::GetEffectiveACLs(Facade(), *session, {});
  answer.DN = utils::EntryLink(session->TreeName, session->DN);
  response.SetStatus(200);
  response.Body() = auth::SessionJson(answer) + "\n";
}

void deleteSession(http::Request& request, http::Response& response) {
  auto id = auth::SessionCookieValue(request);
  if (!id) {
    logger::LogEventError("Cookie error: " + std::string(auth::kNoCookie));
    response.SetStatus(401);
    return;
  }
  if (auto s = auth::SessionCache().Get(*id)) {
    auth::SessionCache().Del(*id);
    if (TerminationAudit()) {
      auditlog::LogSessionTermination(s->TreeName, request.PeerAddress(), true, auditlog::SessionLogId(*id),
                                      s->DN, 204);
    }
  } else if (TerminationAudit()) {
    auditlog::LogSessionTermination("", request.PeerAddress(), false, " ", "", 401);
  }
  response.Header().Add("Set-Cookie", auth::DeletionCookie(auth::Now()));
  response.SetStatus(204);
}

void Handler(http::Request& request, http::Response& response) {
  response.Header().Set("Content-Type", config::ContentType);
  const std::string_view method = request.Method();
  if (method == "GET") return getSession(request, response);
  if (method == "POST") return createSession(request, response);
  if (method == "DELETE") return deleteSession(request, response);
  response.SetStatus(405);
}

}  // namespace quellis::session
