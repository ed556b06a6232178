#include "main/startup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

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
  std::atomic<int> answers{0};
  {
    SelfProbe probe("https://localhost:1/", std::chrono::milliseconds(5), [&] { ++answers; });
  }
  EXPECT_EQ(answers, 0);
}

}  // namespace
}  // namespace quellis::main
