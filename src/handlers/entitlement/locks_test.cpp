// Editor lock values: reading the stored text, their age and the client host they are tied to.
#include "handlers/entitlement/locks.hpp"

#include <gtest/gtest.h>

namespace quellis::entitlement {
namespace {

TEST(EditLocks, StoredValuesRead) {
  struct Case {
    std::string value;
    bool wellFormed;
    std::string owner, host;
    std::optional<int64_t> taken;
    std::string shownDN, shownPath;
  } cases[] = {
      {"uid=u1,o=org#0#127.0.0.1#1700000000", true, "uid=u1,o=org", "127.0.0.1", 1700000000,
       "/o=org%2Fuid=u1", "127.0.0.1"},
      {"uid=u1,o=org#0#127.0.0.1", true, "uid=u1,o=org", "127.0.0.1", std::nullopt, "/o=org%2Fuid=u1",
       "127.0.0.1"},
      // A host with "#" in it and no time: everything after the type is the host.
      {"uid=u1,o=org#0#a#b", true, "uid=u1,o=org", "a#b", std::nullopt, "/o=org%2Fuid=u1", "a#b"},
      {"uid=u1,o=org#0#::1#5", true, "uid=u1,o=org", "::1", 5, "/o=org%2Fuid=u1", "::1"},
      {"uid=u1,o=org#0", false, "", "", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    const EditLock lock = ParseEditLock(c.value);
    EXPECT_EQ(lock.wellFormed, c.wellFormed) << c.value;
    EXPECT_EQ(lock.ownerDN, c.owner) << c.value;
    EXPECT_EQ(lock.host, c.host) << c.value;
    EXPECT_EQ(lock.taken, c.taken) << c.value;
    const auto shown = LockPath(lock);
    EXPECT_EQ(shown.VolumeDN, c.shownDN) << c.value;
    EXPECT_EQ(shown.VolumePath, c.shownPath) << c.value;
  }
  EXPECT_EQ(ParseEditLock(FormEditLock("uid=u1,o=org", "::1", 7)).taken, 7);
}

TEST(EditLocks, AgeAgainstTheTimeOut) {
  const EditLock fresh = ParseEditLock("a=b#0#h#1000");
  const EditLock timeless = ParseEditLock("a=b#0#h");
  EXPECT_FALSE(IsExpired(fresh, 1000 + 3600, 3600));
  EXPECT_TRUE(IsExpired(fresh, 1000 + 3601, 3600));
  EXPECT_FALSE(IsExpired(timeless, 1'000'000'000, 3600));
}

}  // namespace
}  // namespace quellis::entitlement
