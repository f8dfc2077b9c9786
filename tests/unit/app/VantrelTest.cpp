#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/Vantrel.h"
#include "exceptions/XNullArgument.h"
#include "exceptions/XRuntimeError.h"
#include "exceptions/XSystemError.h"
#include "exceptions/XTimeoutError.h"
#include "tests/support/CapturedDescriptor.h"
#include "tests/support/Mocks.h"
#include "tests/support/RecordingLogger.h"

namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::InSequence;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;
using namespace std::chrono_literals;

constexpr int kChildPid = 4242;
constexpr int kOwnPid = 77;
const std::filesystem::path kLauncherProgram = "/usr/bin/vantrel";

// The launcher wired to doubles; each test sets what the run meets.
class VantrelTest : public ::testing::Test {
 protected:
  VantrelTest() {
    ON_CALL(*fileSystem, ValidateExecutable(_)).WillByDefault(Return(true));
    ON_CALL(*configuration, ProcessExecutionTimeout()).WillByDefault(Return(900s));
    ON_CALL(*configuration, ProcessShutdownTimeout()).WillByDefault(Return(5s));
    ON_CALL(*processManager, GetCurrentPid()).WillByDefault(Return(kOwnPid));
    // The child has started its command unless a test says otherwise.
    ON_CALL(*processManager, GetProcessExecutablePath(kOwnPid))
        .WillByDefault(Return(kLauncherProgram));
    ON_CALL(*processManager, GetProcessExecutablePath(kChildPid))
        .WillByDefault(Return("/usr/bin/sleep"));
    // The launcher runs outside any launched job unless a test says otherwise.
    EXPECT_CALL(*jobCgroups, FindCallerJobCgroup())
        .Times(::testing::AnyNumber())
        .WillRepeatedly(Return(std::nullopt));
  }

  int Run(std::vector<const char*> argv) {
    App::Vantrel launcher(configuration, std::move(coreManagerOwner), fileSystem, logger,
                          processManager, processManager, processManager, affinity, jobCgroups);
    return launcher.RunApplication(static_cast<int>(argv.size()), argv.data());
  }

  std::shared_ptr<NiceMock<Testing::MockConfiguration>> configuration =
      std::make_shared<NiceMock<Testing::MockConfiguration>>();
  std::unique_ptr<StrictMock<Testing::MockCoreManager>> coreManagerOwner =
      std::make_unique<StrictMock<Testing::MockCoreManager>>();
  StrictMock<Testing::MockCoreManager>& coreManager = *coreManagerOwner;
  std::shared_ptr<NiceMock<Testing::MockFileSystem>> fileSystem =
      std::make_shared<NiceMock<Testing::MockFileSystem>>();
  std::shared_ptr<Testing::RecordingLogger> logger = std::make_shared<Testing::RecordingLogger>();
  std::shared_ptr<NiceMock<Testing::MockProcessManager>> processManager =
      std::make_shared<NiceMock<Testing::MockProcessManager>>();
  std::shared_ptr<StrictMock<Testing::MockCpuAffinity>> affinity =
      std::make_shared<StrictMock<Testing::MockCpuAffinity>>();
  std::shared_ptr<StrictMock<Testing::MockJobCgroups>> jobCgroups =
      std::make_shared<StrictMock<Testing::MockJobCgroups>>();
  // What the launcher writes to standard error during the test.
  Testing::CapturedDescriptor terminal{STDERR_FILENO};
};

