/*
 * Opens TLS connections to directory servers and keeps what is learned through them: tree names,
 * and per tree a table from syntax number to OID. SetupTLS and SetupTLSBrask each build a complete
 * set of settings and swap it in under one shared mutex; until they run, the contexts trust no
 * root, so they belong before the first real dial. Dialling goes through Dial, which takes a fresh
 * copy of the settings with the current limits from TlsConfig. The address helpers bring
 * "host:port" into one normal form, on which server comparison and tree keys both rest.
 */
#include "ldap/connections.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "config/settings.hpp"
#include "ldap/request_json.hpp"
#include "ldapclient/engine/version.hpp"
#include "localsecret/local_secret_access.hpp"
#include "logger/logger.hpp"
#include "namelookup/lookup.hpp"
#include "text/text.hpp"
#include "utils/dn.hpp"

namespace quellis::ldap {
namespace {

// OpenSSL's names of the suites the service offers.
std::string_view SuiteName(uint16_t id) {
  // CipherList appends whatever name comes back, the empty one included, so a suite added to the
  // configured arrays needs a case here as well.
  switch (id) {
    case 0xC02F:
      return "ECDHE-RSA-AES128-GCM-SHA256";
    case 0xC030:
      return "ECDHE-RSA-AES256-GCM-SHA384";
    case 0xC02B:
      return "ECDHE-ECDSA-AES128-GCM-SHA256";
    case 0xC02C:
      return "ECDHE-ECDSA-AES256-GCM-SHA384";
    case 0x009C:
      return "AES128-GCM-SHA256";
    case 0x009D:
      return "AES256-GCM-SHA384";
    default:
      return "";
  }
}

// Joins the names with colons in array order, which OpenSSL takes as the client's order of
// preference: {0x009C, 0x009D} gives "AES128-GCM-SHA256:AES256-GCM-SHA384".
template <size_t N>
std::string CipherList(const std::array<uint16_t, N>& suites) {
  std::string list;
  for (uint16_t id : suites) {
    if (!list.empty()) list.push_back(':');
    list.append(SuiteName(id));
  }
  return list;
}

// A client context trusting exactly `rootsPem` (none: nothing), with the given suites.
std::shared_ptr<SSL_CTX> MakeContext(const std::vector<std::string>& rootsPem,
                                     const std::string& cipherList) {
  auto ctx = ldapclient::NewClientContext(rootsPem);
  if (!ctx) {
    // Only a context that cannot be made at all gets here (the roots were parsed already); with no
    // context every dial fails, which is what trusting nothing amounts to.
    logger::LogEventError(ctx.error());
    return nullptr;
  }
  // This list governs TLS 1.2 and earlier; OpenSSL takes the TLS 1.3 suites from a separate
  // setting.
  if (SSL_CTX_set_cipher_list(ctx->get(), cipherList.c_str()) != 1) {
    // OpenSSL's error queue belongs to the thread, and an entry left behind could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    logger::LogEventError("tls: cannot set the cipher suites " + cipherList);
  }
  return *ctx;
}

// Every PEM certificate in `text`, each as its own PEM text; anything else is ignored.
std::vector<std::string> PemCertificates(const std::string& text) {
  std::vector<std::string> out;
  // The BIO reads directly from `text` without copying it, so `text` has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                               BIO_free);
  // PEM blocks of other kinds are skipped by the reader. Each certificate returned is owned here
  // and freed at the end of the loop body.
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), BIO_free);
    if (PEM_write_bio_X509(pem.get(), cert) == 1) {
      char* data = nullptr;
      // `data` points into the memory BIO, so the bytes are copied into `out` before `pem` is
      // destroyed.
      long len = BIO_get_mem_data(pem.get(), &data);
      out.emplace_back(data, static_cast<size_t>(len));
    }
    X509_free(cert);
  }
  // The loop ends on a failed read, even at the ordinary end of the input, and that failure leaves
  // an entry in the error queue.
  ERR_clear_error();
  return out;
}

