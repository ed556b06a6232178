// A test server for the functional tests: the service's router and middleware over real HTTPS, with
// a small table of test routes built like the service's (the resource handlers that need them do not
// exist yet), a stand-in session resource that logs in without a directory, and a clock the tests
// move forward instead of waiting.
//
// Usage: quellis_fixture_server <chain.pem> <key.pem>. Settings come from the environment as for the
// service. Prints "listening <port>" and serves on 127.0.0.1 until SIGTERM.
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

#include "auth/cookie.hpp"
#include "auth/lookup.hpp"
#include "auth/session.hpp"
#include "config/loader.hpp"
#include "config/settings.hpp"
#include "csrftoken/csrftoken.hpp"
#include "handlers/session/session.hpp"
#include "http/server.hpp"
#include "json/writer.hpp"
#include "main/middleware.hpp"
#include "main/router.hpp"
#include "main/startup.hpp"
#include "seam/seam.hpp"

namespace {

using namespace quellis;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::atomic<auth::TimePoint> gNow{auth::Clock::now()};

std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query = pair.size() < query.size() ? query.substr(pair.size() + 1) : std::string_view{};
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
      return std::string(pair.substr(key.size() + 1));
    }
  }
  return {};
}

// The session lookup every resource handler starts with.
std::optional<auth::Session> SessionOrAnswer(http::Request& req, http::Response& res) {
  auto session = auth::GetSessionFromRequest(res, req);
  if (!session) {
    res.SetStatus(401);
    res.Body() = json::StringAnswer(session.error().message);
    return std::nullopt;
  }
  if (auth::CheckTreenameMismatch(*session, res, req)) return std::nullopt;
  return *session;
}

// POST: a session for the tree given in the query; GET (and PUT, which the token check lets through
// like the real resource's non-GET methods): the caller's session; DELETE: logout.
void SessionResource(http::Request& req, http::Response& res) {
  res.Header().Set("Content-Type", "application/json");
  if (req.Method() == "POST") {
    auto id = auth::getSessionId();
    if (!id) {
      res.SetStatus(500);
      return;
    }
    auto [timeOut, nowUnix] = auth::getTimeout();
    auth::Session s;
    s.ID = *id;
    s.DN = "cn=admin,o=org";
    s.TreeName = QueryValue(req.RawQuery(), "tree");
    s.LDAPServer = "127.0.0.1:636";
    s.TimeOut = timeOut;
    s.LastUpdateTime = nowUnix;
    s.HardTimeOut =
        auth::Now() + std::chrono::seconds(auth::getSessionParsedTimeout(config::SessionHardTimeout()));
    auth::SessionCache().Put(s);
    res.Header().Add("Set-Cookie", auth::SessionCookie(s.ID));
    res.SetStatus(200);
    res.Body() = auth::SessionJson(s) + "\n";
  } else if (req.Method() == "GET" || req.Method() == "PUT") {
    auto session = auth::GetSessionFromRequest(res, req);
    if (!session) {
      res.SetStatus(401);
      res.Body() = json::StringAnswer(session.error().message);
      return;
    }
    res.Body() = auth::SessionJson(*session) + "\n";
  } else if (req.Method() == "DELETE") {
    main::DeleteCookie(res, req);
    res.SetStatus(204);
  } else {
    res.SetStatus(405);
  }
}

void Attributes(http::Request& req, http::Response& res) {
  if (!SessionOrAnswer(req, res)) return;
  res.Header().Set("Content-Type", "application/json");
  res.Body() = "[]\n";
}

void AddAttribute(http::Request& req, http::Response& res) {
  auto body = req.Body();
  if (!body) {
    res.SetStatus(400);
    res.Body() = json::StringAnswer(body.error().message);
    return;
  }
  res.SetStatus(201);
  res.Body() = json::StringAnswer("received " + std::to_string(body->size()));
}

// Moves the sessions' clock forward by "seconds".
void AdvanceClock(http::Request& req, http::Response& res) {
  const int seconds = std::stoi("0" + QueryValue(req.RawQuery(), "seconds"));
  gNow.store(gNow.load() + std::chrono::seconds(seconds));
  res.Body() = json::StringAnswer("ok");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: quellis_fixture_server <chain.pem> <key.pem>\n";
    return 2;
  }
  main::BlockProcessSignals();
  config::ReadEnvironment(std::cerr);
  config::SetSameSiteCookie();
  seam::SetClockForTest([] { return gNow.load(); });

  const std::string init(config::InitPath);
  std::vector<main::RouteSpec> routes = {
      {82, "GET", init + "/{treeName}/getanticsrftoken", false, main::CsrfRule::TokenIssue, false,
       "GetCSRFToken", session::GetCSRFToken},
      {83, "", init + "/session", false, main::CsrfRule::ExemptUnlessGet, false, "session", SessionResource},
      {18, "GET", init + "/{treeName}/schema/attributes", false, main::CsrfRule::Checked, false, "attributes",
       Attributes},
      {19, "POST", init + "/{treeName}/schema/attributes", false, main::CsrfRule::Checked, false,
       "addAttribute", AddAttribute},
      {1000, "POST", "/fixture/clock", false, main::CsrfRule::Exempt, false, "clock", AdvanceClock},
  };
  main::Router router(std::move(routes), config::QuorilModeOn(), main::CORSMiddleware);
  (void)main::AllowedOrigins();

  auto tls = http::TlsContext::Create(ReadFile(argv[1]), ReadFile(argv[2]));
  if (!tls) {
    std::cerr << tls.error().message << "\n";
    return 1;
  }
  http::ServerOptions options;
  options.bodyLimit = main::BodyLimitFor;
  options.ioThreads = 2;
  options.workerThreads = 4;
  http::Server server(*tls, router.AsHandler(), options);
  if (auto ok = server.Listen("127.0.0.1:0"); !ok) {
    std::cerr << ok.error().message << "\n";
    return 1;
  }
  if (auto ok = server.Start(); !ok) {
    std::cerr << ok.error().message << "\n";
    return 1;
  }
  std::cout << "listening " << server.Port() << std::endl;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  int sig = 0;
  sigwait(&stop, &sig);
  server.Stop(std::chrono::milliseconds(200));
  return 0;
}
