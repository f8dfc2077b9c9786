#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "cores/LivenessCache.h"
#include "tests/support/FakeFileSystem.h"
#include "tests/support/Mocks.h"

namespace {

using Registry::ManagedProcessInfo;
using ::testing::NiceMock;
using ::testing::Return;

// Each pid and start time is asked about once, whatever the answer; another start time of the
// same pid is another process.
TEST(LivenessCacheTest, AsksAboutEachProcessOnce) {
  NiceMock<Testing::MockProcessIdentity> processes;
  EXPECT_CALL(processes, IsProcessStartedAt(10, 100u)).WillOnce(Return(true));
  EXPECT_CALL(processes, IsProcessStartedAt(10, 999u)).WillOnce(Return(false));
  EXPECT_CALL(processes, IsProcessStartedAt(11, 100u)).WillOnce(Return(false));
  Cores::LivenessCache cache(processes);
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(cache.IsLive({10, "sleep", 100}));
    EXPECT_TRUE(cache.IsLive({10, "other name", 100})) << "the name is no part of the identity";
    EXPECT_FALSE(cache.IsLive({11, "sleep", 100}));
    EXPECT_FALSE(cache.IsLive({10, "sleep", 999})) << "a reused pid";
  }
}

// Learning reads the files as they stand, opened as the locks open them and closed again, and
// changes nothing: a torn or foreign line, a file that cannot be opened and one that is missing
// teach nothing and stop nothing. Processes of names the placement does not count are not asked
// about.
TEST(LivenessCacheTest, LearnsFromTheRegistriesWithoutChangingThem) {
  Testing::FakeFileSystem fileSystem;
  const std::filesystem::path first = "/tmp/core_pids_0.lock", planted = "/tmp/core_pids_1.lock",
                              second = "/tmp/core_pids_2.lock", missing = "/tmp/core_pids_3.lock";
  fileSystem.AddFile(first, "sleep:10:100\nsleep:1\ngarbage\n");
  fileSystem.Plant(planted, "a fifo owned by uid 1000");
  fileSystem.AddFile(second, "make:11:100\ncc:12:100\n");
  NiceMock<Testing::MockProcessIdentity> processes;
  EXPECT_CALL(processes, IsProcessStartedAt(10, 100u)).WillOnce(Return(true));
  EXPECT_CALL(processes, IsProcessStartedAt(11, 100u)).WillOnce(Return(false));
  EXPECT_CALL(processes, IsProcessStartedAt(1, testing::_)).Times(0);
  EXPECT_CALL(processes, IsProcessStartedAt(12, testing::_)).Times(0);
  Cores::LivenessCache cache(processes);

  cache.LearnFrom(fileSystem, {first, planted, second, missing}, {"sleep", "make"});

  EXPECT_TRUE(cache.IsLive({10, "sleep", 100}));
  EXPECT_FALSE(cache.IsLive({11, "make", 100}));
  EXPECT_EQ(fileSystem.Content(first), "sleep:10:100\nsleep:1\ngarbage\n");
  EXPECT_EQ(fileSystem.Content(second), "make:11:100\ncc:12:100\n");
  EXPECT_TRUE(fileSystem.HeldLocks().empty());
  EXPECT_EQ(fileSystem.OpenDescriptors(), 0u);
}

}  // namespace
