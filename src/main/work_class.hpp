#pragma once
// Which requests are pre-session work for the server's handler pool (http::ServerOptions::classify):
// the ones that a client without a session can send to reach slow outside services.
#include "http/request.hpp"
#include "http/server.hpp"

namespace quellis::main {

// PreSession: POST <InitPath>/session (a login dials the directory server named in its body), the
// OAuth routes GET <InitPath>/{treeName}/authcode, /authcoderedirect and /logoutredirect, and a
// request without an "RSESSIONID" cookie whose bearer token has no session yet (its first use asks
// the OAuth provider and opens a directory connection). Session: everything else. Runs on an I/O
// thread: reads only the request line, the headers and the session cache.
http::WorkClass ClassifyWork(const http::Request& request);

// Whether the request belongs to a session in the cache: the one of its "RSESSIONID" cookie, else
// (outside console mode) the one of its bearer token. Runs on an I/O thread like ClassifyWork.
bool HasSession(const http::Request& request);

}  // namespace quellis::main