std::optional<std::string> ReadFile(const std::string& path, std::string& error) {
  std::error_code ec;
  // On Linux a directory can be opened for reading and fails only at the read, so it is sorted out
  // first with a clear message. SetupTLS passes every directory entry through here, subdirectories
  // included.
  if (std::filesystem::is_directory(path, ec)) {
    error = "read " + path + ": is a directory";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = text::ErrnoText("open " + path);
    return std::nullopt;
  }
  std::ostringstream text;
  // For an empty file this sets the fail bit on `text`, not on `in`, so the result is an empty
  // string and not an error.
  text << in.rdbuf();
  if (in.bad()) {
    error = "read " + path + ": read error";
    return std::nullopt;
  }
  return text.str();
}

// One mutex guards both settings objects below; the two accessors hand out bare references, so
// callers hold it for as long as they use them.
std::mutex& SettingsMutex() {
  static std::mutex mu;
  return mu;
}
// Starts with a context without roots, so a dial made before SetupTLS has no certificate authority
// to accept.
ldapclient::TLSConfig& DirectorySettings() {
  static ldapclient::TLSConfig settings{MakeContext({}, CipherList(config::DefaultFIPSCipherSuitesLDAP)), ""};
  return settings;
}
BraskTLSSettings& BraskSettings() {
  static BraskTLSSettings settings{MakeContext({}, CipherList(config::DefaultFIPSCipherSuitesHTTP)), "",
                                   CipherList(config::DefaultFIPSCipherSuitesHTTP)};
  return settings;
}

// The settings are fetched for each dial, so a new SetupTLS or a changed limit takes effect from
// the next connection on.
std::expected<ldapclient::ConnPtr, ldapclient::Error> Dial(const std::string& address) {
  return ldapclient::DialTLS("tcp", address, TlsConfig());
}

}  // namespace

// Walks the name one character at a time and refuses it at the first control character or invalid
// UTF-8 sequence. The length limit counts bytes, not characters.
bool UsableTreeName(std::string_view name) {
  if (name.empty() || name.size() > kMaxTreeName) return false;
  size_t i = 0;
  while (i < name.size()) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // handled as ASCII.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      ++i;
      continue;
    }
    // The length covers the whole sequence, so reading the second byte below stays inside the
    // name. For example C2 85 (U+0085) is refused, while C2 A0 (U+00A0) passes.
    const size_t n = text::Utf8SequenceLength(name.substr(i));
    if (n == 0) return false;
    // C1 controls (U+0080..U+009F) print nothing either.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0) return false;
    i += n;
  }
  return true;
}

