#pragma once
// One reset of everything the service keeps process-wide, for the start and end of a test.
#include <gtest/gtest.h>

namespace quellis::testsupport {

// Puts back the state of process start: settings at their built-in defaults, the application and audit
// logs detached (with their test hooks), no sessions, OAuth states or anti-CSRF tokens, no tree marked
// initialised, no syntax OIDs, no schema caches, the allowed origins built again at their next use, and
// the real clock and random source.
void ResetProcessState();

// A fixture base that resets the process state before the fixture's own members are made (so a
// FakeClock member stays installed) and again after they are gone.
class FreshProcessTest : public ::testing::Test {
 protected:
  FreshProcessTest() { ResetProcessState(); }
  ~FreshProcessTest() override { ResetProcessState(); }
};

}  // namespace quellis::testsupport
