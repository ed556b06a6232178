/*
 * Checks the client's start counting, its error codes and its handling of the client lock, then
 * the random source beneath it. The client tests share one process-wide client, so their fixture
 * stops it and restores the replaceable parts after each test. Most of them judge the client from
 * outside, by whether a context can be made, and use the testing hooks for the count, the module
 * handle and the lock. The random tests have no fixture and undo their own changes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "cryptoclient/client_testing.hpp"
#include "cryptoclient/osa.hpp"
#include "cryptoclient/tessel_client.hpp"

namespace quellis::cryptoclient {
namespace {

// Only its address matters, as a non-null token.
int token;

class ClientTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so leftover starts or a fake library start cannot reach the
  // next test. Stopping everything also sets the count back to 0.
  void TearDown() override {
    Tessel_ShutdownAll();
    testing::SetLibraryStart(nullptr);
    testing::SetRandomDevice("");
  }
};

// Whether a forwarder reaches the library: a context can be made (and is released again).
bool Reachable() {
  // Flags must be 0 here: with bit 0 the call would start the client itself and a stopped client
  // would look reachable.
  TesselContext context = 0;
  if (Tessel_CreateContext(0, &context) != 0) return false;
  EXPECT_EQ(Tessel_DestroyContext(context), 0);
  return true;
}

TEST_F(ClientTest, StartsAreCountedAndTheLastReleaseStops) {
  ASSERT_EQ(Tessel_Init(&token), 0);
  ASSERT_EQ(Tessel_Init(&token), 0);
  EXPECT_EQ(testing::StartCount(), 2);
  EXPECT_NE(testing::ModuleHandle(), 0u);
  // The count goes from 2 to 1, so the client has to keep working; the next release takes it to 0.
  Tessel_Shutdown();
  EXPECT_TRUE(Reachable());
  Tessel_Shutdown();
  EXPECT_FALSE(Reachable());
  EXPECT_EQ(testing::ModuleHandle(), 0u);
  TesselContext context = 0;
  EXPECT_EQ(Tessel_CreateContext(0, &context), kClientNotStarted);
}

TEST_F(ClientTest, ShutdownAllStopsWhateverTheCount) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Tessel_Init(&token), 0);
  Tessel_ShutdownAll();
  EXPECT_EQ(testing::StartCount(), 0);
  EXPECT_FALSE(Reachable());
}

TEST_F(ClientTest, StrayReleaseDoesNotEatALaterStart) {
  // Takes the count from 0 to -1. If the next start merely added 1, two starts would give 1 and
  // the release below would stop the client; a fresh start sets the count to 1, so the sequence is
  // 1, 2, 1.
  Tessel_Shutdown();  // without a start
  ASSERT_EQ(Tessel_Init(&token), 0);
  ASSERT_EQ(Tessel_Init(&token), 0);
  Tessel_Shutdown();
  EXPECT_TRUE(Reachable());  // one start is still held
}

TEST_F(ClientTest, EveryForwarderAnswersMinus1496BeforeStart) {
  TesselContext context = 0;
  TesselObject object = 0;
  std::uint32_t count = 1;
  std::uint8_t buffer[32] = {};
  std::uint32_t length = sizeof buffer;
  // The made-up context 1 and the null pointers do no harm, because the started check comes before
  // any argument is used. The last two calls stand for the forwarders generated from the list of
  // unsupported calls.
  const int answers[] = {
      Tessel_CreateContext(0, &context),
      Tessel_DestroyContext(1),
      Tessel_GetRandom(1, buffer, 8),
      Tessel_FindObjectsInit(1, nullptr, 0),
      Tessel_FindObjects(1, &object, &count),
      Tessel_Encrypt(1, buffer, 16, buffer, &length),
      Tessel_Sign(1, buffer, 4, buffer, &length),
      Tessel_Verify(1, buffer, 4, buffer, 20),
      Tessel_Digest(1, nullptr),
      SSL_CalcMAC(1, nullptr),
  };
  for (int answer : answers) EXPECT_EQ(answer, kClientNotStarted);
}

// The null check comes before the start flag is taken, so a refused start changes neither the
// count nor the module handle.
TEST_F(ClientTest, NullTokenIsRefused) {
  EXPECT_EQ(Tessel_Init(nullptr), kClientNullToken);
  EXPECT_FALSE(Reachable());
}

// These answers need no start, and none is made here.
TEST_F(ClientTest, FixedAnswers) {
  EXPECT_EQ(Tessel_SetInitFlags(0), 0);
  EXPECT_EQ(Tessel_SetInitFlags(4), -1422);
  EXPECT_EQ(Tessel_GetModuleInfo(), -1400);
}

// A global because the replacement start is a plain function pointer, which cannot carry captured
// state.
int startAnswer;
int FakeStart(tessel::TesselModule, tessel::TesselLock*, std::uint32_t) { return startAnswer; }

TEST_F(ClientTest, FailedStartsAreTranslatedAndLeaveTheClientStopped) {
  // The last two pairs have no translation and must come back as they are.
  const std::pair<int, int> cases[] = {{-6, -1409}, {-5, -1422}, {-4, -1422}, {-2, -1499},
                                       {-1, -1497}, {-3, -3},    {-77, -77}};
  testing::SetLibraryStart(FakeStart);
  for (const auto& [library, client] : cases) {
    // Each round depends on the previous failure having been undone completely: a client left
    // started would only count this start and answer 0.
    startAnswer = library;
    EXPECT_EQ(Tessel_Init(&token), client) << library;
    EXPECT_EQ(testing::ModuleHandle(), 0u);
    EXPECT_FALSE(Reachable());
  }
}

TEST_F(ClientTest, TheLockIsFreeAfterEveryAnswer) {
  ASSERT_EQ(Tessel_Init(&token), 0);
  TesselContext context = 0;
  ASSERT_EQ(Tessel_CreateContext(0, &context), 0);
  EXPECT_TRUE(testing::ClientLockIsFree());
  // Offset from the one live context so that the handle is unknown to the library.
  EXPECT_EQ(Tessel_DestroyContext(context + 100), tessel::kTesselBadContext);  // a library error
  EXPECT_TRUE(testing::ClientLockIsFree());
  EXPECT_EQ(Tessel_GetInfo(context, nullptr), tessel::kTesselNotSupported);
  EXPECT_TRUE(testing::ClientLockIsFree());
  // The library forgets the module behind the client's back: it answers -1496 without having
  // released the lock, so the forwarder must.
  ASSERT_EQ(tessel::TesselX_Goodbye(testing::ModuleHandle()), 0);
  // The client's own flag still says started, so the call passes the first check, takes the lock
  // and gets -1496 from the library itself.
  EXPECT_EQ(Tessel_CreateContext(0, &context), kClientNotStarted);
  EXPECT_TRUE(testing::ClientLockIsFree());
  EXPECT_EQ(Tessel_CreateContext(0, &context), kClientNotStarted);  // no deadlock on the next call
}

TEST_F(ClientTest, CreateContextWithBit0StartsTheClientItself) {
  TesselContext context = 0;
  ASSERT_EQ(Tessel_CreateContext(1, &context), 0);
  // The count of 1 comes from the context call alone, as the test makes no other start.
  EXPECT_EQ(testing::StartCount(), 1);
  EXPECT_EQ(Tessel_DestroyContext(context), 0);
}

TEST_F(ClientTest, ThreadsStartCallAndReleaseTogether) {
  ASSERT_EQ(Tessel_Init(&token), 0);  // held throughout, so no release stops the client under a caller
  {
    // The threads join when the vector is destroyed at the end of this block, so the checks after
    // it see the final state.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([] {
        static int threadToken;
        for (int i = 0; i < 50; ++i) {
          ASSERT_EQ(Tessel_Init(&threadToken), 0);
          TesselContext context = 0;
          ASSERT_EQ(Tessel_CreateContext(0, &context), 0);
          std::uint8_t bytes[16];
          EXPECT_EQ(Tessel_GetRandom(context, bytes, sizeof bytes), 0);
          EXPECT_EQ(Tessel_DestroyContext(context), 0);
          // Matches the start of the same round: 8 threads with 50 rounds each add and remove 400
          // starts, leaving the one taken at the top.
          Tessel_Shutdown();
        }
      });
    }
  }
  EXPECT_EQ(testing::StartCount(), 1);
  EXPECT_TRUE(testing::ClientLockIsFree());
}

TEST(OsaGetRandom, NullBufferOrZeroLengthChangesNothing) {
  std::array<std::uint8_t, 8> bytes{1, 2, 3, 4, 5, 6, 7, 8};
  const auto before = bytes;
  // Both empty requests count as success, not as an error.
  EXPECT_EQ(OSA_GetRandom(nullptr, 8), 0);
  EXPECT_EQ(OSA_GetRandom(bytes.data(), 0), 0);
  EXPECT_EQ(bytes, before);
}

TEST(OsaGetRandom, FillsTheWholeBuffer) {
  // Chosen around the run length of 13: less than a run, exactly one, one with a single byte over,
  // and 100 = 7 * 13 + 9.
  for (std::uint32_t length : {1u, 13u, 14u, 100u}) {
    std::vector<std::uint8_t> a(length, 0);
    std::vector<std::uint8_t> b(length, 0);
    ASSERT_EQ(OSA_GetRandom(a.data(), length), 0);
    ASSERT_EQ(OSA_GetRandom(b.data(), length), 0);
    // Single bytes are not compared, since two random ones are equal once in 256 tries.
    if (length >= 13) {
      EXPECT_NE(a, b) << length;
    }
  }
}

TEST(OsaGetRandom, StirsEveryRunOfTheDeviceBytes) {
  // /dev/zero gives nothing but zeros: what comes out is the stirring alone, and it differs
  // between calls. Whole runs of 13 only: a shorter tail may be all zeros by chance (one byte: 1 in 256).
  testing::SetRandomDevice("/dev/zero");
  // 39 bytes are three whole runs, so the loop below looks at 0-12, 13-25 and 26-38 separately;
  // one check over the whole buffer would miss a run left at zero.
  std::vector<std::uint8_t> a(39, 0);
  std::vector<std::uint8_t> b(39, 0);
  ASSERT_EQ(OSA_GetRandom(a.data(), 39), 0);
  ASSERT_EQ(OSA_GetRandom(b.data(), 39), 0);
  testing::SetRandomDevice("");
  for (std::size_t run = 0; run < 39; run += 13) {
    auto end = a.begin() + static_cast<std::ptrdiff_t>(run + 13);
    EXPECT_TRUE(
        std::any_of(a.begin() + static_cast<std::ptrdiff_t>(run), end, [](auto v) { return v != 0; }));
  }
  EXPECT_NE(a, b);
}

TEST(OsaGetRandom, UnreadableDeviceIsReportedNotPaperedOver) {
  testing::SetRandomDevice("/nonexistent/random");
  // Filled with 0xAA so that the zeros expected below prove the failing call cleared the buffer.
  std::vector<std::uint8_t> bytes(16, 0xAA);
  EXPECT_NE(OSA_GetRandom(bytes.data(), 16), 0);
  EXPECT_EQ(bytes, std::vector<std::uint8_t>(16, 0));
  // The library reports the failure instead of handing out bytes.
  ASSERT_EQ(Tessel_Init(&token), 0);
  // Starting and making a context succeed even with the device unreadable; only the request for
  // random bytes fails.
  TesselContext context = 0;
  ASSERT_EQ(Tessel_CreateContext(0, &context), 0);
  EXPECT_EQ(Tessel_GetRandom(context, bytes.data(), 16), tessel::kTesselRandomFailed);
  // Done by hand because this test has no fixture: a client left running or a missing device would
  // carry over into later tests.
  Tessel_ShutdownAll();
  testing::SetRandomDevice("");
}

}  // namespace
}  // namespace quellis::cryptoclient
