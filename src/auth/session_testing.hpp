#pragma once
// Test support for the session modules (tests only): a session in the cache, and the directory
// connection such a session owns in tests.
#include <chrono>
#include <memory>
#include <string>

#include "auth/session.hpp"
#include "config/settings.hpp"
#include "logger/logger.hpp"
#include "support/clock.hpp"
#include "support/fake_conn.hpp"

namespace quellis::auth::testing {

using testsupport::FakeClock;

// A connection that fails every request and counts Close.
inline std::shared_ptr<testsupport::FakeConn> FailingConn() {
  auto conn = std::make_shared<testsupport::FakeConn>();
  conn->Failing();
  return conn;
}

// Stores a cookie session created at `now` with the configured idle and hard time-outs.
inline Session StoreSession(const std::string& id, TimePoint now, ldapclient::ConnPtr conn = nullptr,
                            const std::string& tree = "mytree") {
  Session s;
  s.ID = id;
  s.DN = "cn=admin,o=org";
  s.TreeName = tree;
  s.LDAPServer = "127.0.0.1:636";
  s.TimeOut = now + std::chrono::seconds(900);
  s.HardTimeOut = now + std::chrono::seconds(86400);
  s.LastUpdateTime = UnixSeconds(now);
  s.Conn = std::move(conn);
  SessionCache().Put(s);
  return s;
}

}  // namespace quellis::auth::testing