namespace {

// The root DSE read of the tree name; `fields` are added to the success record.
std::expected<std::string, ldapclient::Error> ReadTreeName(ldapclient::Conn& conn, logger::Fields fields) {
  // A base-scope search on the empty DN reads the root DSE, the server's entry about itself.
  ldapclient::SearchRequest request = ldapclient::NewSearchRequest(
      "", ldapclient::ScopeBaseObject, ldapclient::DerefAlways, ldapclient::SearchBound::BaseRead(), 0, false,
      "(objectClass=*)", {"directoryTreeName"}, {});
  auto [result, err] = conn.Search(request);
  if (err) {
    logger::LogEventError(err->Text(), {{"searchRequest", logger::RawJson{SearchRequestJson(request)}}});
    return std::unexpected(std::move(*err));
  }
  // Exactly one entry with one attribute with one value is accepted; none at all ends in the same
  // error. The tests run from the outside in, so no [0] touches an empty list.
  if (result.Entries.size() != 1 || result.Entries[0].Attributes.size() != 1 ||
      result.Entries[0].Attributes[0].Values.size() != 1) {
    return std::unexpected(ldapclient::PlainError("Too many values"));
  }
  // The name is moved out first because the next line releases the rest of the response.
  std::string treeName = std::move(result.Entries[0].Attributes[0].Values[0]);
  result = {};
  // The name is copied into every per-tree table, the session, answers, logs and audit records: one that
  // no tree would carry is refused before any of them sees it, and its text is not logged.
  if (!UsableTreeName(treeName)) {
    logger::LogEventError("The directory tree name is unusable (" + std::to_string(treeName.size()) +
                          " bytes; at most " + std::to_string(kMaxTreeName) + " of printable text)");
    return std::unexpected(ldapclient::PlainError("The directory tree name is unusable"));
  }
  // Placed in front so that the tree name leads the record. Only the log gets the lower-case form;
  // the caller receives the name as the server spelled it.
  fields.insert(fields.begin(), logger::Field{"treeName", text::AsciiLower(treeName)});
  logger::LogEventInfo("TreeName fetched successfully", fields);
  return treeName;
}

// Whitespace-separated words.
std::vector<std::string_view> Words(std::string_view text) {
  // The words are views into `text` and stay valid only as long as it does.
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // Trailing white space leaves `start` at the end of the text, and this test keeps that from
    // becoming an empty word.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

void SetupTLS() {
  // Has to come before the setting is read, or the default directory would not be seen.
  config::ApplyBackendServerCertificateFileDefault();
  std::string dir = config::BackendServerCertificateFile();
  const std::string cipherList = CipherList(config::DefaultFIPSCipherSuitesLDAP);

  std::vector<std::string> names;
  std::error_code ec;
  // The error_code form reports a missing or unreadable directory without throwing; setup then
  // goes on with no roots.
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    logger::LogEventError("open " + dir + ": " + ec.message());
  } else {
    // increment(ec) is used because ++ may throw. On an error the iterator becomes the end
    // iterator, so the loop stops and the names read so far are still used.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) logger::LogEventError("readdir " + dir + ": " + ec.message());
  }
  // Directory order is unspecified; sorting makes the order of the roots and of the log lines
  // repeatable.
  std::sort(names.begin(), names.end());

  std::vector<std::string> roots;
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  for (const auto& name : names) {
    std::string error;
    auto text = ReadFile(dir + name, error);
    if (!text) {
      logger::LogEventError(error);
      // One unreadable file costs only its own certificates.
      continue;
    }
    for (auto& pem : PemCertificates(*text)) roots.push_back(std::move(pem));
  }

  ldapclient::TLSConfig settings{MakeContext(roots, cipherList), ""};
  // The files are read and the context is built before the lock is taken, so other threads wait
  // only for the swap.
  std::lock_guard lock(SettingsMutex());
  DirectorySettings() = std::move(settings);
}

// The static initialiser registers IsConfiguredHost exactly once, on the first call, even when
// several threads arrive together. Since Dial obtains its settings here, the registration precedes
// every dial made through it.
ldapclient::TLSConfig TlsConfig() {
  // The configured server's name is looked up on places that no name a client chose can take.
  static const bool reserved = (namelookup::SetReservedHost(IsConfiguredHost), true);
  (void)reserved;
  ldapclient::TLSConfig settings;
  {
    std::lock_guard lock(SettingsMutex());
    // Copied under the lock; the limits below are filled into this private copy, so the shared
    // settings do not change.
    settings = DirectorySettings();
  }
  // A client names the server it logs in to: one that accepts and never finishes the handshake holds the
  // login no longer than a client of ours may take for its own handshake.
  auto handshake = text::ParseWholeNumber<uint32_t>(config::HandshakeTimeout());
  // A configured value that does not parse as a whole number gives way to the built-in one, and if
  // that fails too the timeout is 0 seconds.
  if (!handshake)
    handshake = text::ParseWholeNumber<uint32_t>(config::RowOf(config::Id::HandshakeTimeout).builtIn);
  settings.dialTimeout = std::chrono::seconds(handshake.value_or(0));
  settings.requestTimeout = config::LDAPRequestTimeoutSeconds();
  settings.maxMessage = config::LDAPMaxMessageBytes();
  // This limit is handed to the client library directly and is not part of the returned settings,
  // so each call sets it anew.
  ldapclient::SetDecodeBudget(config::LDAPDecodeBudgetBytes());
  settings.searchLimits = ldapclient::SearchLimits{.entries = config::LDAPSearchEntriesCount(),
                                                   .bytes = config::LDAPSearchBytesCount(),
                                                   .timeout = config::LDAPSearchTimeoutSeconds()};
  return settings;
}

void SetupTLSBrask() {
  config::ApplyBraskServerCertificateFileDefault();
  const std::string file = config::BraskServerCertificateFile();
  const std::string cipherList = CipherList(config::DefaultFIPSCipherSuitesHTTP);
  std::vector<std::string> roots;
  std::string error;
  auto text = ReadFile(file, error);
  if (!text) {
    // The failure does not end the setup: `roots` stays empty and the settings from an earlier
    // call are replaced by ones that trust nothing.
    logger::LogEventError(error);
  } else {
    roots = PemCertificates(*text);
    if (roots.empty()) logger::LogEventError("tls: no certificate found in " + file);
  }
  BraskTLSSettings settings;
  settings.ctx = MakeContext(roots, cipherList);
  // Each PEM text ends with a line feed, so plain concatenation keeps the blocks apart.
  for (const auto& pem : roots) settings.rootsPem += pem;
  settings.cipherList = cipherList;
  // The context, the PEM text and the suite list come from the same run and are swapped together,
  // so a reader cannot see a mixture of two setups.
  std::lock_guard lock(SettingsMutex());
  BraskSettings() = std::move(settings);
}

BraskTLSSettings TlsBraskConfig() {
  std::lock_guard lock(SettingsMutex());
  return BraskSettings();
}

// Returns an open connection already bound as `dn`, which the caller now owns. A failed dial is
// logged here, whereas a failed bind is only returned to the caller.
std::expected<ldapclient::ConnPtr, ldapclient::Error> GetNewConn(const std::string& dn,
                                                                 const std::string& password) {
  auto conn = Dial(config::LDAPServer());
  if (!conn) {
    logger::LogEventInfo("Dial user with dn " + dn + " unsuccessful");
    logger::LogEventError(conn.error().Text());
    return conn;
  }
  logger::LogEventInfo("Dial user with dn " + dn + " successful");
  logger::LogEventInfo("Binding user with dn " + dn);
  // The connection is of no use without the bind, so it is closed before the error goes back.
  if (auto r = (*conn)->Bind(dn, password); !r) {
    (*conn)->Close();
    return std::unexpected(std::move(r.error()));
  }
  logger::LogEventInfo("Bind user with dn " + dn + " successful");
  return conn;
}

std::expected<std::string, ldapclient::Error> TreeName(const std::string& serverAddress) {
  auto conn = Dial(serverAddress);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Closes the connection on every return below, after the return value has been computed. It is
  // declared after `conn` and therefore destroyed before it.
  struct Closer {
    ldapclient::Conn& conn;
    ~Closer() { conn.Close(); }
  } closer{**conn};

  const std::string account = config::LDAPBind();
  // Without a configured account no bind takes place, and the root DSE is read over the
  // unauthenticated connection.
  if (!account.empty()) {
    std::string password = localsecret::GetLocalSecret(utils::CommaToDotRdn(account)).value;
    if (auto r = (*conn)->Bind(account, password); !r) {
      logger::LogEventError(r.error().Text(), {{"ldapServer", serverAddress}, {"ldapBind", account}});
      return std::unexpected(std::move(r.error()));
    }
  }
  return ReadTreeName(**conn, {{"ldapServer", serverAddress}});
}

// Reads over the caller's connection with whatever identity it is bound to, and leaves it open.
std::expected<std::string, ldapclient::Error> GetTreeNameUsingConnection(ldapclient::Conn& conn) {
  return ReadTreeName(conn, {});
}

bool IsTrellInstalled(const std::string& serverAddress) {
  auto conn = Dial(serverAddress);
  if (!conn) {
    logger::LogEventInfo("Dial unsuccessful");
    logger::LogEventError(conn.error().Text());
    return false;
  }
  logger::LogEventInfo("Dial successful");
  auto version = ldapclient::engine::HandleVersion(
      **conn, ldapclient::engine::NewVersionRequest(ldapclient::engine::VersionOID));
  (*conn)->Close();
  // LDAP servers answer an extended operation they do not know with a protocol error, so only that
  // result means "not installed". Another error, such as missing rights, still gives true; a
  // failed dial has given false above.
  return version || !ldapclient::IsErrorWithCode(&version.error(), ldapclient::LDAPResultProtocolError);
}

// Splits at the last colon so that an IPv6 literal survives: "[::1]:636" gives "[::1]" and "636".
// Without a colon the port is empty.
std::pair<std::string, std::string> SplitServerAddress(std::string_view serverAddress) {
  const size_t colon = serverAddress.rfind(':');
  if (colon == std::string_view::npos) return {std::string(serverAddress), {}};
  return {std::string(serverAddress.substr(0, colon)), std::string(serverAddress.substr(colon + 1))};
}

namespace {

// "host:port" with the host in lower case and an IP literal's brackets taken off, the default port
// added as a login adds it, and the port read as a number (as the dial reads it).
std::string HostOf(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return text::AsciiLower(host);
}
std::string PortOf(std::string port) {
  // A port that is not a number is kept as it stands, so two such ports match only when their text
  // is identical.
  if (auto number = text::ParseWholeNumber<uint32_t>(port)) return std::to_string(*number);
  return port;
}
std::pair<std::string, std::string> HostAndPort(std::string_view serverAddress) {
  std::string address(serverAddress);
  // The default port brings its own colon: with ":636", "DS1" becomes "DS1:636" and comes out as
  // {"ds1", "636"}. An empty address stays empty in both parts.
  if (!address.empty() && address.find(':') == std::string::npos) address += config::DefaultPort();
  auto [host, port] = SplitServerAddress(address);
  return {HostOf(host), PortOf(std::move(port))};
}

}  // namespace

// An empty address matches nothing, not even another empty one. Names are compared as text and not
// resolved, so a host name and its IP address count as different servers.
bool SameServer(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  return HostAndPort(a) == HostAndPort(b);
}

// Trees of the configured server are keyed by their bare name; others carry the normalised host
// and port, so equal tree names on two servers stay apart while "DS1:636" and "ds1:636" share a
// key.
std::string TreeKey(std::string_view treeName, std::string_view serverAddress) {
  if (IsConfiguredServer(serverAddress)) return std::string(treeName);
  auto [host, port] = HostAndPort(serverAddress);
  std::string key(treeName);
  key += kTreeKeySeparator;
  key += host;
  key += ':';
  key += port;
  return key;
}

// A key without a separator comes back whole, because find then returns npos. The result is a view
// into `treeKey`.
std::string_view TreeNameOf(std::string_view treeKey) {
  return treeKey.substr(0, treeKey.find(kTreeKeySeparator));
}

bool IsConfiguredServer(std::string_view serverAddress) {
  return SameServer(serverAddress, config::LDAPServer());
}

// The port plays no part here, unlike in IsConfiguredServer; with no server configured, no host
// matches.
bool IsConfiguredHost(std::string_view host) {
  const std::string configured = config::LDAPServer();
  return !configured.empty() && HostAndPort(configured).first == HostOf(host);
}

std::string ConfiguredPortOf(std::string_view host) {
  auto [configuredHost, configuredPort] = HostAndPort(config::LDAPServer());
  // With no configured server both parts are empty, and the default port is used instead.
  if (!configuredPort.empty() && configuredHost == HostOf(host)) return configuredPort;
  std::string port = config::DefaultPort();
  // The setting is written with a leading colon, and callers get the bare number: ":636" gives
  // "636".
  if (port.starts_with(':')) port.erase(0, 1);
  return PortOf(std::move(port));
}

// A successful TLS dial is all that is asked for; there is no bind, and a failure is not logged
// here.
bool CheckServerState(const std::string& serverAddress) {
  if (serverAddress.empty()) return false;
  auto conn = Dial(serverAddress);
  if (!conn) return false;
  (*conn)->Close();
  return true;
}

int64_t DotedStringToInt(std::string_view oid) {
  std::string digits;
  for (char c : oid) {
    // Dropping the dots joins the digits: 1.3.6.1.4.1.1466.115.121.1.15 becomes
    // 1361411466115121115, whose 19 digits still fit an int64_t.
    if (c != '.') digits.push_back(c);
  }
  std::string_view text = digits;
  bool negative = false;
  // std::from_chars accepts a minus sign but no plus sign, so the sign is taken off here and only
  // a minus is put back.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  // Reading stops at the first character that is not a digit, so "1.3.6{64}" gives 136. Only text
  // without a leading digit ends here, with 0 as the result.
  if (n == 0) {
    logger::LogEventError("error scanning value: expected integer");
    return 0;
  }
  std::string number = (negative ? "-" : "") + std::string(text.substr(0, n));
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc()) {
    // The digits are the server's: a syntax OID of a megabyte would be a megabyte of log per login.
    logger::LogEventError("error scanning value: the number \"" +
                          ldapclient::CutServerText(std::move(number)) + "\" is out of range");
    return 0;
  }
  return value;
}

