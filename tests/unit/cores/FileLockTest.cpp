/*
 * Checks that a lock object opens and locks a file in its constructor, and unlocks and closes it
 * when its scope ends. The first three tests run against a fake file system and compare its
 * recorded operations, held locks and open descriptors. The last two use a mock that makes unlock
 * or close throw, with the calls expected in strict sequence, to pin down which errors get out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "cores/FileLock.h"
#include "exceptions/XSystemError.h"
#include "exceptions/XTimeoutError.h"
#include "tests/support/FakeFileSystem.h"
#include "tests/support/Mocks.h"

namespace {

using Operation = Testing::FakeFileSystem::Operation;
using ::testing::_;
using ::testing::Return;
using ::testing::Throw;

constexpr const char* Path = "/tmp/core_pids_2.lock";

Interfaces::Deadline Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(5); }

TEST(FileLockTest, HoldsTheLockForItsScopeThenUnlocksAndCloses) {
  Testing::FakeFileSystem fileSystem;
  {
    Cores::FileLock lock(fileSystem, Path, Soon());
    EXPECT_EQ(fileSystem.HeldLocks(), std::set<std::string>{Path});
  }
  EXPECT_EQ(
      fileSystem.operations,
      (std::vector<Operation>{
          {"open", Path, ""}, {"lock", Path, ""}, {"unlock", Path, ""}, {"close", Path, ""}}));
  EXPECT_TRUE(fileSystem.IsFile(Path)) << "taking the lock creates the registry file";
  EXPECT_EQ(fileSystem.OpenDescriptors(), 0u);
}

TEST(FileLockTest, LockNotTakenClosesTheDescriptorAndPassesTheError) {
  Testing::FakeFileSystem fileSystem;
  fileSystem.HoldLockElsewhere(Path);
  try {
    Cores::FileLock lock(fileSystem, Path, Soon());
    FAIL() << "the lock was taken";
  } catch (const Exceptions::XTimeoutError& error) {
    // 100 is the descriptor the fake gave to this test's first open, so an extra open before the
    // lock would change the text.
    EXPECT_STREQ(error.what(),
                 "Timeout reached while trying to acquire lock on file descriptor: 100, errno: 11 "
                 "(Resource temporarily unavailable)");
  }
  // A refused lock leaves no lock entry and must not lead to an unlock, only to the close.
  EXPECT_EQ(fileSystem.operations,
            (std::vector<Operation>{{"open", Path, ""}, {"close", Path, ""}}));
  EXPECT_EQ(fileSystem.OpenDescriptors(), 0u);
}

TEST(FileLockTest, MovedHoldersReleaseOnceAndAssignmentReleasesTheOldLock) {
  Testing::FakeFileSystem fileSystem;
  {
    std::vector<Cores::FileLock> locks;
    locks.emplace_back(fileSystem, "/tmp/a", Soon());
    locks.emplace_back(fileSystem, "/tmp/b", Soon());  // moves the first on reallocation
    Cores::FileLock moved(std::move(locks.front()));
    // The front element was emptied by the move above, so assigning to it releases nothing and
    // /tmp/a stays held through moved.
    locks.front() = Cores::FileLock(fileSystem, "/tmp/c", Soon());
    EXPECT_EQ(fileSystem.HeldLocks(), (std::set<std::string>{"/tmp/a", "/tmp/b", "/tmp/c"}));
    // Here the target still owns /tmp/a, which must be released before it takes over /tmp/b.
    moved = std::move(locks.back());
    EXPECT_EQ(fileSystem.HeldLocks(), (std::set<std::string>{"/tmp/b", "/tmp/c"}));
  }
  EXPECT_TRUE(fileSystem.HeldLocks().empty());
  EXPECT_EQ(fileSystem.OpenDescriptors(), 0u);
  std::size_t closes = 0;
  for (const auto& operation : fileSystem.operations) closes += operation.kind == "close";
  // Three opens give three closes: a moved-from holder that still closed its descriptor would
  // raise the count.
  EXPECT_EQ(closes, 3u);
}

TEST(FileLockTest, FailedUnlockStillClosesAndNeverThrows) {
  Testing::MockFileSystem fileSystem;
  const auto failure =
      Exceptions::SystemErrorFromErrno(EBADF, "Failed to unlock file descriptor: 7");
  ::testing::InSequence order;
  EXPECT_CALL(fileSystem, FileOpen(std::filesystem::path(Path))).WillOnce(Return(7));
  EXPECT_CALL(fileSystem, TryFileLockUntil(7, _));
  EXPECT_CALL(fileSystem, FileUnlock(7)).WillOnce(Throw(failure));
  EXPECT_CALL(fileSystem, FileClose(7)).WillOnce(Throw(failure));
  // The braces put the destructor inside the checked statement; an exception leaving a noexcept
  // destructor would end the whole test program.
  EXPECT_NO_THROW({ Cores::FileLock lock(fileSystem, Path, Soon()); });
}

TEST(FileLockTest, FailedCloseAfterARefusedLockKeepsTheLockError) {
  Testing::MockFileSystem fileSystem;
  ::testing::InSequence order;
  EXPECT_CALL(fileSystem, FileOpen(_)).WillOnce(Return(7));
  EXPECT_CALL(fileSystem, TryFileLockUntil(7, _))
      .WillOnce(Throw(Exceptions::XTimeoutError("Timeout reached")));
  EXPECT_CALL(fileSystem, FileClose(7))
      .WillOnce(Throw(Exceptions::SystemErrorFromErrno(EIO, "Failed to close file descriptor: 7")));
  // The constructor throws, so no destructor runs: it has to close descriptor 7 itself, and
  // swallow the close error so that the timeout reaches the caller.
  EXPECT_CALL(fileSystem, FileUnlock(_)).Times(0);
  try {
    Cores::FileLock lock(fileSystem, Path, Soon());
    FAIL() << "the lock was taken";
  } catch (const Exceptions::XTimeoutError& error) {
    EXPECT_STREQ(error.what(), "Timeout reached");
  }
}

}  // namespace