TEST(VantrelConstructionTest, NamesTheFirstMissingCollaboratorInParameterOrder) {
  const auto configuration = std::make_shared<Testing::MockConfiguration>();
  const auto fileSystem = std::make_shared<Testing::MockFileSystem>();
  const auto logger = std::make_shared<Testing::MockLogger>();
  const auto processManager = std::make_shared<Testing::MockProcessManager>();
  const auto affinity = std::make_shared<Testing::MockCpuAffinity>();
  const std::vector<std::string> names = {"configuration",  "coreManager",    "fileSystem",
                                          "logger",         "processControl", "processIdentity",
                                          "managedCgroups", "cpuAffinity",    "jobCgroups"};
  for (std::size_t present = 0; present < names.size(); ++present) {
    SCOPED_TRACE("collaborators present: " + std::to_string(present));
    try {
      App::Vantrel launcher(
          present > 0 ? configuration : nullptr,
          present > 1 ? std::make_unique<Testing::MockCoreManager>() : nullptr,
          present > 2 ? fileSystem : nullptr, present > 3 ? logger : nullptr,
          present > 4 ? processManager : nullptr, present > 5 ? processManager : nullptr,
          present > 6 ? processManager : nullptr, present > 7 ? affinity : nullptr, nullptr);
      FAIL() << "no error";
    } catch (const Exceptions::XNullArgument& error) {
      EXPECT_STREQ(error.what(),
                   ("Invalid argument: " + names[present] + ". Reason: cannot be null").c_str());
    }
  }
}

TEST_F(VantrelTest, WithoutCommandLogsUsageAndStartsNothing) {
  EXPECT_CALL(*processManager, ForkJob()).Times(0);
  EXPECT_EQ(Run({"/opt/vantrel"}), 1);
  EXPECT_THAT(logger->records, ElementsAre("error: Usage: /opt/vantrel <command> [args...]"));
}

TEST_F(VantrelTest, RejectedExecutableStartsNoProcess) {
  EXPECT_CALL(*fileSystem, ValidateExecutable(std::filesystem::path("./script.sh")))
      .WillOnce(Return(false));
  EXPECT_CALL(*processManager, ForkJob()).Times(0);
  EXPECT_EQ(Run({"vantrel", "./script.sh"}), 1);
  EXPECT_THAT(logger->records, ElementsAre("error: Executable is not a valid file: ./script.sh"));
  EXPECT_EQ(terminal.str(), "vantrel: Executable is not a valid file: ./script.sh\n");
}

struct SupervisionCase {
  std::string name;
  Interfaces::JobEvent event;
  bool shutdownSucceeds;
  bool killSucceeds;
  int expectedStatus;
  std::vector<std::string> expectedRecords;
  // After a stop request: how the job answered it, and the reaping after a kill.
  Interfaces::WaitResult stop = {false, 0};
  Interfaces::WaitResult reap = {false, 0};
};

class VantrelSupervisionTest : public VantrelTest,
                               public ::testing::WithParamInterface<SupervisionCase> {};

TEST_P(VantrelSupervisionTest, TurnsTheChildsEndIntoTheExitStatus) {
  const auto& testCase = GetParam();
  ON_CALL(*processManager, ForkJob()).WillByDefault(Return(kChildPid));
  ON_CALL(*processManager, WaitForJobEvent(kChildPid, _)).WillByDefault(Return(testCase.event));
  ON_CALL(*processManager, StopJob(kChildPid, testCase.event.signal, _))
      .WillByDefault(Return(testCase.stop));
  ON_CALL(*processManager, ProcessWait(kChildPid, _)).WillByDefault(Return(testCase.reap));
  // Every way out gives the terminal back.
  EXPECT_CALL(*processManager, ReclaimTerminal(kChildPid));
  ON_CALL(*processManager, ProcessShutdown(kChildPid, _))
      .WillByDefault(Return(testCase.shutdownSucceeds));
  ON_CALL(*processManager, ProcessKill(kChildPid)).WillByDefault(Return(testCase.killSucceeds));

  EXPECT_EQ(Run({"vantrel", "sleep", "5"}), testCase.expectedStatus);
  EXPECT_EQ(logger->records, testCase.expectedRecords);
  // Only the launcher's own failure shows on the terminal, never a command's own status.
  const std::string killFailed = "Failed to kill PID: 4242";
  const auto& records = testCase.expectedRecords;
  const bool failed =
      std::find(records.begin(), records.end(), "error: " + killFailed) != records.end();
  EXPECT_EQ(terminal.str(), failed ? "vantrel: " + killFailed + "\n" : "");
}

const std::string kRequested = "info: sleep with PID: 4242 requesting execution";
const std::string kExceeded =
    "error: PID: 4242 exceeded timeout, requesting a graceful shutdown...";
