#pragma once
// Test support for the ldap module's tests: one slapd and one fake directory server for the whole test
// program, and a trust directory holding their CA.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "config/settings.hpp"
#include "ldap/connections.hpp"
#include "logger/logger.hpp"
#include "peers/fakedir_peer.hpp"
#include "peers/slapd_peer.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace quellis::ldap::testing {

class Peers : public ::testing::Environment {
 public:
  static Peers& Get() {
    static Peers* peers = [] {
      auto* p = new Peers;
      ::testing::AddGlobalTestEnvironment(p);
      return p;
    }();
    return *peers;
  }

  // Started on first use, stopped when the test program ends.
  testpeers::SlapdPeer& Slapd() {
    if (!slapd_) {
      auto s = testpeers::SlapdPeer::Start();
      if (!s) throw std::runtime_error("slapd: " + s.error());
      slapd_ = std::move(*s);
    }
    return *slapd_;
  }
  testpeers::FakeDirPeer& Fake() {
    if (!fake_) {
      auto f = testpeers::FakeDirPeer::Start();
      if (!f) throw std::runtime_error("fakedir: " + f.error());
      fake_ = std::move(*f);
    }
    return *fake_;
  }

  void TearDown() override {
    fake_.reset();
    slapd_.reset();
  }

 private:
  std::unique_ptr<testpeers::SlapdPeer> slapd_;
  std::unique_ptr<testpeers::FakeDirPeer> fake_;
};

using testsupport::LogCapture;
using testsupport::TempDir;

// Makes TlsConfig trust exactly the test CA (shared by slapd and the fake server, or each its own).
inline void TrustCAs(const TempDir& dir, const std::vector<std::string>& caFiles) {
  int i = 0;
  for (const auto& f : caFiles) {
    std::filesystem::copy_file(f, dir.Path() + "/ca" + std::to_string(i++) + ".pem",
                               std::filesystem::copy_options::overwrite_existing);
  }
  config::Set(config::Id::BackendServerCertificateFile, dir.Path() + "/");
  SetupTLS();
}

// An address on 127.0.0.1 on which nothing listens.
inline std::string ClosedAddress() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// A fixture with a new TLS connection to the shared fake directory server for every test, made after the
// server's script and recorded requests are cleared, trusting only its CA.
class FakeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& fake = Peers::Get().Fake();
    ASSERT_TRUE(fake.ClearScript());
    ASSERT_TRUE(fake.ClearRequests());
    TrustCAs(trust_, {fake.CaFile()});
    auto conn = ldapclient::DialTLS("tcp", fake.Address(), TlsConfig());
    ASSERT_TRUE(conn) << conn.error().Text();
    conn_ = *conn;
  }
  void TearDown() override {
    if (conn_) conn_->Close();
  }

  TempDir trust_;
  ldapclient::ConnPtr conn_;
};

}  // namespace quellis::ldap::testing
