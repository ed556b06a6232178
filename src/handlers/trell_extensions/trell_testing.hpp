#pragma once
// For the synchronization module's tests: the fake directory server with the driver tree and cn=schema
// (tests/peers/fakedir/engine_model.py), a connection to it, a session on that connection signed in
// with the route harness, and the tree's schema caches filled from the fake's cn=schema as a first
// login fills them.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "auth/session.hpp"
#include "ldapclient/conn.hpp"
#include "logger/logger.hpp"
#include "peers/fakedir_peer.hpp"
#include "schemacache/engine_schema.hpp"
#include "schemacache/schema_cache.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"

namespace quellis::trell_extensions::testing {

inline constexpr std::string_view kTree = "fakedir-tree";
inline constexpr std::string_view kUser = "cn=admin,o=org";
inline const std::string kServerSpecificOID = "2.16.840.1.113719.1.14.100.129";
inline const std::string kPrivilegesOID = "2.16.840.1.113719.1.27.100.103";

// A DN as the engine names objects and servers: its RDNs dotted, typed with the fake's tree.
inline std::string Typed(const std::string& dn) {
  std::string out = "." + dn + ".T=" + std::string(kTree) + ".";
  for (char& c : out) {
    if (c == ',') c = '.';
  }
  return out;
}

class TrellFakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto fake = testpeers::FakeDirPeer::Start();
    ASSERT_TRUE(fake) << fake.error();
    fake_ = fake->release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(fake_, nullptr);
    testsupport::ResetProcessState();
    logger::SetStderrForTest([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_ += line;
    });
    ASSERT_TRUE(fake_->ClearScript());
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    ASSERT_TRUE(Engine({{"action", "driver_tree"}}));
    conn_ = Dial();
    ASSERT_TRUE(conn_);
    // The caches a first login fills: the value codec's syntax table and the engine's attribute caches.
    schemacache::SetSchemaConn(std::string(kTree), conn_);
    ASSERT_FALSE(schemacache::GetComplexAttributeToSkarnSyntaxMap(std::string(kTree)));
    schemacache::InitializeAttributesSchema(std::string(kTree), conn_);
    ASSERT_TRUE(fake_->ClearRequests());
    session_ = MakeSession(true);
    harness_.SignIn(session_);
  }
  void TearDown() override {
    testsupport::ResetProcessState();
    if (conn_) conn_->Close();
  }

  ldapclient::ConnPtr Dial() {
    std::ifstream in(fake_->CaFile());
    std::stringstream pem;
    pem << in.rdbuf();
    auto ctx = ldapclient::NewClientContext({pem.str()});
    EXPECT_TRUE(ctx) << ctx.error();
    if (!ctx) return nullptr;
    auto conn = ldapclient::DialTLS("tcp", fake_->Address(), ldapclient::TLSConfig{*ctx, ""});
    EXPECT_TRUE(conn) << conn.error().Text();
    return conn ? *conn : nullptr;
  }

  // A session on the test's connection: simple bind (the user's own bind) or not (a bearer or OAuth
  // session, bound as the service account).
  auth::Session MakeSession(bool simple, bool engine = true) {
    auth::Session s;
    s.DN = std::string(kUser);
    s.Conn = conn_;
    s.SimpleLogIn = simple;
    s.LDAPServer = fake_->Address();
    s.TreeName = std::string(kTree);
    s.TrellInstalled = engine;
    return s;
  }

  // Back to the driver tree alone: entries a test put are gone (later suites search the same tree).
  static void ResetTree() {
    ASSERT_TRUE(fake_->ClearTree());
    ASSERT_TRUE(Engine({{"action", "driver_tree"}}));
  }

  static std::expected<nlohmann::json, std::string> Engine(nlohmann::json command) {
    command["cmd"] = "engine";
    return fake_->Command(std::move(command));
  }
  // A value row of the engine model.
  static void Values(const std::string& objectDN, const std::string& attribute,
                     std::vector<std::string> values, bool stream = false,
                     const std::string& serverDN = "cn=srv,o=system") {
    ASSERT_TRUE(Engine({{"action", "values"},
                        {"object", Typed(objectDN)},
                        {"server", Typed(serverDN)},
                        {"attribute", attribute},
                        {"values", values},
                        {"stream", stream}}));
  }

  // The requests received with this OID (extended) or of this kind.
  std::vector<testpeers::ReceivedRequest> Received(const std::string& opOrOid) {
    auto all = fake_->Requests();
    EXPECT_TRUE(all) << all.error();
    std::vector<testpeers::ReceivedRequest> out;
    if (!all) return out;
    for (auto& r : *all) {
      if (r.op == opOrOid || r.json.value("oid", "") == opOrOid) out.push_back(std::move(r));
    }
    return out;
  }

  std::string Log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  inline static testpeers::FakeDirPeer* fake_ = nullptr;
  ldapclient::ConnPtr conn_;
  auth::Session session_;
  testsupport::HandlerHarness harness_;
  std::mutex logMu_;
  std::string log_;
};

// For suites that put entries of their own: each test starts from, and leaves, the driver tree alone.
class TrellTreeTest : public TrellFakeTest {
 protected:
  void SetUp() override {
    TrellFakeTest::SetUp();
    ResetTree();
  }
  void TearDown() override {
    ResetTree();
    TrellFakeTest::TearDown();
  }
};

}  // namespace quellis::trell_extensions::testing
