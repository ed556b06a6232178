#pragma once
// For tests only: a fixture with the fake directory server, started once for the test suite, and a new
// TLS connection to it for every test, made after the server's script and recorded requests are cleared.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ldapclient/conn.hpp"
#include "peers/fakedir_peer.hpp"

namespace quellis::ldapclient::testing {

class FakeDirConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto fake = testpeers::FakeDirPeer::Start();
    ASSERT_TRUE(fake) << fake.error();
    fake_ = std::move(*fake).release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(fake_, nullptr);
    ASSERT_TRUE(fake_->ClearScript());
    ASSERT_TRUE(fake_->ClearRequests());
    std::ifstream in(fake_->CaFile());
    std::stringstream pem;
    pem << in.rdbuf();
    auto ctx = NewClientContext({pem.str()});
    ASSERT_TRUE(ctx) << ctx.error();
    auto conn = DialTLS("tcp", fake_->Address(), TLSConfig{*ctx, ""});
    ASSERT_TRUE(conn) << conn.error().Text();
    conn_ = *conn;
  }
  void TearDown() override {
    if (conn_) conn_->Close();
  }

  inline static testpeers::FakeDirPeer* fake_ = nullptr;
  ConnPtr conn_;
};

}  // namespace quellis::ldapclient::testing
