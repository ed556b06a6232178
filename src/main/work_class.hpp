#pragma once
// Which requests are pre-session work for the server's handler pool (http::ServerOptions::classify):
// the ones that a client without a session can send to reach slow outside services.
#include <string>

#include "http/request.hpp"
#include "http/server.hpp"

namespace quellis::main {

// PreSession: POST <InitPath>/session (a login dials the directory server named in its body), the
// OAuth routes GET <InitPath>/{treeName}/authcode, /authcoderedirect and /logoutredirect, and a
// request without a live session whose bearer token the lookup will validate at the OAuth provider
// (with an "RSESSIONID" cookie or not: a cookie that names no live session leads to the token).
// Session: everything else. Runs on an I/O thread: reads only the request line, the headers and the
// session cache.
http::WorkClass ClassifyWork(const http::Request& request);

// The bearer token of a request that is pre-session work for its token's first validation, else
// empty. Requests that bring the same token wait for one validation, so they hold one place of
// their client's pre-session share together (http::ServerOptions::preSessionKey).
std::string PreSessionKey(const http::Request& request);

// Whether the lookup will find a live session for the request: a cookie session under its
// "RSESSIONID" cookie, else (outside console mode) a session made from its bearer token. Copies no
// session. Runs on an I/O thread like ClassifyWork.
bool HasSession(const http::Request& request);

}  // namespace quellis::main
