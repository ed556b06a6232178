#pragma once
// The service's run-time settings: one fixed table of named string settings (environment variable,
// command-line option, usage text, built-in default), the fixed values that the rest of the service
// reads, and the values derived once at start-up. Every setting is read at each use through the
// accessors below; they take the settings' shared lock, so a reader sees either the old or the new
// value of a setting whole while a configuration re-read replaces it.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quellis::config {

// One per settings variable, in table order.
enum class Id : uint8_t {
  ListenAddress,
  LDAPServer,
  LDAPBind,
  LDAPPassword,
  BraskClientPassword,
  PfxPassword,
  CertificateFile,
  KeyFile,
  BackendServerCertificateFile,
  BraskServerCertificateFile,
  CorsAllowOrigin,
  BraskTokenEndpoint,
  BraskAuthUrl,
  BraskLogoutUrl,
  BraskRedirectUrl,
  ClientID,
  LogLevel,
  CheckOrigin,
  Origin,
  QuorilMode,
  EnableAudit,
  EnableServiceStartAudit,
  EnableServiceStopAudit,
  EnableLogSessionCreationAudit,
  EnableLogSessionTerminationAudit,
  AuditLogMaxSize,
  QUELLISLogMaxSize,
  Scope,
  BraskMode,
  SessionIdleTimeout,
  SessionHardTimeout,
  SchemaCacheUpdateFreqStr,
  SameSiteCookie,
  MaxRequestSize,
  DefaultPort,
  MaxOAuthStates,
  HandshakeTimeout,
  HeaderTimeout,
  BodyTimeout,
  IdleTimeout,
  MaxConnections,
  MaxWorkers,
  PreSessionWorkers,
  PreSessionPerClient,
  PreSessionBodyLimit,
  PreSessionBodyTotal,
  SessionTasks,
  SessionTasksPerClient,
  SessionBodyTotal,
  H2MaxHeaderListSize,
  H2MaxResets,
  H2ResetRate,
  EditLockTimeout,
  LDAPRequestTimeout,
  LoginTimeout,
  LDAPMaxMessage,
  LDAPDecodeBudget,
  LDAPSearchEntries,
  LDAPSearchBytes,
  LDAPSearchTimeout,
  EngineFetchLimit,
  EngineFetchTotal,
  EngineFetchTimeout,
  AnswerLimit,
  EngineSearchLimit,
  EnginePollTimeout,
  SessionsPerClient,
  SessionsOtherServers,
  MaxClientTrees,
  kCount,
  // The CONFIGFILE row has no settings variable: its value only names the configuration file.
  kNone = 0xFF,
};

// The values a whole-number setting takes: a decimal numeral (digits, a "+" in front at most) from
// `least` to `most`. `most` 0: the setting is not a whole number.
struct WholeRange {
  uint64_t least = 0;
  uint64_t most = 0;
};
inline constexpr WholeRange kWhole32{0, UINT32_MAX};
inline constexpr WholeRange kWhole64{0, UINT64_MAX};

// One row of the settings table.
struct Row {
  std::string_view env;      // environment variable
  std::string_view option;   // command-line option and configuration-file key; empty: environment only
  std::string_view message;  // usage text
  Id id;                     // variable (kNone for CONFIGFILE)
  std::string_view builtIn;  // built-in default
  bool secret = false;       // a password: its value is never written anywhere
  bool readOnce = false;     // read once at start-up: a configuration re-read leaves it alone
  WholeRange whole{};        // a whole-number setting: what the loader accepts for it
};

// All rows, in registration order (the order the environment is read in).
std::span<const Row> Rows();
// The row of a command-line option, or nullptr.
const Row* FindOption(std::string_view option);
// The row of a variable.
const Row& RowOf(Id id);

// Why `text` is no value for the row: for a whole-number row whose text is not a decimal numeral in its
// range, the range expected ("a whole number from 0 to 4294967295 is expected"); nullopt otherwise. The
// configuration loader refuses such a value wherever it comes from (environment, command line, file).
std::optional<std::string> WholeRefusal(const Row& row, std::string_view text);
// The value of a whole-number setting (a row with a WholeRange). The loader let only values in range
// through; a value set around it (a test's Set) that is none gives the built-in value.
uint64_t Whole(Id id);

