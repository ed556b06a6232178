/*
 * Tests the token life cycle through the public functions: issue, check, replace, refuse and
 * forget. Each test stores sessions under a fake clock, builds requests with the fixture's Request
 * helper, and then looks at the result or at the process-wide table. Random bytes can be replaced
 * through the seam, which makes failure and exact token values testable.
 */
#include "csrftoken/csrftoken.hpp"

#include <gtest/gtest.h>

#include "auth/session_testing.hpp"
#include "auth/sweeper.hpp"
#include "seam/seam.hpp"
#include "support/process_state.hpp"

namespace quellis::csrftoken {
namespace {

using auth::testing::FakeClock;
using auth::testing::StoreSession;

class CsrfTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table behind Tokens() outlives a single test, and several tests expect an exact Size(),
    // so nothing may carry over from the test before.
    testsupport::ResetProcessState();
    logger::SetStderrForTest([this](std::string_view line) { log_ += line; });
  }
  void TearDown() override { testsupport::ResetProcessState(); }
  static http::Request Request(std::optional<std::string> cookie,
                               std::optional<std::string> token = std::nullopt) {
    http::Request req;
    req.SetMethod("GET");
    req.SetTarget("/Quellis/v1/mytree/getanticsrftoken");
    // An absent cookie or token adds no header at all, which differs from an empty token: that one
    // is sent as an empty header.
    if (cookie) req.Header().Add("Cookie", "RSESSIONID=" + *cookie);
    if (token) req.Header().Add("X-CSRF-Token", *token);
    return req;
  }
  std::string Issue(const std::string& cookie) {
    auto token = IssueToken(Request(cookie));
    // The streamed error() is evaluated only when the expectation fails, so it is not called on a
    // token that exists.
    EXPECT_TRUE(token) << token.error();
    return token.value_or("");
  }
  std::string log_;
};

TEST_F(CsrfTokenTest, IssuedTokenPassesTheCheckOnlyForItsSession) {
  FakeClock clock;
  StoreSession("s1", clock.Now());
  StoreSession("s2", clock.Now());
  const std::string token = Issue("s1");
  EXPECT_EQ(token.size(), 24u);
  // The accepted set has 63 characters: 10 digits, 26 capitals, 26 small letters and the hyphen.
  EXPECT_EQ(token.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-"),
            std::string::npos);
  http::Response res;
  // Besides the matching pair, the cases cover a token cut to 23 characters, an empty and an
  // absent header, another stored session, no cookie, and a cookie that names no session.
  struct Case {
    std::optional<std::string> cookie;
    std::optional<std::string> header;
    bool ok;
  } cases[] = {
      {"s1", token, true},         {"s1", token.substr(1), false}, {"s1", "", false},
      {"s1", std::nullopt, false}, {"s2", token, false},           {std::nullopt, token, false},
      {"unknown", token, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckCSRFToken(res, Request(c.cookie, c.header)), c.ok)
        << c.cookie.value_or("-") << " " << c.header.value_or("-");
  }
  EXPECT_TRUE(Checksession(res, Request("s1")));
  EXPECT_FALSE(Checksession(res, Request("s2")));
}

TEST_F(CsrfTokenTest, ANewTokenReplacesTheOldOne) {
  FakeClock clock;
  StoreSession("s1", clock.Now());
  const std::string first = Issue("s1");
  const std::string second = Issue("s1");
  http::Response res;
  EXPECT_FALSE(CheckCSRFToken(res, Request("s1", first)));
  EXPECT_TRUE(CheckCSRFToken(res, Request("s1", second)));
}

TEST_F(CsrfTokenTest, NoSessionNoToken) {
  for (auto cookie : {std::optional<std::string>{}, std::optional<std::string>{"gone"}}) {
    auto token = IssueToken(Request(cookie));
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), "Token not found");
  }
  // A refusal must not leave an entry behind, not even an empty one for the unknown id.
  EXPECT_EQ(Tokens().Size(), 0u);
}

TEST_F(CsrfTokenTest, AFailingRandomSourceIssuesNoToken) {
  FakeClock clock;
  StoreSession("s1", clock.Now());
  // The session is valid here, so the refusal can come only from the random draw.
  seam::SetRandomForTest(
      [](std::size_t) { return std::expected<std::string, std::string>(std::unexpect, "broken"); });
  auto token = IssueToken(Request("s1"));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "CSRF TOKEN NOT GENERATED");
  EXPECT_EQ(Tokens().Size(), 0u);
}

// Tokens come from the service's one random source: byte 65 is "2" (65 modulo 63).
TEST_F(CsrfTokenTest, TokensAreDrawnFromTheServiceRandomSource) {
  FakeClock clock;
  StoreSession("s1", clock.Now());
  seam::SetRandomForTest(
      [](std::size_t n) { return std::expected<std::string, std::string>(std::string(n, 'A')); });
  EXPECT_EQ(Issue("s1"), std::string(24, '2'));
}

TEST_F(CsrfTokenTest, TheTokenGoesWhenItsSessionEnds) {
  FakeClock clock;
  StoreSession("s1", clock.Now());
  auth::Session expiring = StoreSession("s2", clock.Now());
  Issue("s1");
  Issue("s2");
  // Both tokens must exist first, or the checks below would pass without any removal.
  ASSERT_EQ(Tokens().Size(), 2u);
  auth::SessionCache().Del("s1");
  EXPECT_FALSE(Tokens().Has("s1"));
  // The two sessions end in different ways: s1 by an explicit Del, s2 by the sweep after 901
  // seconds. Both must reach the table's listener.
  clock.Advance(std::chrono::seconds(901));
  auth::cleanupSessionCache(clock.Now());
  EXPECT_EQ(Tokens().Size(), 0u);
}

}  // namespace
}  // namespace quellis::csrftoken
