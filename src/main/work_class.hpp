#pragma once
// The admission of every request (http::ServerOptions::classify): the one place that decides, when a
// request's header has arrived, whether it carries a live session (and which), or is pre-session
// work for the server's bounded shares.
#include <cstdint>
#include <string>

#include "http/request.hpp"
#include "http/server.hpp"

namespace quellis::main {

// Looks the request's session up once (auth::AdmitRequest; the request carries it from then on):
// - the login (POST <InitPath>/session) and the OAuth routes GET <InitPath>/{treeName}/authcode,
//   /authcoderedirect and /logoutredirect are pre-session work whatever they carry (a login dials the
//   directory server named in its body); an "Authorization" header plays no part in their admission;
// - any other request carrying a live session (its "RSESSIONID" cookie's, else outside console mode
//   its bearer token's cached session) is session work in that session's share;
// - everything else is pre-session work; requests of one client bringing the same bearer token,
//   which the lookup validates at the provider, share one place (http::Admission::sharedKey).
// Runs on an I/O thread: reads only the request line, the headers and the session cache.
http::Admission ClassifyWork(http::Request& request);

// Whether ClassifyWork makes the request pre-session work (reading what the request carries).
bool IsPreSessionWork(const http::Request& request);

}  // namespace quellis::main