// Current value of a setting.
std::string Get(Id id);
// Replaces a setting's value (start-up's own changes, such as the lower-cased LDAPBind).
void Set(Id id, std::string value);
// Puts every setting back to its built-in default and clears the derived values (start of a test).
void ResetToBuiltInDefaults();

// Accessors, one per setting that the service reads.
std::string ListenAddress();
std::string LDAPServer();
std::string LDAPBind();
std::string CertificateFile();
std::string BackendServerCertificateFile();
std::string BraskServerCertificateFile();
std::string BraskTokenEndpoint();
std::string BraskAuthUrl();
std::string BraskLogoutUrl();
std::string BraskRedirectUrl();
std::string ClientID();
std::string LogLevel();
std::string CheckOrigin();
std::string Origin();
std::string QuorilMode();
std::string EnableAudit();
std::string EnableServiceStartAudit();
std::string EnableServiceStopAudit();
std::string EnableLogSessionCreationAudit();
std::string EnableLogSessionTerminationAudit();
std::string AuditLogMaxSize();
std::string QUELLISLogMaxSize();
std::string Scope();
std::string BraskMode();
std::string SessionIdleTimeout();
std::string SessionHardTimeout();
std::string SchemaCacheUpdateFreqStr();
std::string SameSiteCookie();
std::string MaxRequestSize();
std::string DefaultPort();
std::string MaxOAuthStates();
// MaxOAuthStates as a count (at least 1).
std::size_t MaxOAuthStatesCount();
// Most trees of directory servers other than the configured one whose schema caches are held at once
// (MAXCLIENTTREES; 0 holds none).
std::size_t MaxClientTreesCount();
// The HTTPS server's limits (read once at start-up; see ServerLimits in main).
std::string HandshakeTimeout();
std::string HeaderTimeout();
std::string BodyTimeout();
std::string IdleTimeout();
std::string MaxConnections();
std::string MaxWorkers();
std::string PreSessionWorkers();
std::string PreSessionPerClient();
std::string PreSessionBodyLimit();
std::string PreSessionBodyTotal();
std::string H2MaxHeaderListSize();
std::string H2MaxResets();
std::string H2ResetRate();
// Seconds after which an entitlement editor's lock counts as abandoned.
std::string EditLockTimeout();
// Seconds a directory request waits for its next reply message.
std::string LDAPRequestTimeout();
// LDAPRequestTimeout as a duration; 0: no limit.
std::chrono::seconds LDAPRequestTimeoutSeconds();
// Bounds on what a directory server sends. Seconds a whole login may take (0: no limit).
std::chrono::seconds LoginTimeoutSeconds();
// Largest reply message in bytes taken from a directory server.
uint64_t LDAPMaxMessageBytes();
// Decoded bytes of directory replies the whole service holds at once.
uint64_t LDAPDecodeBudgetBytes();
// Most entries and bytes of entries a collected directory search keeps (at least 1 each), and seconds
// one search may take (0: no limit).
uint64_t LDAPSearchEntriesCount();
uint64_t LDAPSearchBytesCount();
std::chrono::seconds LDAPSearchTimeoutSeconds();
// Most bytes one chunked engine result may bring (0: no limit), and seconds its whole fetch may take.
uint64_t EngineFetchLimitBytes();
// Bytes of chunked engine results the whole service holds at once (0: the built-in 256 MiB).
uint64_t EngineFetchTotalBytes();
std::chrono::seconds EngineFetchTimeoutSeconds();
// Most bytes one request's answer and the engine replies it decodes may take together (0: no limit).
uint64_t AnswerLimitBytes();
// Most entries of the searches whose every entry costs an engine request (drivers of a set, objects of a
// server-specific search; 0: no limit), and seconds the state polling of one request may take.
uint64_t EngineSearchLimitEntries();
std::chrono::seconds EnginePollTimeoutSeconds();
// Most sessions of one client address, and most sessions on directory servers other than the configured
// one (0: no limit each).
std::size_t SessionsPerClientCount();
std::size_t SessionsOtherServersCount();

