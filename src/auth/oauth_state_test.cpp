// The pending OAuth states: anyone can open one, so the table is capped and drops the oldest of the
// client that holds the most.
#include "auth/oauth_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/settings.hpp"

namespace quellis::auth {
namespace {

class OAuthStateTest : public ::testing::Test {
 protected:
  void SetUp() override { config::ResetToBuiltInDefaults(); }
  void TearDown() override { config::ResetToBuiltInDefaults(); }
  OpenIdStateTable table_;
};

TEST_F(OAuthStateTest, AFloodOfRequestsKeepsTheNewestUpToTheCap) {
  constexpr int kRequests = 100000;
  for (int i = 0; i < kRequests; ++i) table_.Add("state-" + std::to_string(i), 1000 + i);
  EXPECT_EQ(table_.Size(), config::DefaultMaxOAuthStates);
  EXPECT_FALSE(table_.Take("state-0"));
  EXPECT_FALSE(table_.Take("state-" + std::to_string(kRequests - config::DefaultMaxOAuthStates - 1)));
  EXPECT_TRUE(table_.Take("state-" + std::to_string(kRequests - config::DefaultMaxOAuthStates)));
  EXPECT_TRUE(table_.Take("state-" + std::to_string(kRequests - 1)));
  EXPECT_EQ(table_.Size(), config::DefaultMaxOAuthStates - 2);
}

// Which states a full table keeps: each row enters (state, client) pairs in order under a cap, and
// names the states left. (A flood from one address beside another's login is shown through the
// OAuth routes.)
TEST_F(OAuthStateTest, AFullTableDropsTheOldestStateOfTheClientHoldingTheMost) {
  struct Case {
    const char* what;
    std::size_t cap;
    std::vector<std::pair<std::string, std::string>> added;
    std::vector<std::string> kept;
  } cases[] = {
      {"one client: its oldest", 3, {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}}, {"b", "c", "d"}},
      {"entered again, a state counts as the newest",
       3,
       {{"a", ""}, {"b", ""}, {"c", ""}, {"b", ""}, {"e", ""}},
       {"c", "b", "e"}},
      {"the client holding the most gives one up",
       4,
       {{"a1", "a"}, {"a2", "a"}, {"a3", "a"}, {"b1", "b"}, {"b2", "b"}},
       {"a2", "a3", "b1", "b2"}},
      {"the newcomer's own when it is among those holding the most",
       4,
       {{"a2", "a"}, {"a3", "a"}, {"b1", "b"}, {"b2", "b"}, {"b3", "b"}},
       {"a2", "a3", "b2", "b3"}},
      {"among clients holding as many, the oldest state, whatever the address's text",
       3,
       {{"early", "0.0.0.0"}, {"later", "9.9.9.9"}, {"last", "8.8.8.8"}, {"new", "5.5.5.5"}},
       {"later", "last", "new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    table_.ClearForTest();
    int64_t now = 1;
    for (const auto& [state, client] : c.added) table_.Add(state, now++, client, c.cap);
    EXPECT_EQ(table_.Size(), c.kept.size());
    for (const auto& state : c.kept) EXPECT_TRUE(table_.Take(state)) << state;
  }
  // The cap comes from the setting.
  table_.ClearForTest();
  config::Set(config::Id::MaxOAuthStates, "3");
  for (const char* s : {"a", "b", "c", "d"}) table_.Add(s, 1);
  EXPECT_EQ(table_.Size(), 3u);
  EXPECT_FALSE(table_.Take("a"));
}

TEST_F(OAuthStateTest, SweepAndTakeKeepTheOrderConsistent) {
  table_.Add("old", 10, "", 2);
  table_.Add("young", 20, "", 2);
  EXPECT_EQ(table_.RemoveOlderThan(15), 1u);
  table_.Add("next", 30, "", 2);
  table_.Add("last", 40, "", 2);  // drops "young", the oldest left
  EXPECT_EQ(table_.Size(), 2u);
  EXPECT_FALSE(table_.Take("young"));
  EXPECT_TRUE(table_.Take("next"));
  EXPECT_TRUE(table_.Take("last"));
}

}  // namespace
}  // namespace quellis::auth
