#include "main/startup.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "http/server.hpp"
#include "http/server_testing.hpp"

namespace quellis::main {
namespace {

TEST(StartupTest, ProbeUrlTakesOnlyThePortOfTheListenAddress) {
  EXPECT_EQ(ProbeUrl(":8000"), "https://localhost:8000/");
  EXPECT_EQ(ProbeUrl("127.0.0.1:8443"), "https://localhost:8443/");
}

TEST(StartupTest, TheProbeReportsOnceTheListenerAnswers) {
  http::testing::TempDir dir;
  http::testing::CertPair cert = http::testing::MakeCert(dir, "probe", "rsa");
  auto tls = http::TlsContext::Create(cert.chainPem, cert.keyPem);
  ASSERT_TRUE(tls) << tls.error().message;
  http::Server server(*tls, [](http::Request&, http::Response& res) { res.SetStatus(404); });
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  const std::string url = ProbeUrl(":" + std::to_string(server.Port()));

  std::mutex mu;
  std::condition_variable cv;
  int answers = 0;
  {
    // Nothing answers before the server starts: the probe keeps trying.
    SelfProbe probe(url, std::chrono::milliseconds(10), [&] {
      std::lock_guard lock(mu);
      ++answers;
      cv.notify_all();
    });
    EXPECT_FALSE(ProbeOnce(url));
    ASSERT_TRUE(server.Start());
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answers > 0; }));
  }
  EXPECT_EQ(answers, 1);
  server.Stop(std::chrono::milliseconds(100));
}

TEST(StartupTest, ADestroyedProbeStopsTrying) {
  // A port held but not listened on: every probe is refused at once, so the probe keeps trying
  // until it is destroyed. SO_REUSEADDR lets the listener below bind it while it is still held, so
  // that no other program can take it in between.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const std::string url = ProbeUrl(":" + port);

  // In the service the answer writes the start record; here it counts the records written.
  std::atomic<int> startRecords{0};
  {
    SelfProbe probe(url, std::chrono::milliseconds(5), [&] { ++startRecords; });
    EXPECT_FALSE(ProbeOnce(url));
  }

  // The listener answers only now, after the probe object is gone.
  http::testing::TempDir dir;
  http::testing::CertPair cert = http::testing::MakeCert(dir, "probe", "rsa");
  auto tls = http::TlsContext::Create(cert.chainPem, cert.keyPem);
  ASSERT_TRUE(tls) << tls.error().message;
  http::Server server(*tls, [](http::Request&, http::Response& res) { res.SetStatus(404); });
  ASSERT_TRUE(server.Listen("127.0.0.1:" + port));
  ::close(held);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(ProbeOnce(url));
  // The probe's thread ended with the object (its destructor joins it), before anything answered.
  EXPECT_EQ(startRecords, 0);
  server.Stop(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace quellis::main