// The three certificate paths get their fixed defaults only when they are empty at their point of
// start-up: CertificateFile right after the environment, the other two when the TLS client settings
// are made.
void ApplyCertificateFileDefault();
void ApplyBackendServerCertificateFileDefault();
void ApplyBraskServerCertificateFileDefault();

// Switch rules, evaluated at each call.
bool IsExactlyTrue(std::string_view value);  // only "true" (not "TRUE") is on
bool CheckOriginOn();                        // CheckOrigin exactly "true"
bool AuditOn();                              // EnableAudit exactly "true"
bool ServiceStartAuditOn();                  // EnableAudit and EnableServiceStartAudit exactly "true"
bool ServiceStopAuditOn();
bool SessionCreationAuditOn();
bool SessionTerminationAuditOn();
bool QuorilModeOn();         // QuorilMode "true" in any letter case: console mode
bool BearerTokensAllowed();  // QuorilMode empty or "false" in any letter case
bool BraskRedirectOn();      // BraskMode exactly "true": console requests go to the provider

// Size text to megabytes: "15MB", "15 mb" and "15Mb" give 15, "2GB" 2048; a text shorter than two
// characters or with a unit other than MB, GB, TB, PB gives -1; a count that is not a decimal
// integer gives 0. A product beyond the 64-bit range is held at the largest value.
int64_t GetFileSize(std::string_view sizeText);

enum class SameSiteMode { None, Lax, Strict };
// Derives SameSiteCookieMode from BraskMode and SameSiteCookie; start-up calls it once.
void SetSameSiteCookie();
SameSiteMode SameSiteCookieMode();

// Derived at start-up, read by the rest of the service.
int64_t SchemaCacheUpdateFreq();  // seconds, 900 unless start-up stored another value
void SetSchemaCacheUpdateFreq(int64_t seconds);
std::string ServerTreeName();  // lower-case tree name of the configured directory server, or ""
void SetServerTreeName(std::string treeName);

// Per-tree flags recording that a tree's schema caches were started.
class TreeFlags {
 public:
  bool IsSet(std::string_view tree) const;
  void Set(const std::string& tree);
  void Unset(std::string_view tree);
  void Clear();

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, bool> flags_;
};
TreeFlags& InitializationDone();

// Fixed values.
inline constexpr std::string_view InitPath = "/Quellis/v1";
inline constexpr std::string_view CookieName = "RSESSIONID";
inline constexpr std::string_view ContentType = "application/json";
inline constexpr std::chrono::seconds SessionCacheCleanupFreq{180};
inline constexpr std::chrono::seconds SessionUpdateTimeInterval{60};
inline constexpr std::chrono::seconds OpenIdStateCleanFreq{1800};
inline constexpr std::size_t DefaultMaxOAuthStates = 10000;
inline constexpr std::size_t DefaultMaxClientTrees = 16;
inline constexpr int KeySize = 32;
inline constexpr std::chrono::seconds PageInfoCleanFreq{300};
inline constexpr std::chrono::seconds PageInfoExpirationFreq{900};
inline constexpr int64_t DefaultSchemaCacheUpdateFreq = 900;
inline constexpr int64_t LoggerLogMsgMaxSize = 1;  // megabytes
inline constexpr int64_t LoggerMaxSize = 1;        // megabytes
inline constexpr int LoggerMaxBackups = 3;
inline constexpr int LoggerMaxAge = 0;  // no age limit
inline constexpr std::array<uint16_t, 4> DefaultFIPSCipherSuitesHTTP{0xC02F, 0xC030, 0xC02B, 0xC02C};
inline constexpr std::array<uint16_t, 6> DefaultFIPSCipherSuitesLDAP{0xC02F, 0xC030, 0xC02B,
                                                                     0xC02C, 0x009C, 0x009D};
// Fixed paths (under QUELLIS_ROOT).
std::string LogFile();         // application log
std::string LoggerFileName();  // client-message log
std::string AuditLogFile();
std::string QuorilDir();

}  // namespace quellis::config