void SyntaxOidMap::Replace(const std::string& tree, Table table) {
  std::unique_lock lock(mu_);
  // The table is swapped in whole under the exclusive lock, so a reader sees either the old one or
  // the new one.
  trees_[tree] = std::move(table);
}

std::optional<std::string> SyntaxOidMap::Lookup(std::string_view tree, int64_t key) const {
  std::shared_lock lock(mu_);
  auto t = trees_.find(tree);
  if (t == trees_.end()) return std::nullopt;
  auto it = t->second.find(key);
  if (it == t->second.end()) return std::nullopt;
  // Returned as a copy, since a reference could dangle as soon as the lock is released and another
  // thread replaces the table.
  return it->second;
}

// Copies the tree's entire table, so Lookup is the cheaper call for a single key. An empty table
// is a result too and differs from nullopt, which means the tree is unknown.
std::optional<SyntaxOidMap::Table> SyntaxOidMap::Get(std::string_view tree) const {
  std::shared_lock lock(mu_);
  auto t = trees_.find(tree);
  if (t == trees_.end()) return std::nullopt;
  return t->second;
}

void SyntaxOidMap::Remove(std::string_view tree) {
  std::unique_lock lock(mu_);
  // Removing a tree that is not there does nothing.
  if (auto t = trees_.find(tree); t != trees_.end()) trees_.erase(t);
}

