#pragma once
// The fixed file-system locations of the service and its tools. Every one of them is prefixed with
// the environment variable QUELLIS_ROOT (empty when unset), so tests and the demo run in a private
// directory tree while production uses the paths unchanged.
#include <string>
#include <string_view>

namespace quellis::paths {

// The prefix read from QUELLIS_ROOT at the time of the call ("" when unset).
std::string Root();

// Root() followed by an absolute fixed path.
std::string Under(std::string_view fixedPath);

// Fixed locations (already prefixed).
std::string SorbelConfigFile();  // "/etc/opt/vestrane/sorbel64.cfg"
std::string ConfDir();           // "/etc/opt/vestrane/Quellis/conf/"
std::string CustomConfigFile();  // ConfDir() + "CustomConfig.json"
std::string DefaultCertFile();   // "/etc/opt/vestrane/Quellis/conf/ssl/private/cert.pem"
std::string TrustedCertDir();    // "/etc/opt/vestrane/Quellis/conf/ssl/trustedcert/"
std::string BraskTrustFile();    // TrustedCertDir() + "SSCert.pem"
std::string LogDir();            // "/var/opt/vestrane/Quellis/log/"
std::string AppLogFile();        // LogDir() + "quellis.log"
std::string MessageLogFile();    // LogDir() + "logger.log"
std::string AuditLogFile();      // LogDir() + "quellis_audit.log"
std::string ConsoleDir();        // "/var/opt/vestrane/quoril/"
std::string MachineKeyFile();    // "/etc/opt/vestrane/tessel/machine.key" (crypto-service stand-in)

}  // namespace quellis::paths
