/*
 * Keeps the service's settings in one process-wide store: a constant table of rows gives each
 * setting its variable, option, usage text, built-in value and, for some, a range of whole
 * numbers. Values are held as text, indexed by Id, behind a reader-writer lock; Get copies one out
 * and Set replaces one without checking it. Whole turns text into a number at the moment of
 * reading and falls back to the row's built-in. Certificate defaults, the same-site mode and the
 * schema frequency need their own calls after the texts are in place. The per-tree flags live
 * apart, under their own lock.
 */
#include "config/settings.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <mutex>

#include "paths/paths.hpp"
#include "text/text.hpp"

namespace quellis::config {
namespace {

constexpr std::string_view kOriginUsage =
    "values of the origin that can be allowed to access the rest ex:\"https://10.10.10.10:8543,"
    "https://quellis.example.com:8543";

// Registration order. The certificate paths have no built-in default here: they get their fixed
// paths (under QUELLIS_ROOT) only when still empty at their point of start-up.
constexpr Row kRows[] = {
    {"LISTENADDR", "listen", "Listen address as in: \":8080\"", Id::ListenAddress, ":8000", false, true},
    {"LDAPSERVER", "ldapserver", "LDAP Server address ex: \"<host>:389\"", Id::LDAPServer, ""},
    {"LDAPBINDUSER", "ldapuser", "LDAP User ex: \"cn=admin,o=org\"", Id::LDAPBind, ""},
    {"LDAPPASSWORD", "ldappassword", "LDAP password", Id::LDAPPassword, "", true},
    {"BRASKCLIENTPASSWORD", "braskclientpassword", "Brask Cient password", Id::BraskClientPassword, "", true},
    {"PFXPASSWORD", "pfxpassword", "PFX password", Id::PfxPassword, "", true},
    {"CERTFILE", "cert", "Certificate file", Id::CertificateFile, "", false, true},
    {"KEYFILE", "key", "Key file", Id::KeyFile, ""},
    {"BACKENDSERVERCERTFILE", "bcert", "Backend Certificate file", Id::BackendServerCertificateFile, "",
     false, true},
    {"BRASKSERVERCERTFILE", "braskcert", "Brask Certificate file", Id::BraskServerCertificateFile, "", false,
     true},
    {"CORSAllowOrigin", "cors-origin", "Origin for CORS", Id::CorsAllowOrigin, "*"},
    {"BRASKTOKENENDPOINT", "brask-token-endpoint", "Brask Endpoint for fetching attributes",
     Id::BraskTokenEndpoint, "https://localhost/brask/a/trell/auth/oauth2/getattributes"},
    {"BRASKAUTHORIZEURL", "brask-authorize-url", "Brask authorization endpoint", Id::BraskAuthUrl, ""},
    {"BRASKLOGOUTURL", "brask-logout-url", "Brask logout endpoint", Id::BraskLogoutUrl, ""},
    {"BRASKREDIRECTURL", "brask-redirect-url", "Brask redirect url", Id::BraskRedirectUrl, ""},
    {"BRASKCLIENTID", "brask-client-id", "Client ID Requesting Brask Authorization", Id::ClientID, ""},
    {"LOGLEVEL", "loglevel", "Log Level", Id::LogLevel, ""},
    {"CONFIGFILE", "", "Configuration file", Id::kNone, ""},
    {"CHECKORIGIN", "check-origin", "value to allow origin comparison should be true/false value",
     Id::CheckOrigin, "true"},
    {"ORIGIN", "origin", kOriginUsage, Id::Origin, ""},
    {"QUORILMODE", "quorilmode", "switch for operating REST in quoril mode", Id::QuorilMode, ""},
    {"ENABLEAUDIT", "enableaudit", "Enable Auditing", Id::EnableAudit, "true"},
    {"ENABLESERVICESTARTAUDIT", "enableservicestartaudit", "Enable Service Start  Auditing",
     Id::EnableServiceStartAudit, "true"},
    {"ENABLESERVICESTOPAUDIT", "enableservicestopaudit", "Enable Service Stop Auditing",
     Id::EnableServiceStopAudit, "true"},
    {"ENABLELOGSESSIONCREATIONAUDIT", "enablelogsessioncreationaudit",
     "Enable Log Session Creation  Auditing", Id::EnableLogSessionCreationAudit, "true"},
    {"ENABLELOGSESSIONTERMINATIONAUDIT", "enablelogsessionterminationaudit",
     "Enable Log Session Termination Auditing", Id::EnableLogSessionTerminationAudit, "true"},
    {"AUDITLOGMAXSIZE", "auditlogmaxsize", "Audit Log Max Size", Id::AuditLogMaxSize, "50MB", false, true},
    {"QUELLISLOGMAXSIZE", "quellislogmaxsize", "QUELLIS Log Max Size", Id::QUELLISLogMaxSize, "50MB", false,
     true},
    {"SCOPE", "scope", "OAuth Scope in Resource Server Mode", Id::Scope, ""},
    {"BRASKMODE", "braskmode", "Brask Mode", Id::BraskMode, "true"},
    {"SESSIONIDLETIMEOUT", "SessionIdleTimeout", " Session Idle Timeout", Id::SessionIdleTimeout, "900"},
    {"SESSIONHARDTIMEOUT", "SessionHardTimeout", "Session Hard Time Out", Id::SessionHardTimeout, "86400"},
    {"SCHEMACACHEUPDATEFREQ", "SchemaCacheUpdateFreq", "Schema Cache Update Frequency",
     Id::SchemaCacheUpdateFreqStr, "", false, true},
    {"SAMESITECOOKIE", "samesitecookie", "Same Site Cookie mode", Id::SameSiteCookie, ""},
    {"MAXREQUESTSIZE", "maxrequestsize", "Request Body Size Limit", Id::MaxRequestSize, "15MB"},
    {"DEFAULTPORT", "defaultport", "Default port for ldaps communication", Id::DefaultPort, ":636"},
    {"MAXOAUTHSTATES", "maxoauthstates",
     "Most OAuth authorization requests kept waiting for the provider's answer; beyond it the oldest is "
     "dropped",
     Id::MaxOAuthStates, "10000", false, false, WholeRange{1, UINT32_MAX}},
    // The HTTPS server's limits against slow, hostile and numerous clients.
    {"HANDSHAKETIMEOUT", "handshaketimeout", "Seconds a client may take for the TLS handshake",
     Id::HandshakeTimeout, "10", false, true, kWhole32},
    {"HEADERTIMEOUT", "headertimeout", "Seconds a client may take to send a request header",
     Id::HeaderTimeout, "30", false, true, kWhole32},
    {"BODYTIMEOUT", "bodytimeout", "Seconds a request body may pause", Id::BodyTimeout, "60", false, true,
     kWhole32},
    {"IDLETIMEOUT", "idletimeout", "Seconds a connection may stay idle between requests", Id::IdleTimeout,
     "120", false, true, kWhole32},
    {"MAXCONNECTIONS", "maxconnections", "Most open client connections (0: half the descriptor limit)",
     Id::MaxConnections, "0", false, true, kWhole32},
    {"MAXWORKERS", "maxworkers", "Most request handler threads (0: eight times the base count)",
     Id::MaxWorkers, "0", false, true, kWhole32},
    {"PRESESSIONWORKERS", "presessionworkers",
     "Most handler threads serving logins and other requests without a session (0: a quarter of maxworkers)",
     Id::PreSessionWorkers, "0", false, true, kWhole32},
    {"PRESESSIONPERCLIENT", "presessionperclient",
     "Most logins and other requests without a session of one client address served or waiting at once "
     "(0: an eighth of presessionworkers)",
     Id::PreSessionPerClient, "0", false, true, kWhole32},
    {"PRESESSIONBODYLIMIT", "presessionbodylimit",
     "Largest request body in bytes of a request without a session", Id::PreSessionBodyLimit, "65536", false,
     true, kWhole32},
    {"PRESESSIONBODYTOTAL", "presessionbodytotal",
     "Bytes of request bodies without a session that the service holds at once", Id::PreSessionBodyTotal,
     "8388608", false, true, kWhole32},
    {"SESSIONTASKS", "sessiontasks",
     "Most requests of one session served or receiving their body at once (0: no limit)", Id::SessionTasks,
     "32", false, true, kWhole32},
    {"SESSIONTASKSPERCLIENT", "sessiontasksperclient",
     "Most requests with a session of one client address served or receiving their body at once (0: no "
     "limit)",
     Id::SessionTasksPerClient, "128", false, true, kWhole32},
    {"SESSIONBODYTOTAL", "sessionbodytotal",
     "Bytes of request bodies that one session, and the sessions of one client address, hold at once (0: no "
     "limit)",
     Id::SessionBodyTotal, "67108864", false, true, kWhole64},
    {"H2MAXHEADERLISTSIZE", "h2maxheaderlistsize", "Largest HTTP/2 request header list in bytes",
     Id::H2MaxHeaderListSize, "65536", false, true, kWhole32},
    {"H2MAXRESETS", "h2maxresets", "HTTP/2 stream resets a client may cause at once", Id::H2MaxResets, "200",
     false, true, kWhole32},
    {"H2RESETRATE", "h2resetrate", "HTTP/2 stream resets a client may cause per second", Id::H2ResetRate,
     "20", false, true, kWhole32},
    {"EDITLOCKTIMEOUT", "editlocktimeout",
     "Seconds after which an entitlement policy editor's lock counts as abandoned", Id::EditLockTimeout,
     "3600", false, false, WholeRange{1, INT64_MAX}},
    // A directory that stops answering holds a request this long at most (new connections take it).
    {"LDAPREQUESTTIMEOUT", "ldaprequesttimeout",
     "Seconds a directory request waits for its next reply message (0: no limit)", Id::LDAPRequestTimeout,
     "60", false, false, kWhole32},
    // What a directory server, possibly one a client named at login, may cost.
    {"LOGINTIMEOUT", "logintimeout", "Seconds a whole login may take (0: no limit)", Id::LoginTimeout, "60",
     false, false, kWhole32},
    {"LDAPMAXMESSAGE", "ldapmaxmessage", "Largest directory reply message in bytes", Id::LDAPMaxMessage,
     "67108864", false, false, kWhole64},
    {"LDAPDECODEBUDGET", "ldapdecodebudget", "Decoded bytes of directory replies the service holds at once",
     Id::LDAPDecodeBudget, "536870912", false, false, kWhole64},
    {"LDAPSEARCHENTRIES", "ldapsearchentries", "Most entries a collected directory search keeps",
     Id::LDAPSearchEntries, "50000", false, false, kWhole32},
    {"LDAPSEARCHBYTES", "ldapsearchbytes", "Most bytes of entries a collected directory search keeps",
     Id::LDAPSearchBytes, "33554432", false, false, kWhole64},
    {"LDAPSEARCHTIMEOUT", "ldapsearchtimeout", "Seconds one directory search may take (0: no limit)",
     Id::LDAPSearchTimeout, "300", false, false, kWhole32},
    {"ENGINEFETCHLIMIT", "enginefetchlimit", "Most bytes of one chunked engine result (0: no limit)",
     Id::EngineFetchLimit, "134217728", false, false, kWhole64},
    {"ENGINEFETCHTOTAL", "enginefetchtotal", "Bytes of chunked engine results the service holds at once",
     Id::EngineFetchTotal, "268435456", false, false, kWhole64},
    {"ENGINEFETCHTIMEOUT", "enginefetchtimeout", "Seconds the fetch of one chunked engine result may take",
     Id::EngineFetchTimeout, "300", false, false, kWhole32},
    {"ANSWERLIMIT", "answerlimit",
     "Most bytes of one answer and of what the engine replies it reads turn into (0: no limit)",
     Id::AnswerLimit, "268435456", false, false, kWhole64},
    {"ENGINESEARCHLIMIT", "enginesearchlimit",
     "Most entries of a search whose every entry costs an engine request (0: no limit)",
     Id::EngineSearchLimit, "1000", false, false, kWhole32},
    {"ENGINEPOLLTIMEOUT", "enginepolltimeout",
     "Seconds the driver state polling of one request may take (0: no limit)", Id::EnginePollTimeout, "300",
     false, false, kWhole32},
    {"SESSIONSPERCLIENT", "sessionsperclient", "Most login sessions of one client address (0: no limit)",
     Id::SessionsPerClient, "256", false, false, kWhole32},
    {"SESSIONSOTHERSERVERS", "sessionsotherservers",
     "Most login sessions on directory servers other than the configured one (0: no limit)",
     Id::SessionsOtherServers, "128", false, false, kWhole32},
    // Trees first met through a server that the client named hold caches and a poller each.
    {"MAXCLIENTTREES", "maxclienttrees",
     "Most trees of directory servers other than the configured one whose schema caches are held at once",
     Id::MaxClientTrees, "16", false, false, kWhole32},
};

// Size of the value array. Get and Set index with the Id unchecked, so an enumerator that names a
// setting has to stay below Id::kCount.
constexpr size_t kCount = static_cast<size_t>(Id::kCount);

// State shared by all threads; whoever touches a field holds `mu`, shared for reading and
// exclusive for writing. The mutex is not recursive, so code that holds it must not call Get, Set
// or a getter built on them.
struct Store {
  std::shared_mutex mu;
  std::array<std::string, kCount> values;
  SameSiteMode sameSite = SameSiteMode::None;
  // Independent of the text in SchemaCacheUpdateFreqStr: storing a new text leaves this number
  // alone until SetSchemaCacheUpdateFreq is called.
  int64_t schemaFreq = DefaultSchemaCacheUpdateFreq;
  std::string serverTreeName;

