#pragma once
// The version table of a driver set: its drivers with their shim module and, per server of the set,
// their id and version there; the set's servers with their engine version and last log time; and the
// address of the directory server that the session talks to.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/session.hpp"
#include "http/server.hpp"
#include "ldapclient/error.hpp"

namespace quellis::trell_extensions {

// A value of the server-specific reader (JSON text) in its plain text form: a string unchanged, a
// number in decimal digits, a list as its elements' texts between "[" and "]", separated by blanks.
std::string ValueText(std::string_view jsonText);

// The IPv4 address of the LDAPS service of the directory server the session is connected to, from
// the "networkAddress" of the server that the root entry's "dsaName" names: the digits and dots of
// the host of the first value holding an LDAPS URL ("" when none does). A root entry without
// "dsaName" gives "" and no error; a failed read its error.
std::pair<std::string, std::optional<ldapclient::Error>> getServerIP(const auth::Session& session);

// GET on a path ending "/VDT"; anything else 400 with no body.
http::Handler VDTHandler();

}  // namespace quellis::trell_extensions
