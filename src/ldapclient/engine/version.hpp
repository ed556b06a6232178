#pragma once
// The engine's version: a 32-bit number read from the engine and shown as dotted text with an
// edition suffix. The service core also uses the request to learn whether an engine is installed.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ldapclient/conn.hpp"
#include "ldapclient/error.hpp"

namespace quellis::ldapclient::engine {

// Version of the connected server's engine (no server DN); a server without an engine refuses it with
// result code 2.
inline constexpr const char* VersionOID = "2.16.840.1.113719.1.14.100.11";
// Version of the engine of a given server.
inline constexpr const char* ServerVersionOID = "2.16.840.1.113719.1.14.100.125";

struct VersionRequest {
  std::string ServerDN;  // left out when empty (the request value is then empty)
  std::string ReqTypeOID;
};

struct VersionResponse {
  std::string Version;  // "major.minor.patch.build" and, for engines from 4 on, " " + edition code
};

VersionRequest NewVersionRequest(std::string reqoid);
VersionRequest NewVersionRequestV2(std::string serverdn, std::string reqoid);

// The edition suffix of an edition number: a blank and the edition's code. Editions 1, 2 and 3 are
// " AE" (advanced), " SE" (standard) and " BE" (bundle); every other number is " UE" (unnamed).
std::string getEditionFromInt(uint32_t edition);

// The version text of one response value V. The number is the first element's content octets (and
// whatever follows) read as an unsigned big-endian number; leading zero octets are allowed. Bits 28-31
// are the major version, 24-27 the minor, 16-23 the patch level, 4-15 the build and 0-3 the edition:
// 30 21 04 50 gives "3.0.33.69". The edition suffix is added when the major version is 4 or more and
// the number has exactly four octets. Errors: a value too short to reach its first element's content is
// the reply-value decoding error (`Error` 205); no number octets, or a number above 2147483647, are plain
// errors ("unable to read the version number \"<hex>\": invalid syntax" / "... value out of range").
std::expected<std::string, ldapclient::Error> VersionFromValue(std::string_view value);

// Sends the version request (request and reply) and reads the version from each response value; the
// version is empty when the reply has no value. Failures of the exchange come back unchanged (a server
// without an engine answers result code 2).
std::expected<VersionResponse, ldapclient::Error> HandleVersion(ldapclient::Conn& conn,
                                                                const VersionRequest& request);

}  // namespace quellis::ldapclient::engine
