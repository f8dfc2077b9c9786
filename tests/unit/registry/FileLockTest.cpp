/*
 * Drives the registry's file lock through taking, waiting, moving, releasing and retrying. Most
 * tests use a fake file system that logs its operations, so the exact order of opens, locks,
 * unlocks and closes can be compared; a mock takes over where a call has to throw or be counted.
 * The lock usually lives in an inner block, because its destructor does the unlock and close that
 * the checks after the block look for. The file system is declared before the lock, as the lock
 * still uses it while being destroyed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "exceptions/XSystemError.h"
#include "exceptions/XTimeoutError.h"
#include "registry/FileLock.h"
#include "tests/support/FakeFileSystem.h"
#include "tests/support/Mocks.h"
#include "tests/support/RecordingLogger.h"

namespace {

using Operation = Testing::FakeFileSystem::Operation;
using ::testing::_;
using ::testing::Return;
using ::testing::Throw;

constexpr const char* Path = "/tmp/core_pids_2.lock";

// The deadline is a point in time, not a duration, so it is worked out anew for each lock and
// gives each one its full five seconds.
Interfaces::Deadline Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(5); }

// Records of the lock holders; only a replaced registry file writes one.
Testing::RecordingLogger logger;

TEST(FileLockTest, HoldsTheLockForItsScopeThenUnlocksAndCloses) {
  Testing::FakeFileSystem fileSystem;
  {
    Registry::FileLock lock(fileSystem, logger, Path, Soon());
    EXPECT_EQ(fileSystem.HeldLocks(), std::set<std::string>{Path});
  }
  // The unlock has to come before the close, while the descriptor is still valid. Comparing the
  // whole log also rules out a second open or an extra release.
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
    // The constructor throws here, so no destructor will run: the constructor itself has to close
    // the descriptor it opened.
    Registry::FileLock lock(fileSystem, logger, Path, Soon());
    FAIL() << "the lock was taken";
  } catch (const Exceptions::XTimeoutError& error) {
    EXPECT_STREQ(error.what(),
                 "Timeout reached while trying to acquire lock on file descriptor: 100, errno: 11 "
                 "(Resource temporarily unavailable)");
  }
  // Neither a lock nor an unlock is logged: the attempt was refused, and a lock that was not
  // obtained must not be released.
  EXPECT_EQ(fileSystem.operations,
            (std::vector<Operation>{{"open", Path, ""}, {"close", Path, ""}}));
  EXPECT_EQ(fileSystem.OpenDescriptors(), 0u);
}

// A waiter may use the wait: its task runs between attempts while the lock is held elsewhere,
// and the lock is taken once it is free. A lock never freed ends in the same time-out.
TEST(FileLockTest, TheWaitersTaskRunsBetweenAttempts) {
  Testing::FakeFileSystem fileSystem;
  // The lock is refused three times and then comes free, so the task runs three times and the
  // fourth attempt succeeds.
  fileSystem.HoldLockElsewhere(Path, 3);
  int runs = 0;
  {
    Registry::FileLock lock(fileSystem, logger, Path, Soon(), [&] { ++runs; });
    EXPECT_EQ(fileSystem.HeldLocks(), std::set<std::string>{Path});
  }
  EXPECT_EQ(runs, 3);

  // Without a count the lock stays held elsewhere, so the 50 ms deadline below is what ends the
  // wait.
  fileSystem.HoldLockElsewhere(Path);
  runs = 0;
  try {
    Registry::FileLock lock(fileSystem, logger, Path,
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(50),
                            [&] { ++runs; });
    FAIL() << "the lock was taken";
  } catch (const Exceptions::XTimeoutError& error) {
    EXPECT_THAT(error.what(), ::testing::MatchesRegex("Timeout reached while trying to acquire "
                                                      "lock on file descriptor: [0-9]+, errno: 11 "
                                                      "\\(Resource temporarily unavailable\\)"));
  }
  // How often the task runs within 50 ms depends on timing, so the count has just a lower bound.
  EXPECT_GE(runs, 1);
  EXPECT_EQ(fileSystem.OpenDescriptors(), 0u);
}

TEST(FileLockTest, MovedHoldersReleaseOnceAndAssignmentReleasesTheOldLock) {
  Testing::FakeFileSystem fileSystem;
  {
    std::vector<Registry::FileLock> locks;
    locks.emplace_back(fileSystem, logger, "/tmp/a", Soon());
    locks.emplace_back(fileSystem, logger, "/tmp/b", Soon());  // moves the first on reallocation
    // The lock on /tmp/a now belongs to this object, and the first element is left empty.
    // Assigning /tmp/c to that element therefore releases nothing, and all three locks are held at
    // once.
    Registry::FileLock moved(std::move(locks.front()));
    locks.front() = Registry::FileLock(fileSystem, logger, "/tmp/c", Soon());
    EXPECT_EQ(fileSystem.HeldLocks(), (std::set<std::string>{"/tmp/a", "/tmp/b", "/tmp/c"}));
    // The target still holds /tmp/a and has to release it before taking over /tmp/b; otherwise
    // that descriptor would stay open with no owner.
    moved = std::move(locks.back());
    EXPECT_EQ(fileSystem.HeldLocks(), (std::set<std::string>{"/tmp/b", "/tmp/c"}));
  }
  EXPECT_TRUE(fileSystem.HeldLocks().empty());
  EXPECT_EQ(fileSystem.OpenDescriptors(), 0u);
  // Three files were opened, so three closes are due. A moved-from lock that still released its
  // old descriptor would push the count higher.
  std::size_t closes = 0;
  for (const auto& operation : fileSystem.operations) closes += operation.kind == "close";
  EXPECT_EQ(closes, 3u);
}

// A destructor is noexcept by default, so an error escaping from it would end the program. The
// unlock error also has to be caught on its own, or the close after it would be skipped and the
// descriptor leaked.
TEST(FileLockTest, FailedUnlockStillClosesAndNeverThrows) {
  Testing::MockFileSystem fileSystem;
  const auto failure =
      Exceptions::SystemErrorFromErrno(EBADF, "Failed to unlock file descriptor: 7");
  ::testing::InSequence order;
  EXPECT_CALL(fileSystem, FileOpen(std::filesystem::path(Path))).WillOnce(Return(7));
  EXPECT_CALL(fileSystem, TryFileLockUntil(7, _));
  EXPECT_CALL(fileSystem, FileUnlock(7)).WillOnce(Throw(failure));
  EXPECT_CALL(fileSystem, FileClose(7)).WillOnce(Throw(failure));
  // The inner braces end the lock's life inside the macro, so the check covers the destructor as
  // well as the constructor.
  EXPECT_NO_THROW({ Registry::FileLock lock(fileSystem, logger, Path, Soon()); });
}

TEST(FileLockTest, FailedCloseAfterARefusedLockKeepsTheLockError) {
  Testing::MockFileSystem fileSystem;
  ::testing::InSequence order;
  EXPECT_CALL(fileSystem, FileOpen(_)).WillOnce(Return(7));
  EXPECT_CALL(fileSystem, TryFileLockUntil(7, _))
      .WillOnce(Throw(Exceptions::XTimeoutError("Timeout reached")));
  // This second error arises while the first is being handled. The time-out has to win, since it
  // tells the caller why there is no lock.
  EXPECT_CALL(fileSystem, FileClose(7))
      .WillOnce(Throw(Exceptions::SystemErrorFromErrno(EIO, "Failed to close file descriptor: 7")));
  EXPECT_CALL(fileSystem, FileUnlock(_)).Times(0);
  try {
    Registry::FileLock lock(fileSystem, logger, Path, Soon());
    FAIL() << "the lock was taken";
  } catch (const Exceptions::XTimeoutError& error) {
    EXPECT_STREQ(error.what(), "Timeout reached");
  }
}

// Root replaces what another user planted at a registry path and says so; anyone else keeps the
// refusal, and a path planted again and again is given up on.
TEST(FileLockTest, PlantedEntriesAreReplacedOnlyWhereTheCallerMayRemoveThem) {
  {
    Testing::FakeFileSystem fileSystem;
    Testing::RecordingLogger records;
    fileSystem.Plant(Path, "a fifo owned by uid 65534");
    { Registry::FileLock lock(fileSystem, records, Path, Soon()); }
    // The refused open leaves no entry in the log; what shows is the set-aside and then an
    // ordinary cycle on the newly created file.
    EXPECT_EQ(fileSystem.operations, (std::vector<Operation>{{"set-aside", Path, ""},
                                                             {"open", Path, ""},
                                                             {"lock", Path, ""},
                                                             {"unlock", Path, ""},
                                                             {"close", Path, ""}}));
    EXPECT_EQ(records.records,
              std::vector<std::string>{"warning: Removed a fifo owned by uid 65534 at " +
                                       std::string(Path) +
                                       ", which no launcher could use as its registry; creating "
                                       "it afresh"});
  }
  {
    Testing::FakeFileSystem fileSystem;
    Testing::RecordingLogger records;
    fileSystem.Plant(Path, "a fifo owned by uid 65534");
    // Without privilege the entry cannot be set aside, so the error of the open reaches the caller
    // as it was, with nothing removed and no warning written.
    fileSystem.privileged = false;
    try {
      Registry::FileLock lock(fileSystem, records, Path, Soon());
      FAIL() << "opened";
    } catch (const Exceptions::XSystemError& error) {
      EXPECT_EQ(error.code(), std::error_code(EINVAL, std::system_category()));
      EXPECT_EQ(error.what(), "Failed to open: " + std::string(Path) + ": Invalid argument");
    }
    EXPECT_TRUE(fileSystem.operations.empty());
    EXPECT_TRUE(records.records.empty());
  }
  {
    Testing::MockFileSystem fileSystem;
    Testing::RecordingLogger records;
    const auto refusal = Exceptions::SystemErrorFromErrno(EINVAL, "Failed to open: x");
    // Each open fails although each set-aside reports success: open, set aside, open, set aside,
    // open, then the error is passed on. The limit keeps a path that is planted again each time
    // from looping until the deadline.
    EXPECT_CALL(fileSystem, FileOpen(_)).Times(3).WillRepeatedly(Throw(refusal));
    EXPECT_CALL(fileSystem, SetAsideUnusableFile(_))
        .Times(2)
        .WillRepeatedly(Return(std::optional<std::string>("Removed a fifo owned by uid 65534")));
    EXPECT_THROW(Registry::FileLock(fileSystem, records, Path, Soon()), Exceptions::XSystemError);
    // One warning for each entry removed, even though the lock was not obtained in the end.
    EXPECT_EQ(records.records.size(), 2u);
  }
}

// A lock is worth something only while the path names the locked file: one replaced (renamed
// over) or unlinked while the lock was awaited is let go, and the lock is taken on the file that
// is at the path then. Everything after goes through the descriptor of that file.
TEST(FileLockTest, ALockOnAFileNoLongerAtThePathIsTakenAgainOnTheFileThere) {
  for (const bool unlinked : {false, true}) {
    SCOPED_TRACE(unlinked ? "unlinked" : "replaced");
    Testing::FakeFileSystem fileSystem;
    fileSystem.AddFile(Path, "sleep:1:1\n");
    // The hook changes the path after the file was opened, so the first lock lands on a file the
    // path no longer names. It fires for one lock, which lets the second attempt succeed.
    fileSystem.OnNextLock(Path, [&] {
      if (unlinked) {
        fileSystem.Unlink(Path);
      } else {
        fileSystem.ReplaceFile(Path, "sleep:2:2\n");
      }
    });
    {
      Registry::FileLock lock(fileSystem, logger, Path, Soon());
      EXPECT_TRUE(lock.StillNamesTheFile());
      // After an unlink the second open creates an empty file; after a replacement it finds the
      // new content. The old line sleep:1:1 must show up in neither case.
      EXPECT_EQ(lock.ReadLines(),
                unlinked ? std::vector<std::string>{} : std::vector<std::string>{"sleep:2:2"});
      lock.Append({"true:3:3"});
    }
    EXPECT_EQ(fileSystem.Content(Path), unlinked ? "true:3:3\n" : "sleep:2:2\ntrue:3:3\n");
    // The stale lock is unlocked and closed before the path is opened again, so a retry holds one
    // descriptor at a time.
    EXPECT_EQ(fileSystem.operations, (std::vector<Operation>{{"open", Path, ""},
                                                             {"lock", Path, ""},
                                                             {"unlock", Path, ""},
                                                             {"close", Path, ""},
                                                             {"open", Path, ""},
                                                             {"lock", Path, ""},
                                                             {"append", Path, "true:3:3\n"},
                                                             {"unlock", Path, ""},
                                                             {"close", Path, ""}}));
    EXPECT_EQ(fileSystem.OpenDescriptors(), 0u);
  }
}

// A holder that keeps its lock for a long wait finds out when the file was replaced meanwhile;
// what it writes still reaches the file it locked, never the one at the path.
TEST(FileLockTest, AHolderTellsWhenItsFileWasReplacedAndNeverWritesByPath) {
  Testing::FakeFileSystem fileSystem;
  Registry::FileLock lock(fileSystem, logger, Path, Soon());
  lock.Rewrite({"sleep:1:1"});
  fileSystem.ReplaceFile(Path, "cat:2:2\n");
  EXPECT_FALSE(lock.StillNamesTheFile());
  lock.Append({"sleep:3:3"});
  // Both lines come back through the descriptor, which still refers to the replaced file. Going by
  // path would have read cat:2:2 and added a line to a file this lock does not cover.
  EXPECT_EQ(lock.ReadLines(), (std::vector<std::string>{"sleep:1:1", "sleep:3:3"}));
  EXPECT_EQ(fileSystem.Content(Path), "cat:2:2\n");
}

// An append after a last line without its line feed starts on a line of its own, so neither the
// old last line nor the new one is lost.
TEST(FileLockTest, AnAppendEndsAnUnterminatedLastLineFirst) {
  Testing::FakeFileSystem fileSystem;
  // The content lacks its final line feed. Appending directly would merge both entries into
  // reserve:6486:0sleep:6488:184022.
  fileSystem.AddFile(Path, "reserve:6486:0");
  {
    Registry::FileLock lock(fileSystem, logger, Path, Soon());
    lock.Append({"sleep:6488:184022"});
  }
  EXPECT_EQ(fileSystem.Content(Path), "reserve:6486:0\nsleep:6488:184022\n");
}

// A reader's lock is shared, never creates the file and is checked against the path as well.
TEST(FileLockTest, ASharedLockReadsAnExistingFileOnly) {
  Testing::FakeFileSystem fileSystem;
  try {
    Registry::FileLock::Shared(fileSystem, Path, Soon());
    FAIL() << "a missing registry was opened";
  } catch (const Exceptions::XSystemError& error) {
    EXPECT_EQ(error.code(), std::error_code(ENOENT, std::system_category()));
  }
  EXPECT_FALSE(fileSystem.IsFile(Path));
  fileSystem.AddFile(Path, "sleep:1:1\n");
  // The replacement happens during the first reader's lock, so that reader has to let go and open
  // the path again, just as an exclusive holder does.
  fileSystem.OnNextLock(Path, [&] { fileSystem.ReplaceFile(Path, "sleep:2:2\n"); });
  {
    const auto reader = Registry::FileLock::Shared(fileSystem, Path, Soon());
    // Taken while the first reader still holds its lock: shared locks do not exclude each other,
    // whereas an exclusive one would have to wait here.
    const auto other = Registry::FileLock::Shared(fileSystem, Path, Soon());
    EXPECT_EQ(reader.ReadLines(), std::vector<std::string>{"sleep:2:2"});
  }
  // The first four entries are the stale attempt, followed by one open and lock for each reader.
  // The releases come last, as both readers live to the end of the block. The open that failed
  // with ENOENT is not logged.
  EXPECT_EQ(fileSystem.operations, (std::vector<Operation>{{"open-read-only", Path, ""},
                                                           {"lock-shared", Path, ""},
                                                           {"unlock", Path, ""},
                                                           {"close", Path, ""},
                                                           {"open-read-only", Path, ""},
                                                           {"lock-shared", Path, ""},
                                                           {"open-read-only", Path, ""},
                                                           {"lock-shared", Path, ""},
                                                           {"unlock", Path, ""},
                                                           {"close", Path, ""},
                                                           {"unlock", Path, ""},
                                                           {"close", Path, ""}}));
}

}  // namespace