  // Needs no lock, since TheStore constructs the object as a function-local static and other
  // threads wait until that is done.
  Store() { Reset(); }
  // Takes no lock itself; once the store is in use, the caller must hold `mu` exclusively.
  void Reset() {
    for (const Row& r : kRows) {
      // The CONFIGFILE row has Id::kNone and therefore no slot, so it must be skipped before the
      // Id is used as an index. Rows with an empty built-in, such as the certificate paths, go
      // back to "".
      if (r.id != Id::kNone) values[static_cast<size_t>(r.id)] = std::string(r.builtIn);
    }
    sameSite = SameSiteMode::None;
    schemaFreq = DefaultSchemaCacheUpdateFreq;
    serverTreeName.clear();
  }
};

// Built on first use, which makes it usable from other files' static initialisers whatever their
// order. The reference comes without a lock; callers take `mu` themselves.
Store& TheStore() {
  static Store store;
  return store;
}

// Tests and writes under one exclusive lock, so a value that another thread sets in between cannot
// be overwritten by the default. A setting that was explicitly given as "" counts as empty too and
// gets the default.
void FillWhenEmpty(Id id, std::string value) {
  Store& s = TheStore();
  std::unique_lock lock(s.mu);
  // A reference into the shared array, valid to use only while the lock is held.
  auto& v = s.values[static_cast<size_t>(id)];
  if (v.empty()) v = std::move(value);
}

}  // namespace

// The table is constant and lives as long as the program, so pointers and references to its rows,
// as FindOption and RowOf return them, never dangle. Its order is the order in which callers walk
// the settings.
std::span<const Row> Rows() { return kRows; }

// Exact, case-sensitive match: "SessionIdleTimeout" is found, "sessionidletimeout" is not. Gives
// nullptr for an unknown name, which the caller has to check.
const Row* FindOption(std::string_view option) {
  // CONFIGFILE has "" as its option because it can only come from the environment; without this
  // test an empty name would match that row.
  if (option.empty()) return nullptr;
  for (const Row& r : kRows) {
    if (r.option == option) return &r;
  }
  return nullptr;
}

// Linear search, first match wins, so an Id should appear in one row only. Id::kNone would find
// the CONFIGFILE row.
const Row& RowOf(Id id) {
  for (const Row& r : kRows) {
    if (r.id == id) return r;
  }
  return kRows[0];  // unreachable for a valid id
}

// Gives the reason why a text is not acceptable for the row, or nullopt when it is. For
// MAXOAUTHSTATES, whose range starts at 1, "0" gives "a whole number from 1 to 4294967295 is
// expected", while "1" passes.
std::optional<std::string> WholeRefusal(const Row& row, std::string_view text) {
  // An upper bound of 0 marks a row without a range, and any text is accepted for it, even one
  // that is no number.
  if (row.whole.most == 0) return std::nullopt;
  auto n = text::ParseWholeNumber<uint64_t>(text);
  // Both bounds are inclusive. A text that does not parse is refused in the same way as one out of
  // range.
  if (n && *n >= row.whole.least && *n <= row.whole.most) return std::nullopt;
  return "a whole number from " + std::to_string(row.whole.least) + " to " + std::to_string(row.whole.most) +
         " is expected";
}

// Numeric reading of a setting that never fails: a text outside the row's range is replaced by the
// built-in value. With MAXOAUTHSTATES at "0" or "abc" the result is 10000. Only meaningful for
// rows that carry a range, because for others the stored text is ignored and the built-in is
// parsed instead.
uint64_t Whole(Id id) {
  const Row& row = RowOf(id);
  // One copy serves both the check and the conversion, so a concurrent Set cannot slip an
  // unchecked value in between.
  const std::string text = Get(id);
  const bool inRange = row.whole.most != 0 && !WholeRefusal(row, text);
  // The view points into `text`, which outlives the call. A built-in that is not a number ends as
  // 0.
  return text::ParseWholeNumber<uint64_t>(inRange ? std::string_view(text) : row.builtIn).value_or(0);
}

// Returns a copy, because a reference would be read after the lock is gone, while Set may be
// replacing the string.
std::string Get(Id id) {
  Store& s = TheStore();
  std::shared_lock lock(s.mu);
  return s.values[static_cast<size_t>(id)];
}

// Stores the text as it is; no range check happens here. A caller that wants to reject a bad value
// asks WholeRefusal first, otherwise Whole silently uses the built-in later.
void Set(Id id, std::string value) {
  Store& s = TheStore();
  std::unique_lock lock(s.mu);
  s.values[static_cast<size_t>(id)] = std::move(value);
}

// Puts back the texts, the same-site mode, the schema frequency and the tree name, then forgets
// which trees were flagged. The certificate paths are empty afterwards until the Apply functions
// run again.
void ResetToBuiltInDefaults() {
  Store& s = TheStore();
  {
    // The inner scope releases the store before the flags are cleared, so the two locks are never
    // held together and no lock order has to be kept.
    std::unique_lock lock(s.mu);
    s.Reset();
  }
  InitializationDone().Clear();
}

// Each getter takes the lock for itself and returns the text of that moment. Two calls in a row
// may therefore see the state before and after a change; settings that must match need one common
// lock.
std::string ListenAddress() { return Get(Id::ListenAddress); }
std::string LDAPServer() { return Get(Id::LDAPServer); }
std::string LDAPBind() { return Get(Id::LDAPBind); }
// Empty until a path is set or ApplyCertificateFileDefault has run; the same holds for the two
// other certificate paths and their own Apply functions.
std::string CertificateFile() { return Get(Id::CertificateFile); }
std::string BackendServerCertificateFile() { return Get(Id::BackendServerCertificateFile); }
std::string BraskServerCertificateFile() { return Get(Id::BraskServerCertificateFile); }
std::string BraskTokenEndpoint() { return Get(Id::BraskTokenEndpoint); }
std::string BraskAuthUrl() { return Get(Id::BraskAuthUrl); }
std::string BraskLogoutUrl() { return Get(Id::BraskLogoutUrl); }
std::string BraskRedirectUrl() { return Get(Id::BraskRedirectUrl); }
std::string ClientID() { return Get(Id::ClientID); }
std::string LogLevel() { return Get(Id::LogLevel); }
std::string CheckOrigin() { return Get(Id::CheckOrigin); }
std::string Origin() { return Get(Id::Origin); }
std::string QuorilMode() { return Get(Id::QuorilMode); }
std::string EnableAudit() { return Get(Id::EnableAudit); }
std::string EnableServiceStartAudit() { return Get(Id::EnableServiceStartAudit); }
std::string EnableServiceStopAudit() { return Get(Id::EnableServiceStopAudit); }
std::string EnableLogSessionCreationAudit() { return Get(Id::EnableLogSessionCreationAudit); }
std::string EnableLogSessionTerminationAudit() { return Get(Id::EnableLogSessionTerminationAudit); }
std::string AuditLogMaxSize() { return Get(Id::AuditLogMaxSize); }
std::string QUELLISLogMaxSize() { return Get(Id::QUELLISLogMaxSize); }
std::string Scope() { return Get(Id::Scope); }
std::string BraskMode() { return Get(Id::BraskMode); }
std::string SessionIdleTimeout() { return Get(Id::SessionIdleTimeout); }
std::string SessionHardTimeout() { return Get(Id::SessionHardTimeout); }
// The configured text only; the number in effect comes from SchemaCacheUpdateFreq.
std::string SchemaCacheUpdateFreqStr() { return Get(Id::SchemaCacheUpdateFreqStr); }
std::string SameSiteCookie() { return Get(Id::SameSiteCookie); }
std::string MaxRequestSize() { return Get(Id::MaxRequestSize); }
std::string DefaultPort() { return Get(Id::DefaultPort); }
std::string MaxOAuthStates() { return Get(Id::MaxOAuthStates); }

// Cannot be 0: the row's range starts at 1 and a text outside it yields 10000.
std::size_t MaxOAuthStatesCount() { return Whole(Id::MaxOAuthStates); }
std::size_t MaxClientTreesCount() { return Whole(Id::MaxClientTrees); }
// This getter and the text getters after it hand out the stored string without the range check, so
// an unusable text arrives unchanged. Falling back to the built-in happens only through Whole.
std::string HandshakeTimeout() { return Get(Id::HandshakeTimeout); }
std::string HeaderTimeout() { return Get(Id::HeaderTimeout); }
std::string BodyTimeout() { return Get(Id::BodyTimeout); }
std::string IdleTimeout() { return Get(Id::IdleTimeout); }
std::string MaxConnections() { return Get(Id::MaxConnections); }
std::string MaxWorkers() { return Get(Id::MaxWorkers); }
std::string PreSessionWorkers() { return Get(Id::PreSessionWorkers); }
std::string PreSessionPerClient() { return Get(Id::PreSessionPerClient); }
std::string PreSessionBodyLimit() { return Get(Id::PreSessionBodyLimit); }
std::string PreSessionBodyTotal() { return Get(Id::PreSessionBodyTotal); }
std::string H2MaxHeaderListSize() { return Get(Id::H2MaxHeaderListSize); }
std::string H2MaxResets() { return Get(Id::H2MaxResets); }
std::string H2ResetRate() { return Get(Id::H2ResetRate); }
std::string EditLockTimeout() { return Get(Id::EditLockTimeout); }
std::string LDAPRequestTimeout() { return Get(Id::LDAPRequestTimeout); }

// Zero passes through as zero seconds, which the option's usage text defines as no limit; callers
// must treat it so and not as a deadline already reached.
std::chrono::seconds LDAPRequestTimeoutSeconds() {
  return std::chrono::seconds(Whole(Id::LDAPRequestTimeout));
}
std::chrono::seconds LoginTimeoutSeconds() { return std::chrono::seconds(Whole(Id::LoginTimeout)); }
uint64_t LDAPMaxMessageBytes() { return Whole(Id::LDAPMaxMessage); }
uint64_t LDAPDecodeBudgetBytes() { return Whole(Id::LDAPDecodeBudget); }
// A zero is raised to 1 here and in LDAPSearchBytesCount, since these two options, unlike their
// neighbours, give 0 no meaning of "no limit".
uint64_t LDAPSearchEntriesCount() { return std::max<uint64_t>(Whole(Id::LDAPSearchEntries), 1); }
uint64_t LDAPSearchBytesCount() { return std::max<uint64_t>(Whole(Id::LDAPSearchBytes), 1); }
std::chrono::seconds LDAPSearchTimeoutSeconds() { return std::chrono::seconds(Whole(Id::LDAPSearchTimeout)); }
uint64_t EngineFetchLimitBytes() { return Whole(Id::EngineFetchLimit); }
uint64_t EngineFetchTotalBytes() { return Whole(Id::EngineFetchTotal); }
std::chrono::seconds EngineFetchTimeoutSeconds() {
  return std::chrono::seconds(Whole(Id::EngineFetchTimeout));
}
std::size_t SessionsPerClientCount() { return Whole(Id::SessionsPerClient); }
std::size_t SessionsOtherServersCount() { return Whole(Id::SessionsOtherServers); }
uint64_t AnswerLimitBytes() { return Whole(Id::AnswerLimit); }
uint64_t EngineSearchLimitEntries() { return Whole(Id::EngineSearchLimit); }
std::chrono::seconds EnginePollTimeoutSeconds() { return std::chrono::seconds(Whole(Id::EnginePollTimeout)); }

// The default path is worked out on each call, even if the setting already has a value, and is
// then dropped by FillWhenEmpty. Calling this again does no harm; a later Set still replaces the
// default.
void ApplyCertificateFileDefault() { FillWhenEmpty(Id::CertificateFile, paths::DefaultCertFile()); }
void ApplyBackendServerCertificateFileDefault() {
  FillWhenEmpty(Id::BackendServerCertificateFile, paths::TrustedCertDir());
}
void ApplyBraskServerCertificateFileDefault() {
  FillWhenEmpty(Id::BraskServerCertificateFile, paths::BraskTrustFile());
}

// Strict comparison: "True", "1" and " true" all count as off.
bool IsExactlyTrue(std::string_view value) { return value == "true"; }
bool CheckOriginOn() { return IsExactlyTrue(CheckOrigin()); }
bool AuditOn() { return IsExactlyTrue(EnableAudit()); }
// EnableAudit is the master switch for this and the three specific audits below: with it at
// "false" they are off whatever their own settings say.
bool ServiceStartAuditOn() { return AuditOn() && IsExactlyTrue(EnableServiceStartAudit()); }
bool ServiceStopAuditOn() { return AuditOn() && IsExactlyTrue(EnableServiceStopAudit()); }
bool SessionCreationAuditOn() { return AuditOn() && IsExactlyTrue(EnableLogSessionCreationAudit()); }
bool SessionTerminationAuditOn() { return AuditOn() && IsExactlyTrue(EnableLogSessionTerminationAudit()); }
// Ignores case, unlike the switches that go through IsExactlyTrue: "TRUE" turns this on.
bool QuorilModeOn() { return text::EqualFoldAscii(QuorilMode(), "true"); }
// Not the opposite of QuorilModeOn. Only an empty mode or "false" in any case allows the tokens;
// with a mode such as "other" both functions return false.
bool BearerTokensAllowed() {
  const std::string mode = QuorilMode();
  return mode.empty() || text::EqualFoldAscii(mode, "false");
}
// Case matters here, whereas SetSameSiteCookie reads the same setting without regard to case.
bool BraskRedirectOn() { return IsExactlyTrue(BraskMode()); }

// Gives a size in megabytes, not bytes: "50MB" is 50, "2 gb" is 2048 and "1TB" is 1048576. An
// absent or unknown unit, as in "15" or "50KB", gives -1, while a known unit with an unusable
// number, as in "MB" or "xMB", gives 0. A negative number keeps its sign, so "-1MB" also gives -1.
int64_t GetFileSize(std::string_view sizeText) {
  std::string s;
  s.reserve(sizeText.size());
  for (char c : sizeText) {
    // Drops blanks wherever they stand, so "15 MB" equals "15MB". Tabs stay and make the number
    // unusable.
    if (c != ' ') s.push_back(c);
  }
  // A unit takes two characters; on a shorter text the subtraction below would wrap around and
  // substr would throw.
  if (s.size() < 2) return -1;
  std::string unit = s.substr(s.size() - 2);
  for (char& c : unit) {
    // Upper-cases ASCII letters without consulting the locale; 32 is the distance between the two
    // cases.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  int64_t factor = 0;
  if (unit == "MB") {
    factor = 1;
  } else if (unit == "GB") {
    factor = 1024;
  } else if (unit == "TB") {
    factor = 1048576;
  } else if (unit == "PB") {
    factor = 1073741824;
  } else {
    return -1;
  }
  std::string_view digits(s.data(), s.size() - 2);
  // std::from_chars accepts a minus sign but no plus sign.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);  // "+15MB" is 15 as well
  int64_t count = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // The whole text must be consumed: for "1.5GB" the parser stops at the dot with 1, and the size
  // becomes 0 instead of 1024.
  if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size()) count = 0;
  int64_t out = 0;
  // Saturates instead of overflowing: "9000000000PB" would exceed 64 bits and gives the largest
  // int64_t. The factor is positive, so the sign of the count alone tells which end was passed.
  if (__builtin_mul_overflow(count, factor, &out)) {
    return count < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

// Derives the cookie mode from two settings and stores it, so it has to run again after either of
// them changes. BraskMode picks the base, Lax for "true" and Strict for "false", and
// SameSiteCookie may override it. With the built-in values, "true" and "", the result is Lax.
void SetSameSiteCookie() {
  SameSiteMode mode = SameSiteMode::None;
  const std::string brask = BraskMode();
  if (text::EqualFoldAscii(brask, "true")) {
    mode = SameSiteMode::Lax;
  } else if (text::EqualFoldAscii(brask, "false")) {
    mode = SameSiteMode::Strict;
  }
  // Only "strict" and "lax" override. Anything else, including "none", keeps the base, so None
  // results only when BraskMode is neither "true" nor "false".
  const std::string cookie = SameSiteCookie();
  if (text::EqualFoldAscii(cookie, "strict")) {
    mode = SameSiteMode::Strict;
  } else if (text::EqualFoldAscii(cookie, "lax")) {
    mode = SameSiteMode::Lax;
  }
  Store& s = TheStore();
  // Locked only now, after both settings were read: their getters take the same mutex, and calling
  // them under this lock would deadlock.
  std::unique_lock lock(s.mu);
  s.sameSite = mode;
}

// Reports what the last SetSameSiteCookie stored, and None before the first call or after a reset.
SameSiteMode SameSiteCookieMode() {
  Store& s = TheStore();
  std::shared_lock lock(s.mu);
  return s.sameSite;
}

int64_t SchemaCacheUpdateFreq() {
  Store& s = TheStore();
  std::shared_lock lock(s.mu);
  return s.schemaFreq;
}

// Takes the number as given, with no check for zero or negative values and no update of the text
// setting.
void SetSchemaCacheUpdateFreq(int64_t seconds) {
  Store& s = TheStore();
  std::unique_lock lock(s.mu);
  s.schemaFreq = seconds;
}

// Empty until SetServerTreeName is called, and again after a reset.
std::string ServerTreeName() {
  Store& s = TheStore();
  std::shared_lock lock(s.mu);
  return s.serverTreeName;
}

void SetServerTreeName(std::string treeName) {
  Store& s = TheStore();
  std::unique_lock lock(s.mu);
  s.serverTreeName = std::move(treeName);
}

// A tree that was never flagged counts as not set, and asking does not create an entry. The shared
// lock lets several threads ask at once.
bool TreeFlags::IsSet(std::string_view tree) const {
  std::shared_lock lock(mu_);
  auto it = flags_.find(std::string(tree));
  return it != flags_.end() && it->second;
}

// Setting a flag twice is harmless.
void TreeFlags::Set(const std::string& tree) {
  std::unique_lock lock(mu_);
  flags_[tree] = true;
}

// Removes the entry rather than storing false, so names of trees no longer flagged do not pile up.
// An unknown tree is ignored.
void TreeFlags::Unset(std::string_view tree) {
  std::unique_lock lock(mu_);
  flags_.erase(std::string(tree));
}

void TreeFlags::Clear() {
  std::unique_lock lock(mu_);
  flags_.clear();
}

// One set of flags for the process, created on first use. TreeFlags locks internally, so callers
// need no lock, but an IsSet followed by a Set is two steps and two threads can both see "not
// set".
TreeFlags& InitializationDone() {
  static TreeFlags flags;
  return flags;
}

// These locations have no row in the table, so neither the environment nor an option changes them
// here; they come straight from the paths module on each call.
std::string LogFile() { return paths::AppLogFile(); }
std::string LoggerFileName() { return paths::MessageLogFile(); }
std::string AuditLogFile() { return paths::AuditLogFile(); }
std::string QuorilDir() { return paths::ConsoleDir(); }

}  // namespace quellis::config
