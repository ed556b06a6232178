/*
 * Runs the lock and the clean-up against real files in a temporary directory. The lock tests cover
 * waiting, release and a symbolic link in the lock's place; the clean-up test lays out near-miss
 * names beside genuine copies and checks which survive.
 */
#include "filelock/filelock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/files.hpp"

namespace quellis::filelock {
namespace {

using namespace std::chrono_literals;

TEST(FileLockTest, AHeldLockIsWaitedForUntilTheDeadline) {
  testsupport::TempDir dir;
  const std::string lockPath = dir / "store.lock";
  auto first = TakeLock(lockPath, 5s);
  ASSERT_TRUE(first.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(lockPath.c_str(), &st), 0);
  // The mask drops the file-type bits that stat() also reports, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // flock() locks belong to the open file: a second open in this process waits like another process.
  const auto start = std::chrono::steady_clock::now();
  auto second = TakeLock(lockPath, 300ms);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, LockFailure::Kind::TimedOut);
  // Only a lower bound is checked, since the retry sleep and scheduling can lengthen the wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ::close(*first);
  // Closing the first descriptor released the lock; the lock file itself remains, and taking it
  // again must succeed.
  auto third = TakeLock(lockPath, 5s);
  ASSERT_TRUE(third.has_value());
  ::close(*third);
}

TEST(FileLockTest, ALinkInThePlaceOfTheLockIsNotFollowed) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "target", "kept");
  std::filesystem::create_symlink(dir / "target", dir / "store.lock");
  auto taken = TakeLock(dir / "store.lock", 5s);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind, LockFailure::Kind::Open);
  // open() with O_NOFOLLOW reports ELOOP when the last path component is a symbolic link.
  EXPECT_EQ(taken.error().error, ELOOP);
  EXPECT_EQ(testsupport::ReadFile(dir / "target"), "kept");
}

TEST(FileLockTest, OnlyCopiesThatCarryTheMarkerAreRemoved) {
  testsupport::TempDir dir;
  struct Case {
    std::string name;
    bool removed;
  };
  // Each refused name breaks one part of the pattern: five or seven characters, a hyphen, a
  // missing marker, or another base name.
  const Case cases[] = {
      {"data.cfg.writing.x7Qp2Z", true},  // what mkstemp leaves
      {"data.cfg.writing.000000", true},   {"data.cfg.writing.x7Qp2", false},
      {"data.cfg.writing.x7Qp2Z9", false}, {"data.cfg.writing.x7-p2Z", false},
      {"data.cfg.x7Qp2Z", false},          {"data.cfg.backup", false},
      {"data.cfg.201912", false},          {"other.cfg.writing.x7Qp2Z", false},
  };
  for (const auto& c : cases) testsupport::WriteFile(dir / c.name, "old");
  std::filesystem::create_directory(dir / "data.cfg.writing.Dir123");  // only files are removed
  // The name fits the pattern and the target is a regular file, so only a check that does not
  // follow links keeps it.
  std::filesystem::create_symlink(dir / "data.cfg.backup", dir / "data.cfg.writing.Lnk123");
  EXPECT_EQ(CopyTemplate(dir / "data.cfg", ".writing"), dir / "data.cfg.writing.XXXXXX");
  RemoveStaleCopies(dir / "data.cfg", ".writing");
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data.cfg.writing.Dir123"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "data.cfg.writing.Lnk123"));
}

}  // namespace
}  // namespace quellis::filelock
