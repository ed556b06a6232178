#pragma once
// How the service reaches directory servers apart from the sessions themselves: the TLS client
// settings of directory connections and of the OAuth provider (made once at start-up), a connection
// bound as a given account, a server's tree name, whether the synchronization engine answers on a
// server, the per-tree cache of syntax OIDs, and whether a server accepts TLS connections at all.
//
// Every function that dials uses ldapclient::DialTLS with TlsConfig() and the address as given
// ("host:port"); every connection opened here for a function's own use is closed before it returns.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ldapclient/conn.hpp"

namespace quellis::ldap {

// --- TLS settings --------------------------------------------------------------------------------

// Makes the TLS client settings of every directory connection: trusted roots are exactly the
// certificates in the PEM files of the directory BackendServerCertificateFile (setting "bcert"; the
// fixed trusted-certificate directory when empty), TLS 1.2, the suites DefaultFIPSCipherSuitesLDAP in
// order, the server's certificate checked against those roots and the dialled host name. Files are read
// in name order; a file that cannot be read is logged and passed over, and anything in a file that is
// not a PEM certificate is ignored. When the directory cannot be listed the error is logged and the
// settings trust no root at all, so every handshake fails its certificate check: a missing trust
// directory never widens trust to the platform's roots.
void SetupTLS();

// The settings SetupTLS made; before that, settings that trust no root. Their waits come from the
// settings as they are at the call: the dial with its TLS handshake gives up after HandshakeTimeout
// seconds (the service's handshake time-out; 0 leaves the dial's own 60 s, a text that is not a whole
// number of seconds its built-in 10), and the connection's requests wait LDAPRequestTimeoutSeconds for
// each reply message.
ldapclient::TLSConfig TlsConfig();

// TLS client settings of the calls to the OAuth provider.
struct BraskTLSSettings {
  // Client context: TLS 1.2, the DefaultFIPSCipherSuitesHTTP suites, peer verification, only the
  // provider's roots in its store.
  std::shared_ptr<SSL_CTX> ctx;
  // The trusted roots as PEM text (for an HTTP client that takes a CA bundle). Empty: trust nothing; the
  // caller must then refuse every certificate rather than fall back to the platform's roots.
  std::string rootsPem;
  // The suites in OpenSSL's names, in order, for an HTTP client's cipher list.
  std::string cipherList;
};

// Makes TlsBraskConfig from the PEM file BraskServerCertificateFile (setting "braskcert"; the fixed
// SSCert.pem in the trusted-certificate directory when empty). A file that cannot be read, or holds no
// certificate, is logged and gives settings that trust nothing.
void SetupTLSBrask();

// The settings SetupTLSBrask made; before that, settings that trust nothing.
BraskTLSSettings TlsBraskConfig();

// --- Connections and server checks ------------------------------------------------------------------

// A connection to the configured server ("ldapserver") bound as `dn`, owned by the caller; or the
// dial's or the bind's error (the connection is then closed). Info records "Dial user with dn <dn>
// successful", "Binding user with dn <dn>", "Bind user with dn <dn> successful"; a failed dial gives
// "Dial user with dn <dn> unsuccessful" and an error record.
std::expected<ldapclient::ConnPtr, ldapclient::Error> GetNewConn(const std::string& dn,
                                                                 const std::string& password);

// The tree name of `serverAddress`, read from its root DSE over a connection bound as the service
// account ("ldapuser", with its password from the local secret store), or anonymous when that setting
// is empty. The dial's, the bind's or the read's error otherwise.
std::expected<std::string, ldapclient::Error> TreeName(const std::string& serverAddress);

// Longest tree name in bytes that a directory server may report.
inline constexpr size_t kMaxTreeName = 256;
// Whether a tree name a server reported is one to keep: 1 to kMaxTreeName bytes of well-formed UTF-8
// without control characters.
bool UsableTreeName(std::string_view name);

// The tree name read over `conn`: the root DSE's one value of "directoryTreeName", as the server sent it
// (callers lower-case it). A root DSE without exactly one entry with exactly one attribute with exactly
// one value gives the plain error "Too many values"; a failed search gives its error and an error record
// with the field "searchRequest".
std::expected<std::string, ldapclient::Error> GetTreeNameUsingConnection(ldapclient::Conn& conn);

// Whether the identity-synchronization engine answers at `serverAddress`: the engine's version request
// on an unbound connection is refused with protocolError (2) only when the server has no engine. Any
// other outcome, other failures included, counts as installed; a failed dial counts as not installed.
bool IsTrellInstalled(const std::string& serverAddress);

// True when a TLS connection to `serverAddress` can be opened (it is closed at once; no bind, no
// operation). False for an empty address.
bool CheckServerState(const std::string& serverAddress);

// --- Which server gets which account ------------------------------------------------------------------

// Whether `serverAddress` ("host:port") is the configured directory server (SameServer as LDAPServer):
// the only server that is sent the service account's credentials. A server that a login names is
// whatever the client chose, so it never is.
bool IsConfiguredServer(std::string_view serverAddress);
// Whether two addresses name the same server, as spelled: hosts without letter case (an IP literal's
// brackets taken off), ports as numbers, a missing port being DefaultPort. Another name of the same
// host (a name for an address, another form of an address) is another server. Empty addresses name
// none.
bool SameServer(std::string_view a, std::string_view b);
// Whether `host` is LDAPServer's host, spelled as SameServer reads it.
bool IsConfiguredHost(std::string_view host);

// The directory port configured for `host`: LDAPServer's port when LDAPServer is on that host (as
// IsConfiguredHost reads it), else DefaultPort's. The name-resolution account stored for a host alone
// goes only to this port.
std::string ConfiguredPortOf(std::string_view host);

// The key of a tree's caches (schema tables, syntax OIDs, engine schema, poller, the tree's hold):
// the tree's name for the configured server (IsConfiguredServer); for any other server the name, then
// kTreeKeySeparator, then the server as SameServer reads it. A server that a client names and that
// reports a tree's name thus gets caches of its own and takes nothing from that tree's other servers.
// A usable tree name holds no control character, so no name and server give another's key.
inline constexpr char kTreeKeySeparator = '\x1f';
std::string TreeKey(std::string_view treeName, std::string_view serverAddress);
// The tree name a key starts with (for links, DNs, answers and records).
std::string_view TreeNameOf(std::string_view treeKey);

// "host:port" split at its last colon (no colon: the whole text is the host, the port empty).
std::pair<std::string, std::string> SplitServerAddress(std::string_view serverAddress);

// --- Syntax OID cache ---------------------------------------------------------------------------------

// The syntax key of an OID: the OID without its dots read as a signed 64-bit decimal number (an
// optional sign, then digits; anything after the digits is ignored). 1.3.6.1.4.1.1466.115.121.1.15 gives
// 1361411466115121115. No digits, or a number beyond the 64-bit range, gives 0 and an error record
// "error scanning value: ...".
int64_t DotedStringToInt(std::string_view oid);

// Tree key (TreeKey) -> (syntax key -> syntax OID), shared by every thread under its own read-write lock.
class SyntaxOidMap {
 public:
  using Table = std::map<int64_t, std::string>;

  // Replaces the tree's table.
  void Replace(const std::string& tree, Table table);
  // The OID stored under `key` for the tree, if any.
  std::optional<std::string> Lookup(std::string_view tree, int64_t key) const;
  // A copy of the tree's table; none when the tree has none.
  std::optional<Table> Get(std::string_view tree) const;
  // Forgets the tree's table (a tree whose last session ended).
  void Remove(std::string_view tree);
  // Forgets every tree's table (tests).
  void Clear();

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Table, std::less<>> trees_;
};

// The process-wide syntax OID cache.
SyntaxOidMap& OidMap();

// Fills the tree's table of OidMap from the "ldapSyntaxes" values of "cn=schema" read over `conn`: the
// second blank-separated word of each value is the OID, stored under DotedStringToInt of it (a later
// OID with the same key wins; a value of fewer than two words is passed over). A failed search leaves
// the tree with an empty table and gives the search's error (with an error record holding the request
// under "Search Request").
std::optional<ldapclient::Error> GetAllSyntaxOidsToMap(ldapclient::Conn& conn, const std::string& treeKey,
                                                       const std::string& serverAddress);

}  // namespace quellis::ldap
