// The LOGIN mechanism, the rule for credentials on plain connections and the address splitter.
#include "smtp/smtp.hpp"

#include <gtest/gtest.h>

namespace quellis::smtp {
namespace {

using namespace std::string_literals;

TEST(LoginAuthTest, ChallengesAreNormalisedBeforeTheyAreAnswered) {
  // The error texts show the normalised form: "Password::" is reported as "password:", so just one
  // trailing colon is dropped. The s suffix keeps the final NUL of "User Name\0" in the string; a
  // plain literal would be cut there. With `more` false even "Username:" gets no answer.
  struct Case {
    std::string challenge;
    bool more;
    std::optional<std::string> answer;
    std::string error;
  } cases[] = {
      {" Username: ", true, "user", ""},
      {"PASSWORD:", true, "secret", ""},
      {"username", true, "user", ""},
      {"Password::", true, std::nullopt, "unexpected server challenge: password:"},
      {"Login:", true, std::nullopt, "unexpected server challenge: login"},
      {"User Name\0"s, true, std::nullopt, "unexpected server challenge: user name\0"s},
      {"Username:", false, std::nullopt, ""},
      {"2.7.0 Authentication successful", false, std::nullopt, ""},
  };
  // The exchange opens with the mechanism name alone; the user name waits for the server's first
  // challenge.
  auto start = loginAuth("user", "secret").Start(ServerInfo{"h", false, {}});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->first, "LOGIN");
  EXPECT_FALSE(start->second);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    // A fresh mechanism for each: one answers only the two challenges of a login.
    loginAuth auth("user", "secret");
    auto next = auth.Next(c.challenge, c.more);
    // A case without an error text must succeed, yet its answer may be nullopt, meaning there is
    // nothing to send.
    if (!c.error.empty()) {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error(), c.error);
      continue;
    }
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, c.answer);
  }
}

TEST(LoginAuthTest, AnswersTheTwoChallengesOfALoginAndNoMore) {
  loginAuth auth("user", "secret");
  // Folds the three outcomes (error, answer, nothing to send) into one string, so that each step
  // below is a single comparison against the same mechanism.
  auto next = [&](std::string_view challenge, bool more) -> std::string {
    auto r = auth.Next(challenge, more);
    if (!r) return "error: " + r.error();
    return *r ? **r : "no answer";
  };
  EXPECT_EQ(next("Username:", true), "user");
  EXPECT_EQ(next("Username:", true), "user");
  // The limit counts challenges, not kinds: two user name prompts use it up, so the password is
  // refused although it was not asked for before.
  EXPECT_EQ(next("Password:", true), "error: too many server challenges");
  // The server's closing text still ends the exchange.
  EXPECT_EQ(next("2.7.0 Authentication successful", false), "no answer");
}

TEST(AuthPolicyTest, PlainTextCredentialsGoOnlyToLoopback) {
  struct Case {
    bool encrypted;
    std::string address;
    bool allowed;
  } cases[] = {
      {false, "127.0.0.1", true},  {false, "127.8.9.10", true},
      {false, "::1", true},        {false, "::ffff:127.0.0.1", true},
      {false, "192.0.2.1", false}, {false, "2001:db8::1", false},
      {false, "", false},          {false, "localhost", false},
      {true, "192.0.2.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(AuthAllowed(c.encrypted, c.address), c.allowed);
  }
}

TEST(SplitHostPortTest, HostAndPortOrTheReason) {
  // Brackets are stripped from the host, and an empty host or port is accepted as long as the
  // colon is there. An IPv6 address needs its brackets: in "::1:25" the port could not be told
  // from the address.
  struct Case {
    std::string in;
    std::string host, port, error;
  } cases[] = {
      {"h:25", "h", "25", ""},
      {"[::1]:587", "::1", "587", ""},
      {":25", "", "25", ""},
      {"h:", "h", "", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"::1:25", "", "", "address ::1:25: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:25", "", "", "address [::1:25: missing ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    if (!c.error.empty()) {
      // The fatal form stops the test here, because error() may not be read from a result that
      // holds a value.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

}  // namespace
}  // namespace quellis::smtp
