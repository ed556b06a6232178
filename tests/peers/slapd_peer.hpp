// A private slapd for tests: tests/peers/slapd/start_slapd.py run in a temp folder under /tmp.
//
//   auto slapd = quellis::testpeers::SlapdPeer::Start();
//   ASSERT_TRUE(slapd) << slapd.error();
//   const auto& info = (*slapd)->Info();   // info.address is "127.0.0.1:<port>", info.caFile the trust root
//
// The directory listens on LDAPS 127.0.0.1 only, TLS 1.2, with a certificate for localhost and
// 127.0.0.1 signed by a test CA made at start. Every account has a fresh random password.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "peers/peer_process.hpp"

namespace quellis::testpeers {

struct SlapdUser {
  std::string dn;
  std::string uid;
  std::string cn;
  std::string password;
};

// The fields of slapd.json (tests/peers/README.md describes the tree behind them).
struct SlapdInfo {
  std::string host;  // "127.0.0.1"
  int port = 0;
  std::string address;  // host:port, as DialTLS takes it
  std::string uri;      // ldaps://127.0.0.1:<port>/
  pid_t pid = -1;       // slapd's own pid
  std::string workDir;
  std::string logFile;
  std::string caFile;     // the only trust root a client needs
  std::string certFile;   // the certificate slapd serves
  std::string otherHost;  // host name of the second certificate ("otherhost.invalid")
  std::string otherCertFile;
  std::string otherKeyFile;
  bool servesOtherHostCert = false;
  std::string baseDn;    // "o=org"
  std::string peopleDn;  // users whose cn sort opposite to their DNs
  std::string groupsDn;
  std::string restrictedDn;      // readable by the service account only
  std::string sandboxDn;         // every bound user may add, change and delete below it
  std::string schemaDn;          // "cn=schema"
  std::string treeName;          // directoryTreeName of the root DSE
  std::string sortOrderingRule;  // ordering rule for sort keys on cn ("2.5.13.3")
  std::string adminDn;           // the rootdn
  std::string adminPassword;
  std::string serviceDn;  // may act for people and contractors by proxied authorization
  std::string servicePassword;
  std::string noAuthzDn;  // a service account without authzTo: proxied requests fail with 123
  std::string noAuthzPassword;
  std::string resolverDn;  // the name-resolution account
  std::string resolverPassword;
  std::vector<SlapdUser> users;  // people (in DN order), then one contractor sharing the first cn
};

struct SlapdOptions {
  bool demo = false;                // the larger demo tree and tree name QUELLIS-DEMO
  bool serveOtherHostCert = false;  // serve the certificate for otherHost: host-name checks must fail
  std::chrono::milliseconds startTimeout = std::chrono::seconds(60);
};

class SlapdPeer {
 public:
  // Starts slapd and returns once it answers over LDAPS; the error holds the script's output.
  static std::expected<std::unique_ptr<SlapdPeer>, std::string> Start(const SlapdOptions& options = {});

  // Stops slapd (TERM to the script, which stops slapd by its pid) and removes the temp folder.
  ~SlapdPeer();
  SlapdPeer(const SlapdPeer&) = delete;
  SlapdPeer& operator=(const SlapdPeer&) = delete;

  const SlapdInfo& Info() const { return info_; }
  const nlohmann::json& Json() const { return json_; }

  // Environment entries that make the ldap-utils commands trust the test CA (for RunCommand).
  std::vector<std::string> LdapToolEnv() const;

  // Runs ldapsearch -LLL -x -o ldif-wrap=no -H <uri> followed by args, bound as dn when it is not empty.
  std::expected<CommandResult, std::string> LdapSearch(const std::string& dn, const std::string& password,
                                                       const std::vector<std::string>& args) const;

 private:
  SlapdPeer() = default;

  std::string tempDir_;
  PeerProcess script_;
  SlapdInfo info_;
  nlohmann::json json_;
};

}  // namespace quellis::testpeers
