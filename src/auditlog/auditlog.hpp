#pragma once
// The audit log: one line per auditable event (service start and stop, session creation and end),
// a syslog-style header followed by a CEF:0 record, in its own rotated file (180 kept). Until
// CreateFile has attached the file (and always when start-up did not call it) the lines go to
// standard error, each wrapped in a plain-text log line at level info. Callers test the switches
// (config::ServiceStartAuditOn() and friends); these functions only write.
//
// Extension values are written with "\" as "\\", "=" as "\=", CR as "\r" and LF as "\n", and every
// other control character (C0, DEL, C1) and U+2028/U+2029 as "\u" and four lower-case hex digits of
// its code point ("\u0000", "\u007f", "\u0085", "\u2028"), so that no value (a DN a client chose,
// say) can forge a field, split a line or cut the record short for a reader of C strings.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quellis::auditlog {

// Makes the log directory (0700), takes the rotation size from AuditLogMaxSize (an invalid size:
// error record "Invaid size", 50) and attaches the rotating writer. When the directory cannot be
// made an error record is written, the lines stay on standard error and the reason is the result.
std::expected<void, std::string> CreateFile();

// Service start: `outcome` 0 writes the success record, anything else the failure record.
void ServiceStart(int outcome);
// Service stop, always a success.
void ServiceStop();

// Session records. `remoteAddr` is the request's client address with its port ("10.1.2.3:51000",
// "[fe80::1]:443"); `correlation` is the session log id (or what the caller passes in its place);
// `httpStatus` becomes the reason.
void LogSessionCreation(std::string_view treeName, std::string_view remoteAddr, bool success,
                        std::string_view correlation, std::string_view dn, int httpStatus);
void LogSessionTermination(std::string_view treeName, std::string_view remoteAddr, bool success,
                           std::string_view correlation, std::string_view dn, int httpStatus);

// The name under which logs and audit records know a session: a one-way digest (SHA-256, lower-case
// hex) of its session id or bearer token. The id itself never reaches a log.
std::string SessionLogId(std::string_view sessionId);

// A CEF extension value with the escaping above.
std::string EscapeExtensionValue(std::string_view value);

// What the records say of the host and the process.
struct HostFacts {
  std::string hostName;  // empty when it cannot be read
  std::string ipv4;      // first IPv4 address that is not a loopback one, empty when none
  long pid = 0;
  std::string programName;  // base name of the program's command name
};
HostFacts ReadHostFacts();

// Test hooks: fixed host facts; ResetForTest detaches the file and puts the real facts back.
void SetHostFactsForTest(std::function<HostFacts()> facts);
void ResetForTest();

}  // namespace quellis::auditlog
