// The values of role assignments read back: ancestors of a user, interval numbering and pairing, and
// the per-role lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "handlers/rbs/rbs.hpp"

namespace quellis::rbs {
namespace {

using Strings = std::vector<std::string>;

TEST(RbsAssignments, AncestorsKeepEscapedCommasInTheirRdn) {
  const struct {
    std::string_view dn;
    Strings ancestors;
  } cases[] = {
      {"cn=u,ou=a,o=b", {"o=b", "ou=a,o=b", "cn=u,ou=a,o=b"}},
      {"cn=a\\,b,ou=rbs,o=org", {"o=org", "ou=rbs,o=org", "cn=a\\,b,ou=rbs,o=org"}},
      // An escaped backslash ends its escape: the comma after it separates.
      {"cn=a\\\\,o=org", {"o=org", "cn=a\\\\,o=org"}},
      {"o=org", {"o=org"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(AncestorDNs(c.dn), c.ancestors) << c.dn;
}

TEST(RbsAssignments, IntervalsFollowTheLastValueAndNeverReuseOne) {
  const struct {
    Strings trusteeOf, members;
    size_t count;
    std::optional<std::vector<uint64_t>> intervals;
  } cases[] = {
      {{}, {}, 1, std::vector<uint64_t>{1}},
      {{"#3#0"}, {"cn=a#0#0"}, 2, std::vector<uint64_t>{1, 2}},
      // The last value read, not the largest, sets the start.
      {{"ou=x#0#12", "ou=y#0#7"}, {}, 2, std::vector<uint64_t>{8, 9}},
      // A start that is already held moves past the largest number held.
      {{"ou=u#0#1", "#0#0"}, {"cn=a#0#0", "cn=u#0#1"}, 1, std::vector<uint64_t>{2}},
      {{"ou=u#0#3", "#0#0"}, {"cn=u#0#3", "cn=v#0#1"}, 3, std::vector<uint64_t>{4, 5, 6}},
      // No decimal interval in the last value.
      {{"#3#0", "ou=x,o=org#0#z"}, {}, 1, std::nullopt},
      {{"ou=x#0"}, {}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextIntervals(c.trusteeOf, c.members, c.count), c.intervals)
        << ::testing::PrintToString(c.trusteeOf);
  }
}

TEST(RbsAssignments, AMemberValuePairsWithTheOneTrusteeValueOfItsInterval) {
  const Strings trusteeOf = {"ou=unit1,o=org#0#1", "#0#0", "ou=a#2#5", "ou=b#2#5", "short#1"};
  const struct {
    std::string_view member;
    std::optional<size_t> partner;
  } cases[] = {
      {"cn=u1,o=org#0#1", 0},     {"cn=a,o=org#0#0", 1}, {"cn=x#0#5", std::nullopt},  // two values hold 5
      {"cn=x#0#9", std::nullopt},                                                     // none holds 9
      {"cn=x#0", std::nullopt},                                                       // no interval
  };
  for (const auto& c : cases) EXPECT_EQ(PartnerOf(trusteeOf, c.member), c.partner) << c.member;
}

TEST(RbsAssignments, OneRoleIsChangedByOneRequestAtATime) {
  std::atomic<int> inside{0}, most{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    // The same role in other letter cases is the same role.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) {
        RoleLock lock(i % 2 ? "cn=R,o=org" : "CN=r,O=ORG");
        most = std::max(most.load(), ++inside);
        --inside;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(most.load(), 1);

  // Another role is not held up.
  RoleLock held("cn=a,o=org");
  std::jthread other([] { RoleLock lock("cn=b,o=org"); });
}

}  // namespace
}  // namespace quellis::rbs