const std::string kNotGraceful = "warning: PID: 4242 did not exit gracefully, sending SIGKILL...";
const std::string kTermReceived = "info: PID: 4242 received signal 15, stopping the command";
constexpr Interfaces::JobEvent kTimedOut{Interfaces::JobEventKind::DeadlinePassed, 0, 0};
constexpr Interfaces::JobEvent Ended(int code) {
  return {Interfaces::JobEventKind::Ended, code, 0};
}
constexpr Interfaces::JobEvent StopRequested(int signal) {
  return {Interfaces::JobEventKind::StopRequested, 0, signal};
}

INSTANTIATE_TEST_SUITE_P(
    AllOutcomes, VantrelSupervisionTest,
    ::testing::Values(
        SupervisionCase{"exit0",
                        Ended(0),
                        false,
                        false,
                        0,
                        {kRequested, "info: sleep with PID: 4242, exited. Exit code: 0"}},
        SupervisionCase{"exit3",
                        Ended(3),
                        false,
                        false,
                        3,
                        {kRequested, "info: sleep with PID: 4242, exited. Exit code: 3"}},
        SupervisionCase{"signal11",
                        Ended(139),
                        false,
                        false,
                        139,
                        {kRequested, "info: sleep with PID: 4242, exited. Exit code: 139"}},
        SupervisionCase{"childFailedBeforeExec",
                        Ended(1),
                        false,
                        false,
                        1,
                        {kRequested, "info: sleep with PID: 4242, exited. Exit code: 1"}},
        SupervisionCase{"stoppedGracefully", kTimedOut, true, false, 124, {kRequested, kExceeded}},
        SupervisionCase{
            "killed", kTimedOut, false, true, 124, {kRequested, kExceeded, kNotGraceful}},
        SupervisionCase{"killFailed",
                        kTimedOut,
                        false,
                        false,
                        1,
                        {kRequested, kExceeded, kNotGraceful, "error: Failed to kill PID: 4242"}},
        SupervisionCase{
            "stopRequestHonoured",
            StopRequested(15),
            false,
            false,
            143,
            {kRequested, kTermReceived, "info: sleep with PID: 4242, exited. Exit code: 143"},
            {true, 143}},
        SupervisionCase{"stopRequestCaughtByTheCommand",
                        StopRequested(2),
                        false,
                        false,
                        0,
                        {kRequested, "info: PID: 4242 received signal 2, stopping the command",
                         "info: sleep with PID: 4242, exited. Exit code: 0"},
                        {true, 0}},
        SupervisionCase{"stopRequestIgnored",
                        StopRequested(15),
                        false,
                        true,
                        137,
                        {kRequested, kTermReceived, kNotGraceful,
                         "info: sleep with PID: 4242, exited. Exit code: 137"},
                        {false, 0},
                        {true, 137}},
        SupervisionCase{
            "stopRequestIgnoredAndKillFailed",
            StopRequested(15),
            false,
            false,
            1,
            {kRequested, kTermReceived, kNotGraceful, "error: Failed to kill PID: 4242"}}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST_F(VantrelTest, DeadlinesComeFromTheConfiguredTimeouts) {
  ON_CALL(*configuration, ProcessExecutionTimeout()).WillByDefault(Return(30s));
  ON_CALL(*configuration, ProcessShutdownTimeout()).WillByDefault(Return(7s));
  ON_CALL(*processManager, ForkJob()).WillByDefault(Return(kChildPid));
  Interfaces::Deadline executionDeadline{};
  Interfaces::Deadline shutdownDeadline{};
  Interfaces::Deadline shutdownRequested{};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_CALL(*processManager, WaitForJobEvent(kChildPid, _))
      .WillOnce([&](int, Interfaces::Deadline deadline) {
        executionDeadline = deadline;
        return kTimedOut;
      })
      .WillRepeatedly(Return(kTimedOut));
  EXPECT_CALL(*processManager, ProcessShutdown(kChildPid, _))
      .WillOnce([&](int, Interfaces::Deadline deadline) {
        shutdownRequested = std::chrono::steady_clock::now();
        shutdownDeadline = deadline;
        return true;
      });

  EXPECT_EQ(Run({"vantrel", "sleep"}), 124);
  EXPECT_GE(executionDeadline, start + 30s);
  EXPECT_LE(executionDeadline, std::chrono::steady_clock::now() + 30s);
  EXPECT_GE(shutdownDeadline, shutdownRequested + 7s - 1s);
  EXPECT_LE(shutdownDeadline, shutdownRequested + 7s);
}

// Ctrl-Z stops the job: the launcher follows it into the stop, each time, and goes on waiting
// for the same deadline once resumed; the command's status stands.
TEST_F(VantrelTest, FollowsEveryStopOfTheJobFromTheTerminal) {
  ON_CALL(*processManager, ForkJob()).WillByDefault(Return(kChildPid));
  const Interfaces::JobEvent stopped{Interfaces::JobEventKind::Stopped, 0, SIGTSTP};
  std::vector<Interfaces::Deadline> deadlines;
  EXPECT_CALL(*processManager, WaitForJobEvent(kChildPid, _))
      .Times(3)
      .WillRepeatedly([&](int, Interfaces::Deadline deadline) {
        deadlines.push_back(deadline);
        return deadlines.size() < 3 ? stopped : Ended(0);
      });
  EXPECT_CALL(*processManager, FollowJobStop(kChildPid)).Times(2);
  EXPECT_CALL(*processManager, ProcessShutdown(_, _)).Times(0);

  EXPECT_EQ(Run({"vantrel", "sleep"}), 0);
  ASSERT_EQ(deadlines.size(), 3u);
  EXPECT_EQ(deadlines[0], deadlines[2]);
  EXPECT_EQ(logger->records, (std::vector<std::string>{
                                 kRequested, "info: sleep with PID: 4242, exited. Exit code: 0"}));
}

// At the deadline a child still placing itself (running the launcher's program) is waiting for
// a lock, a core or quota with that same deadline: it is given the moment it takes to give up
// and say why, and its status stands. It is stopped as usual when that moment passes, when it
// had no time to wait at all (a time-out of 0), or when a stop request comes meanwhile.
TEST_F(VantrelTest, ChildStillPlacingAtTheDeadlineIsGivenTheMomentToGiveUp) {
  struct Case {
    std::string name;
    Interfaces::Timeout executionTimeout;
    std::vector<Interfaces::JobEvent> eventsAfterTheDeadline;
    int expectedStatus;
    std::vector<std::string> expectedRecords;
    // A child on its way out has no executable any more.
    bool ending = false;
  };
  const std::string exitedWithOne = "info: sleep with PID: 4242, exited. Exit code: 1";
  const std::vector<Case> cases = {
      {"gives up", 5s, {kTimedOut, Ended(1)}, 1, {kRequested, exitedWithOne}},
      {"gives up and is ending",
       5s,
       {kTimedOut, kTimedOut, Ended(1)},
       1,
       {kRequested, exitedWithOne},
       true},
      {"stop request meanwhile",
       5s,
       {StopRequested(15)},
       143,
       {kRequested, kTermReceived, "info: sleep with PID: 4242, exited. Exit code: 143"}},
      {"no time to wait", 0s, {Ended(1)}, 124, {kRequested, kExceeded}},
      {"still waiting", 5s, {}, 124, {kRequested, kExceeded}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    logger->records.clear();
    coreManagerOwner = std::make_unique<StrictMock<Testing::MockCoreManager>>();
    ON_CALL(*configuration, ProcessExecutionTimeout())
        .WillByDefault(Return(testCase.executionTimeout));
    ON_CALL(*processManager, ForkJob()).WillByDefault(Return(kChildPid));
    if (testCase.ending) {
      ON_CALL(*processManager, GetProcessExecutablePath(kChildPid))
          .WillByDefault(::testing::Throw(
              Exceptions::XInvalidArgument("/proc/4242/exe", "The file specified doesn't exist")));
    } else {
      ON_CALL(*processManager, GetProcessExecutablePath(kChildPid))
          .WillByDefault(Return(kLauncherProgram));
    }
    std::size_t call = 0;
    ON_CALL(*processManager, WaitForJobEvent(kChildPid, _))
        .WillByDefault([&](int, Interfaces::Deadline until) {
          if (call++ == 0) return kTimedOut;
          const auto& later = testCase.eventsAfterTheDeadline;
          if (call - 2 < later.size()) return later[call - 2];
          std::this_thread::sleep_until(until);
          return kTimedOut;
        });
    ON_CALL(*processManager, StopJob(kChildPid, 15, _))
        .WillByDefault(Return(Interfaces::WaitResult{true, 143}));
    ON_CALL(*processManager, ProcessShutdown(kChildPid, _)).WillByDefault(Return(true));
    EXPECT_CALL(*processManager, ProcessShutdown(kChildPid, _))
        .Times(testCase.expectedStatus == 124 ? 1 : 0);

    EXPECT_EQ(Run({"vantrel", "sleep"}), testCase.expectedStatus);
    EXPECT_EQ(logger->records, testCase.expectedRecords);
    ::testing::Mock::VerifyAndClearExpectations(processManager.get());
  }
}

// A quota holder's cgroup goes once the launcher has reaped it, whatever ended it; a failed
// removal leaves the command's status alone.
TEST_F(VantrelTest, RemovesTheQuotaCgroupOfItsChildAfterTheChildEnded) {
  for (const bool removalFails : {false, true}) {
    SCOPED_TRACE(removalFails ? "removal fails" : "removal succeeds");
    auto owner = std::make_unique<StrictMock<Testing::MockCoreManager>>();
    auto& cores = *owner;
    coreManagerOwner = std::move(owner);
    ON_CALL(*configuration, ManagedProcessCpuQuotaPercentage()).WillByDefault(Return(50));
    ON_CALL(*processManager, ForkJob()).WillByDefault(Return(kChildPid));
    ON_CALL(*processManager, GetProcessStartTime(kChildPid)).WillByDefault(Return(99));
    ON_CALL(*processManager, WaitForJobEvent(kChildPid, _))
        .WillByDefault(Return(Interfaces::JobEvent{Interfaces::JobEventKind::Ended, 3, 0}));
    InSequence order;
    EXPECT_CALL(*processManager, WaitForJobEvent(kChildPid, _));
    auto& removal = EXPECT_CALL(cores, RemoveQuotaCgroupForProcess(kChildPid, 99u, "vantrelset"));
    if (removalFails) removal.WillOnce(::testing::Throw(Exceptions::XRuntimeError("busy")));
    EXPECT_EQ(Run({"vantrel", "sleep"}), 3);
  }
}

struct HandlerCase {
  std::string name;
  std::function<void()> raise;
  std::string expectedRecord;
  // The hint lines that follow the record on standard error.
  std::string expectedHints = "";
};

class VantrelHandlerTest : public VantrelTest, public ::testing::WithParamInterface<HandlerCase> {};

TEST_P(VantrelHandlerTest, LogsTheErrorAndReturnsOne) {
  ON_CALL(*processManager, ForkJob()).WillByDefault([&] {
    GetParam().raise();
    return 0;
  });
  EXPECT_EQ(Run({"vantrel", "sleep"}), 1);
  EXPECT_THAT(logger->records, ElementsAre(GetParam().expectedRecord));
  // The same record, without its level, on standard error.
  const auto& record = GetParam().expectedRecord;
  EXPECT_EQ(terminal.str(),
            "vantrel: " + record.substr(record.find(": ") + 2) + "\n" + GetParam().expectedHints);
}

INSTANTIATE_TEST_SUITE_P(
    ByErrorType, VantrelHandlerTest,
    ::testing::Values(
        HandlerCase{"invalidArgument",
                    [] { throw Exceptions::XInvalidArgument("pid", "must be greater than 0"); },
                    "error: Invalid argument: pid. Reason: must be greater than 0"},
        HandlerCase{"nullArgument", [] { throw Exceptions::XNullArgument("logger"); },
                    "error: Invalid argument: logger. Reason: cannot be null"},
        HandlerCase{"runtime", [] { throw Exceptions::XRuntimeError("no capacity"); },
                    "error: no capacity"},
        HandlerCase{"system", [] { throw Exceptions::SystemErrorFromErrno(EAGAIN, "fork failed"); },
                    "error: fork failed: Resource temporarily unavailable"},
        HandlerCase{
            "timeout", [] { throw Exceptions::XTimeoutError("lock timed out"); },
            "error: Unexpected error: lock timed out",
            "vantrel: hint: other launchers held the registry lock until the execution "
            "time-out (Vantrel_ProcessExecutionTimeoutInSeconds); vantrel-status shows what "
            "they run\n"},
        HandlerCase{"standardLibrary", [] { throw std::out_of_range("map::at"); },
                    "error: Unexpected error: map::at"}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST_F(VantrelTest, CoreModeChildJoinsTheCgroupTakesACoreAndExecutes) {
  ON_CALL(*processManager, ForkJob()).WillByDefault(Return(0));
  ON_CALL(*configuration, ManagedProcessCpuQuotaPercentage()).WillByDefault(Return(0));
  {
    InSequence inOrder;
    EXPECT_CALL(*processManager, PreventOrphanProcess());
    EXPECT_CALL(*processManager, MoveProcessToCgroup(kOwnPid, "vantrelset"));
    EXPECT_CALL(coreManager, SelectCoreForProcess("/usr/bin/sleep", _))
        .WillOnce(Return(std::optional<std::uint32_t>(3)));
    EXPECT_CALL(*affinity, SetAffinity(3u));
    EXPECT_CALL(*processManager,
                Execute("/usr/bin/sleep", std::vector<std::string>{"5", "two words", ""}))
        .WillOnce([] { throw Exceptions::SystemErrorFromErrno(ENOENT, "execvp failed"); });
  }
  EXPECT_CALL(*processManager, GetProcessStartTime(_)).Times(0);

  EXPECT_EQ(Run({"vantrel", "/usr/bin/sleep", "5", "two words", ""}), 1);
  EXPECT_THAT(logger->records,
              ElementsAre("info: Executing: /usr/bin/sleep, PID: 77. Selected core: 3",
                          "info: PID: 77 running on core: 3",
                          "error: execvp failed: No such file or directory"));
}

TEST_F(VantrelTest, CoreModeChildUsesTheExecutionDeadlineForSelection) {
  ON_CALL(*configuration, ProcessExecutionTimeout()).WillByDefault(Return(60s));
  ON_CALL(*processManager, ForkJob()).WillByDefault(Return(0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_CALL(coreManager, SelectCoreForProcess("sleep", _))
      .WillOnce([&](const std::string&, Interfaces::Deadline deadline) {
        EXPECT_GE(deadline, start + 60s);
        EXPECT_LE(deadline, std::chrono::steady_clock::now() + 60s);
        return std::optional<std::uint32_t>(0);
      });
  EXPECT_CALL(*affinity, SetAffinity(0u));
  Run({"vantrel", "sleep"});
}

TEST_F(VantrelTest, NoCoreChosenIsAFailure) {
  ON_CALL(*processManager, ForkJob()).WillByDefault(Return(0));
  EXPECT_CALL(coreManager, SelectCoreForProcess("sleep", _)).WillOnce(Return(std::nullopt));
  EXPECT_CALL(*processManager, Execute(_, _)).Times(0);
  EXPECT_EQ(Run({"vantrel", "sleep"}), 1);
  EXPECT_THAT(logger->records,
              ElementsAre("error: Unable to select a core for the child process with PID: 77"));
}

// Every chosen number is a core, the highest ones too: no value is reserved for a failure.
TEST_F(VantrelTest, EveryChosenCoreIsUsed) {
  ON_CALL(*processManager, ForkJob()).WillByDefault(Return(0));
  EXPECT_CALL(coreManager, SelectCoreForProcess("sleep", _)).WillOnce(Return(0xFFFFFFFFu));
  EXPECT_CALL(*affinity, SetAffinity(0xFFFFFFFFu));
  EXPECT_CALL(*processManager, Execute("sleep", std::vector<std::string>{}));
  Run({"vantrel", "sleep"});
}

TEST_F(VantrelTest, QuotaModeChildTakesAQuotaCgroupAndNoCore) {
  ON_CALL(*configuration, ProcessExecutionTimeout()).WillByDefault(Return(60s));
  ON_CALL(*processManager, ForkJob()).WillByDefault(Return(0));
  // The log line reads the quota again; the second answer shows that it did.
  EXPECT_CALL(*configuration, ManagedProcessCpuQuotaPercentage())
      .WillOnce(Return(50u))
      .WillOnce(Return(4294967295u));
  const auto start = std::chrono::steady_clock::now();
  {
    InSequence inOrder;
    EXPECT_CALL(*processManager, PreventOrphanProcess());
    EXPECT_CALL(*processManager, GetProcessStartTime(kOwnPid)).WillOnce(Return(907u));
    EXPECT_CALL(coreManager, AssignQuotaCgroupForProcess("./busy", kOwnPid, 907u, "vantrelset", _))
        .WillOnce([&](auto&&, auto, auto, auto&&, Interfaces::Deadline deadline) {
          EXPECT_GE(deadline, start + 60s);
        });
    EXPECT_CALL(*processManager, Execute("./busy", std::vector<std::string>{"-n"}));
  }
  EXPECT_CALL(*processManager, MoveProcessToCgroup(_, _)).Times(0);

  Run({"vantrel", "./busy", "-n"});
  EXPECT_THAT(logger->records,
              ElementsAre("info: Executing: ./busy with PID: 77. Quota: 4294967295%"));
}

// The limits hold the job from its command's first instruction on: they are in place before the
// command runs, in the job's cgroup.
TEST_F(VantrelTest, ConfiguredLimitsAreAppliedBeforeTheCommandRuns) {
  ON_CALL(*processManager, ForkJob()).WillByDefault(Return(0));
  ON_CALL(*configuration, ManagedProcessMemoryLimitInMegabytes())
      .WillByDefault(Return(std::optional<std::uint32_t>(64)));
  ON_CALL(*configuration, ManagedProcessTaskLimit())
      .WillByDefault(Return(std::optional<std::uint32_t>(20)));
  ON_CALL(*processManager, GetProcessStartTime(kOwnPid)).WillByDefault(Return(907u));
  {
    InSequence inOrder;
    EXPECT_CALL(coreManager, SelectCoreForProcess("sleep", _)).WillOnce(Return(2u));
    EXPECT_CALL(*affinity, SetAffinity(2u));
    EXPECT_CALL(*jobCgroups,
                ApplyJobLimits("vantrelset/77-907", kOwnPid, Interfaces::JobLimits{64, 20}));
    EXPECT_CALL(*processManager, Execute("sleep", std::vector<std::string>{}));
  }
  Run({"vantrel", "sleep"});
}

// Where the placement gave the child a cgroup of its own, the limits go to that one.
TEST_F(VantrelTest, LimitsGoToTheCgroupThePlacementGaveTheChild) {
  ON_CALL(*processManager, ForkJob()).WillByDefault(Return(0));
  ON_CALL(*configuration, ManagedProcessTaskLimit())
      .WillByDefault(Return(std::optional<std::uint32_t>(20)));
  EXPECT_CALL(coreManager, SelectCoreForProcess("sleep", _)).WillOnce(Return(2u));
  EXPECT_CALL(*affinity, SetAffinity(2u));
  // Not within a launched job at the start; in its own cgroup once placed.
  EXPECT_CALL(*jobCgroups, FindCallerJobCgroup())
      .WillOnce(Return(std::nullopt))
      .WillOnce(Return(std::optional<std::string>("vantrelset/core2-77-907-sleep")));
  EXPECT_CALL(*jobCgroups, ApplyJobLimits("vantrelset/core2-77-907-sleep", kOwnPid,
                                          Interfaces::JobLimits{{}, 20}));
  EXPECT_CALL(*processManager, Execute("sleep", std::vector<std::string>{}));
  Run({"vantrel", "sleep"});
}

TEST_F(VantrelTest, ALimitThatCannotBeAppliedFailsTheLaunch) {
  ON_CALL(*processManager, ForkJob()).WillByDefault(Return(0));
  ON_CALL(*configuration, ManagedProcessTaskLimit())
      .WillByDefault(Return(std::optional<std::uint32_t>(20)));
  ON_CALL(*processManager, GetProcessStartTime(kOwnPid)).WillByDefault(Return(907u));
  EXPECT_CALL(coreManager, SelectCoreForProcess("sleep", _)).WillOnce(Return(2u));
  EXPECT_CALL(*affinity, SetAffinity(2u));
  const std::string failure =
      "Unable to apply the task limit to cgroup 'vantrelset/77-907'. Reason: the host has no "
      "pids hierarchy at /sys/fs/cgroup/pids";
  EXPECT_CALL(*jobCgroups, ApplyJobLimits(_, _, _)).WillOnce([&] {
    throw Exceptions::XRuntimeError(failure);
  });
  EXPECT_CALL(*processManager, Execute(_, _)).Times(0);
  EXPECT_EQ(Run({"vantrel", "sleep"}), 1);
  EXPECT_EQ(logger->records.back(), "error: " + failure);
  EXPECT_EQ(terminal.str(), "vantrel: " + failure + "\n");
}

// Once a job with limits has ended, the cgroups its limits needed go with it.
TEST_F(VantrelTest, TheLimitCgroupsOfAnEndedJobAreRemoved) {
  ON_CALL(*processManager, ForkJob()).WillByDefault(Return(kChildPid));
  ON_CALL(*configuration, ManagedProcessMemoryLimitInMegabytes())
      .WillByDefault(Return(std::optional<std::uint32_t>(64)));
  ON_CALL(*processManager, GetProcessStartTime(kChildPid)).WillByDefault(Return(5150u));
  ON_CALL(*processManager, WaitForJobEvent(kChildPid, _))
      .WillByDefault(Return(Interfaces::JobEvent{Interfaces::JobEventKind::Ended, 0, 0}));
  EXPECT_CALL(*jobCgroups, RemoveJobLimitCgroups("vantrelset/4242-5150"));
  EXPECT_EQ(Run({"vantrel", "sleep"}), 0);
}

// A launch from within a launched job is placed by that job: no selection, no quota, no limits
// of its own, and no wait for what its ancestor holds.
TEST_F(VantrelTest, ALaunchFromWithinAJobRunsInItsAllocation) {
  ON_CALL(*processManager, ForkJob()).WillByDefault(Return(0));
  ON_CALL(*configuration, ManagedProcessCpuQuotaPercentage()).WillByDefault(Return(50u));
  ON_CALL(*configuration, ManagedProcessTaskLimit())
      .WillByDefault(Return(std::optional<std::uint32_t>(20)));
  EXPECT_CALL(*jobCgroups, FindCallerJobCgroup())
      .WillRepeatedly(Return(std::optional<std::string>("vantrelset/core2-51-907-make")));
  EXPECT_CALL(*processManager, Execute("g++", std::vector<std::string>{"-c", "a.cpp"}));
  Run({"vantrel", "g++", "-c", "a.cpp"});
  EXPECT_THAT(logger->records,
              ElementsAre("info: Executing: g++, PID: 77. Within the job of cgroup: "
                          "vantrelset/core2-51-907-make"));
}

TEST_F(VantrelTest, FailedPlacementEndsTheChildWithOne) {
  ON_CALL(*processManager, ForkJob()).WillByDefault(Return(0));
  EXPECT_CALL(*processManager, MoveProcessToCgroup(kOwnPid, "vantrelset")).WillOnce([] {
    throw Exceptions::XRuntimeError(
        "cgroup '/sys/fs/cgroup/cpuset/vantrelset/cgroup.procs' does not exist");
  });
  EXPECT_CALL(*processManager, Execute(_, _)).Times(0);
  EXPECT_EQ(Run({"vantrel", "sleep"}), 1);
  EXPECT_THAT(logger->records,
              ElementsAre("error: cgroup '/sys/fs/cgroup/cpuset/vantrelset/cgroup.procs' does "
                          "not exist"));
}

}  // namespace
