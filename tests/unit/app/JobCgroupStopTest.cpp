// The stop of a job through its cgroup: which cgroup is the job's, and the order of the signals,
// the waits and the kill.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "app/JobCgroupStop.h"
#include "tests/support/Mocks.h"
#include "tests/support/RecordingLogger.h"

namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::InSequence;
using ::testing::IsEmpty;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;
using namespace std::chrono_literals;

constexpr int kChildPid = 4242;
constexpr std::uint64_t kStartTime = 907;

class JobCgroupStopTest : public ::testing::Test {
 protected:
  JobCgroupStopTest() {
    // Neighbours whose names hold the same digits in other places are not the job's.
    ON_CALL(managedCgroups, ListCommandCgroups("vantrelset"))
        .WillByDefault(Return(std::vector<std::string>{"14242-907", "4242-9070",
                                                       "core2-4242-907-sh", "quota-99-907-sh"}));
  }
  App::JobCgroupStop Stop(std::optional<std::uint64_t> startTime = kStartTime) {
    return App::JobCgroupStop(jobCgroups, managedCgroups, logger, kChildPid, startTime, 2s);
  }

  StrictMock<Testing::MockJobCgroups> jobCgroups;
  NiceMock<Testing::MockManagedCgroups> managedCgroups;
  Testing::RecordingLogger logger;
  const std::string job = "vantrelset/core2-4242-907-sh";
};

TEST_F(JobCgroupStopTest, LeftoversOfAnEndedCommandGetTheTerminationRequestAndTheShutdownTime) {
  {
    InSequence inOrder;
    EXPECT_CALL(jobCgroups, IsJobPopulated(job)).WillOnce(Return(true));
    EXPECT_CALL(jobCgroups, ListJobProcesses(job)).WillOnce(Return(std::vector<int>{51, 52}));
    EXPECT_CALL(jobCgroups, SignalJobProcesses(job, SIGTERM)).WillOnce(Return(2));
    EXPECT_CALL(jobCgroups, SignalJobProcesses(job, SIGCONT)).WillOnce(Return(2));
    const auto earliest = std::chrono::steady_clock::now() + 2s;
    EXPECT_CALL(jobCgroups, AwaitJobEmpty(job, _))
        .WillOnce([earliest](const std::string&, Interfaces::Deadline deadline) {
          EXPECT_GE(deadline, earliest) << "the whole shutdown time-out";
          return true;
        });
  }
  Stop().Finish();
  EXPECT_THAT(logger.records,
              ElementsAre("info: PID: 4242 has ended; stopping the 2 processes left in its cgroup "
                          "vantrelset/core2-4242-907-sh"));
}

TEST_F(JobCgroupStopTest, WhatOutlivesTheShutdownTimeIsKilled) {
  {
    InSequence inOrder;
    EXPECT_CALL(jobCgroups, SignalJobProcesses(job, SIGTERM)).WillOnce(Return(3));
    EXPECT_CALL(jobCgroups, SignalJobProcesses(job, SIGCONT)).WillOnce(Return(3));
    EXPECT_CALL(jobCgroups, IsJobPopulated(job)).WillOnce(Return(true));
    EXPECT_CALL(jobCgroups, AwaitJobEmpty(job, _)).WillOnce(Return(false));
    EXPECT_CALL(jobCgroups, KillJob(job, _)).WillOnce(Return(true));
  }
  auto stop = Stop();
  stop.Signal(SIGTERM);
  // After a stop the shutdown time-out is the one that began with it; no second request.
  stop.Finish();
  EXPECT_THAT(logger.records, IsEmpty());
}

TEST_F(JobCgroupStopTest, AnEmptyJobIsOverAtOnce) {
  EXPECT_CALL(jobCgroups, IsJobPopulated(job)).WillOnce(Return(false));
  Stop().Finish();
  EXPECT_THAT(logger.records, IsEmpty());
}

// A child that never got a cgroup of its own (it failed before its placement, or runs in the
// managed cgroup itself) shares no cgroup that could be stopped.
TEST_F(JobCgroupStopTest, WithoutACgroupOfItsOwnNothingIsSignalled) {
  ON_CALL(managedCgroups, ListCommandCgroups("vantrelset"))
      .WillByDefault(Return(std::vector<std::string>{"quota-99-907-sh"}));
  auto stop = Stop();
  stop.Signal(SIGTERM);
  stop.Finish();
  auto unknown = Stop(std::nullopt);
  unknown.Signal(SIGINT);
  unknown.Finish();
}

}  // namespace
