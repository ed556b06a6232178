// The pending OAuth states: anyone can open one, so the table is capped and drops the oldest.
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
  table_.Add("old", 10, 2);
  table_.Add("young", 20, 2);
  EXPECT_EQ(table_.RemoveOlderThan(15), 1u);
  table_.Add("next", 30, 2);
  table_.Add("last", 40, 2);  // drops "young", the oldest left
  EXPECT_EQ(table_.Size(), 2u);
  EXPECT_FALSE(table_.Take("young"));
  EXPECT_TRUE(table_.Take("next"));
  EXPECT_TRUE(table_.Take("last"));
}

}  // namespace
}  // namespace quellis::auth