void SyntaxOidMap::Clear() {
  std::unique_lock lock(mu_);
  trees_.clear();
}

SyntaxOidMap& OidMap() {
  static SyntaxOidMap map;
  return map;
}

// Returns nullopt on success and the search error otherwise. `treeName` is the key under which the
// table is stored.
std::optional<ldapclient::Error> GetAllSyntaxOidsToMap(ldapclient::Conn& conn, const std::string& treeName,
                                                       const std::string& /*serverAddress*/) {
  // Readers keep seeing the earlier table until the new one is complete.
  ldapclient::SearchRequest request = ldapclient::NewSearchRequest(
      "cn=schema", ldapclient::ScopeBaseObject, ldapclient::DerefAlways, ldapclient::SearchBound::BaseRead(),
      0, false, "(objectclass=*)", {"ldapSyntaxes"}, {});
  auto [result, err] = conn.Search(request);
  if (err) {
    // A failed read leaves the tree with an empty table, so entries from an earlier read do not
    // linger.
    OidMap().Replace(treeName, {});
    logger::LogEventError(err->Text(), {{"Search Request", logger::RawJson{SearchRequestJson(request)}}});
    return err;
  }
  SyntaxOidMap::Table table;
  for (const auto& entry : result.Entries) {
    for (const auto& attribute : entry.Attributes) {
      for (const auto& value : attribute.Values) {
        auto words = Words(value);
        // In a value such as "( 1.3.6 DESC 'x' )" the first word is the parenthesis and the second
        // the OID; a value with fewer than two words has none.
        if (words.size() < 2) continue;
        // The OID is stored as its own string because the word is a view into the search result,
        // which ends with this function.
        table[DotedStringToInt(words[1])] = std::string(words[1]);
      }
    }
  }
  OidMap().Replace(treeName, std::move(table));
  // TreeNameOf cuts off any server part of the key, so the log shows the plain tree name.
  logger::LogEventInfo("Syntax Id to Oid Cache created successfully for " +
                       std::string(TreeNameOf(treeName)));
  return std::nullopt;
}

}  // namespace quellis::ldap
