/*
 * Checks that the locations follow QUELLIS_ROOT, and that a root with a trailing slash gives the
 * same path as one without.
 */
#include "paths/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Paths, PrefixComesFromEnvironment) {
  struct Case {
    const char* root;
    const char* want;
  } cases[] = {
      {nullptr, "/var/opt/vestrane/Quellis/log/quellis.log"},
      {"/tmp/q", "/tmp/q/var/opt/vestrane/Quellis/log/quellis.log"},
      {"/tmp/q/", "/tmp/q/var/opt/vestrane/Quellis/log/quellis.log"},
  };
  for (const auto& c : cases) {
    // A null root stands for an unset variable, as setenv needs a real string.
    if (c.root)
      setenv("QUELLIS_ROOT", c.root, 1);
    else
      unsetenv("QUELLIS_ROOT");
    EXPECT_EQ(quellis::paths::AppLogFile(), c.want);
  }
  // The last case leaves the variable set, which would prefix the paths below.
  unsetenv("QUELLIS_ROOT");
  EXPECT_EQ(quellis::paths::SorbelConfigFile(), "/etc/opt/vestrane/sorbel64.cfg");
  EXPECT_EQ(quellis::paths::CustomConfigFile(), "/etc/opt/vestrane/Quellis/conf/CustomConfig.json");
}

}  // namespace
