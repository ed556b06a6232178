/*
 * Runs a Python script that starts a directory server in a new temp folder, and turns the JSON
 * file it leaves there into a typed SlapdInfo. Start makes the folder, spawns the script, waits
 * for slapd.json and parses it, in that order, and hands out a peer only when all of these
 * succeed. The destructor stops the script, then a server that is still running, and removes the
 * folder last. LdapSearch runs ldapsearch with the parsed URI and CA path.
 */
#include "peers/slapd_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quellis::testpeers {

namespace {

// Each key is required: at() throws on a missing key and get() on a wrong type. Both exceptions
// derive from the one caught below, so the caller gets an error string and never a half-filled
// SlapdInfo.
std::expected<SlapdInfo, std::string> ParseInfo(const nlohmann::json& j) {
  try {
    SlapdInfo info;
    auto text = [&](const char* key) { return j.at(key).get<std::string>(); };
    info.host = text("host");
    info.port = j.at("port").get<int>();
    info.address = text("address");
    info.uri = text("uri");
    info.pid = j.at("pid").get<pid_t>();
    info.workDir = text("workdir");
    info.logFile = text("log_file");
    info.caFile = text("ca_file");
    info.certFile = text("cert_file");
    info.otherHost = text("other_host");
    info.otherCertFile = text("other_cert_file");
    info.otherKeyFile = text("other_key_file");
    info.servesOtherHostCert = j.at("serves_other_host_cert").get<bool>();
    info.baseDn = text("base_dn");
    info.peopleDn = text("people_dn");
    info.groupsDn = text("groups_dn");
    info.restrictedDn = text("restricted_dn");
    info.sandboxDn = text("sandbox_dn");
    info.schemaDn = text("schema_dn");
    info.treeName = text("tree_name");
    info.sortOrderingRule = text("sort_ordering_rule");
    info.adminDn = text("admin_dn");
    info.adminPassword = text("admin_password");
    info.serviceDn = text("service_dn");
    info.servicePassword = text("service_password");
    info.noAuthzDn = text("noauthz_dn");
    info.noAuthzPassword = text("noauthz_password");
    info.resolverDn = text("resolver_dn");
    info.resolverPassword = text("resolver_password");
    for (const auto& u : j.at("users")) {
      info.users.push_back({u.at("dn").get<std::string>(), u.at("uid").get<std::string>(),
                            u.at("cn").get<std::string>(), u.at("password").get<std::string>()});
    }
    return info;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("slapd.json: ") + e.what());
  }
}

// True when pid is a slapd started from our work folder (so a reused pid is never signalled).
bool IsOurSlapd(pid_t pid, const std::string& workDir) {
  // Signal 0 delivers nothing and only tests whether the pid can be signalled. The range check
  // comes first because kill gives 0 and negative values a wider meaning: -1, which info_.pid
  // holds until parsing succeeds, addresses every process the caller may signal.
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::string cmdline = ReadTextFile("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline.find("slapd") != std::string::npos && cmdline.find(workDir) != std::string::npos;
}

}  // namespace

std::expected<std::unique_ptr<SlapdPeer>, std::string> SlapdPeer::Start(const SlapdOptions& options) {
  auto dir = MakeTempDir("quellis-slapd-");
  if (!dir) return std::unexpected(dir.error());
  // The peer owns the folder before the next step can fail, so each early return below cleans up
  // through the destructor.
  std::unique_ptr<SlapdPeer> peer(new SlapdPeer());
  peer->tempDir_ = *dir;

  std::vector<std::string> argv = {"/usr/bin/python3", PeersDir() + "/slapd/start_slapd.py", *dir};
  if (options.demo) argv.emplace_back("--demo");
  if (options.serveOtherHostCert) argv.emplace_back("--serve-other-host-cert");
  const std::string log = *dir + "/peer.log";
  auto process = PeerProcess::Spawn(argv, log);
  if (!process) return std::unexpected(process.error());
  peer->script_ = std::move(*process);

  auto json = WaitForJsonFile(*dir + "/slapd.json", peer->script_, options.startTimeout, log);
  if (!json) return std::unexpected(json.error());
  auto info = ParseInfo(*json);
  // On this path info_.pid is still -1, so the destructor relies on the script alone to stop the
  // server.
  if (!info) return std::unexpected(info.error());
  peer->json_ = std::move(*json);
  peer->info_ = std::move(*info);
  return peer;
}

SlapdPeer::~SlapdPeer() {
  script_.Stop();
  // The script stops slapd itself; this only matters when the script could not (it was killed).
  if (IsOurSlapd(info_.pid, tempDir_)) {
    kill(info_.pid, SIGTERM);
    // Polls up to 500 times at 10 ms, about 5 seconds, to let the server exit before its folder is
    // removed.
    for (int i = 0; i < 500 && kill(info_.pid, 0) == 0; ++i) usleep(10000);
  }
  RemoveTree(tempDir_);
}

std::vector<std::string> SlapdPeer::LdapToolEnv() const {
  return {"LDAPTLS_CACERT=" + info_.caFile, "LDAPTLS_REQCERT=demand", "LDAPCONF=/dev/null",
          "LDAPRC=/dev/null"};
}

std::expected<CommandResult, std::string> SlapdPeer::LdapSearch(const std::string& dn,
                                                                const std::string& password,
                                                                const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ldapsearch", "-LLL", "-x", "-o", "ldif-wrap=no", "-H", info_.uri};
  // With an empty dn neither -D nor -y is passed, so the search is anonymous and password is
  // ignored.
  std::string passwordFile;
  if (!dn.empty()) {
    // The password goes through a private file, not the command line that every process can read.
    passwordFile = tempDir_ + "/bindpw-XXXXXX";
    // mkstemp creates the file with access for its owner only and replaces the X's in place, so
    // passwordFile then holds the real name.
    int fd = mkstemp(passwordFile.data());
    if (fd < 0) return std::unexpected(std::string("mkstemp: ") + std::strerror(errno));
    // A short write counts as failure. No newline is added, because -y takes the complete file
    // content as the password.
    bool ok = write(fd, password.data(), password.size()) == static_cast<ssize_t>(password.size());
    close(fd);
    if (!ok) {
      unlink(passwordFile.c_str());
      return std::unexpected("cannot write " + passwordFile);
    }
    argv.insert(argv.end(), {"-D", dn, "-y", passwordFile});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = RunCommand(argv, LdapToolEnv());
  // Removed only after RunCommand returns, since ldapsearch reads it, and before result is looked
  // at, so a failed run leaves no password behind.
  if (!passwordFile.empty()) unlink(passwordFile.c_str());
  return result;
}

}  // namespace quellis::testpeers
