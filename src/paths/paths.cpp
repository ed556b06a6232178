/*
 * Builds each file location as a string by putting a prefix from the environment in front of a
 * fixed absolute path. Nothing is cached: a call reads the variable afresh, so a change to it
 * shows in the next call and strings built earlier keep the old prefix. Directory results end in a
 * slash, which the file names appended to them rely on.
 */
#include "paths/paths.hpp"

#include <cstdlib>

namespace quellis::paths {

std::string Root() {
  const char* r = std::getenv("QUELLIS_ROOT");
  // getenv gives null for an unset variable, and std::string must not be built from null.
  return r ? std::string(r) : std::string();
}

std::string Under(std::string_view fixedPath) {
  std::string out = Root();
  // "/tmp/x" + "/etc/..." must not become "/tmp/x//etc/...".
  while (!out.empty() && out.back() == '/' && !fixedPath.empty() && fixedPath.front() == '/') out.pop_back();
  // A root of "/" alone has been stripped to nothing by now, so the result is the plain fixed
  // path.
  out.append(fixedPath);
  return out;
}

std::string SorbelConfigFile() { return Under("/etc/opt/vestrane/sorbel64.cfg"); }
std::string ConfDir() { return Under("/etc/opt/vestrane/Quellis/conf/"); }
std::string CustomConfigFile() { return ConfDir() + "CustomConfig.json"; }
std::string DefaultCertFile() { return Under("/etc/opt/vestrane/Quellis/conf/ssl/private/cert.pem"); }
std::string TrustedCertDir() { return Under("/etc/opt/vestrane/Quellis/conf/ssl/trustedcert/"); }
std::string BraskTrustFile() { return TrustedCertDir() + "SSCert.pem"; }
std::string LogDir() { return Under("/var/opt/vestrane/Quellis/log/"); }
std::string AppLogFile() { return LogDir() + "quellis.log"; }
std::string MessageLogFile() { return LogDir() + "logger.log"; }
std::string AuditLogFile() { return LogDir() + "quellis_audit.log"; }
std::string ConsoleDir() { return Under("/var/opt/vestrane/quoril/"); }
std::string MachineKeyFile() { return Under("/etc/opt/vestrane/tessel/machine.key"); }

}  // namespace quellis::paths
