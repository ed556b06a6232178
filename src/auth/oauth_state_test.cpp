// The pending OAuth states: anyone can open one, so the table is capped and drops the oldest of the
// client that holds the most.
#include "auth/oauth_state.hpp"

#include <gtest/gtest.h>

#include <string>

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

TEST_F(OAuthStateTest, TheCapComesFromTheSetting) {
  config::Set(config::Id::MaxOAuthStates, "3");
  for (const char* s : {"a", "b", "c", "d"}) table_.Add(s, 1);
  EXPECT_EQ(table_.Size(), 3u);
  EXPECT_FALSE(table_.Take("a"));
  // Entered again, a state counts as the newest.
  table_.Add("b", 2);
  table_.Add("e", 2);
  EXPECT_TRUE(table_.Take("b"));
  EXPECT_FALSE(table_.Take("c"));
  EXPECT_TRUE(table_.Take("d"));
  EXPECT_TRUE(table_.Take("e"));
  EXPECT_EQ(table_.Size(), 0u);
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

// One client asking for states without end pushes out only its own: a flow another browser began
// earlier still finds its state.
TEST_F(OAuthStateTest, OneClientCannotPushOutAnothersStates) {
  config::Set(config::Id::MaxOAuthStates, "50");
  table_.Add("victim", 1, "192.0.2.7");
  for (int i = 0; i < 100; ++i) table_.Add("flood-" + std::to_string(i), 2 + i, "198.51.100.1");
  EXPECT_EQ(table_.Size(), 50u);
  EXPECT_TRUE(table_.Take("flood-99"));
  EXPECT_FALSE(table_.Take("flood-50"));
  // When clients hold equal shares the newcomer's share comes from the one that holds the most.
  table_.ClearForTest();
  config::Set(config::Id::MaxOAuthStates, "4");
  for (const char* s : {"a1", "a2", "a3"}) table_.Add(s, 1, "a");
  table_.Add("b1", 2, "b");
  table_.Add("b2", 3, "b");  // drops a1
  table_.Add("b3", 4, "b");  // a and b hold two each: b's own b1 goes
  EXPECT_FALSE(table_.Take("a1"));
  EXPECT_FALSE(table_.Take("b1"));
  for (const char* s : {"a2", "a3", "b2", "b3"}) EXPECT_TRUE(table_.Take(s)) << s;
  EXPECT_EQ(table_.Size(), 0u);
}

}  // namespace
}  // namespace quellis::auth
