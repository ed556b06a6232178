// A GoogleTest fixture base for suites that share one private slapd (tests/peers): started once per
// suite, stopped after it; each test starts from a clean process state with the log kept off stderr.
// Link quellis_testpeers and quellis_testsupport.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "auth/session.hpp"
#include "ldapclient/conn.hpp"
#include "logger/logger.hpp"
#include "peers/slapd_peer.hpp"
#include "support/process_state.hpp"

namespace quellis::testsupport {

class SlapdSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto peer = testpeers::SlapdPeer::Start();
    ASSERT_TRUE(peer) << peer.error();
    slapd_ = std::move(*peer).release();
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(slapd_, nullptr);
    ResetProcessState();
    logger::SetStderrForTest([](std::string_view) {});
  }
  void TearDown() override { ResetProcessState(); }

  // A TLS connection to the suite's slapd bound as `dn`; null (with a failed expectation) when that
  // does not work.
  static ldapclient::ConnPtr Dial(const std::string& dn, const std::string& password) {
    const auto& info = slapd_->Info();
    auto ctx = ldapclient::NewClientContext({testpeers::ReadTextFile(info.caFile)});
    EXPECT_TRUE(ctx) << ctx.error();
    if (!ctx) return nullptr;
    auto conn = ldapclient::DialTLS("tcp", info.address, ldapclient::TLSConfig{*ctx, ""});
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return nullptr;
    auto bound = (*conn)->Bind(dn, password);
    EXPECT_TRUE(bound) << bound.error().Text();
    if (!bound) return nullptr;
    return *conn;
  }
  // Bound as the tree's first person, as a login's session connection is.
  static ldapclient::ConnPtr UserConn() {
    const auto& user = slapd_->Info().users.at(0);
    return Dial(user.dn, user.password);
  }
  // A simple-bind session of the tree's first person on a connection of its own (null connection, with
  // a failed expectation, when the bind does not work).
  static auth::Session UserSession() {
    auth::Session session;
    session.Conn = UserConn();
    session.DN = slapd_->Info().users.at(0).dn;
    session.SimpleLogIn = true;
    session.TreeName = slapd_->Info().treeName;
    session.LDAPServer = slapd_->Info().address;
    return session;
  }

  static inline testpeers::SlapdPeer* slapd_ = nullptr;
};

}  // namespace quellis::testsupport
