#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <stdexcept>

#include "app/Vantrel.h"
#include "exceptions/XNullArgument.h"
#include "exceptions/XRuntimeError.h"
#include "exceptions/XSystemError.h"
#include "exceptions/XTimeoutError.h"
#include "tests/support/CapturedDescriptor.h"
#include "tests/support/FakeJobControl.h"
#include "tests/support/FakeProcessManager.h"
#include "tests/support/Mocks.h"
#include "tests/support/RecordingLogger.h"

namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;
using namespace std::chrono_literals;
using Job = Testing::FakeJobControl;
using Strings = std::vector<std::string>;

// The two PIDs must differ, because the default executable paths are chosen by PID. Both also
// appear as plain digits in the expected records, so a change here means changing those strings
// too.
constexpr int kChildPid = 4242;
constexpr int kOwnPid = 77;
// A child that reports this same path counts as still placing itself; a different path, such as
// /usr/bin/sleep, means that its command has started.
const std::filesystem::path kLauncherProgram = "/usr/bin/vantrel";

// Pins nothing; writes the core to the job's journal, where it falls in line with the rest.
class JournalingAffinity : public Interfaces::ICpuAffinity {
 public:
  explicit JournalingAffinity(const Job& job) : journal(job.journal) {}
  std::vector<std::uint32_t> GetAvailableCores() const override { return {}; }
  void SetAffinity(std::uint32_t core) const override {
    journal.push_back("pin " + std::to_string(core));
  }

 private:
  std::vector<std::string>& journal;
};

// The launcher over a job that the test describes, processes (identity and cgroups) in a
// table, and a core manager whose placement the test sets.
class VantrelTest : public ::testing::Test {
 protected:
  VantrelTest() {
    ON_CALL(*fileSystem, ValidateExecutable(_)).WillByDefault(Return(true));
    ON_CALL(*configuration, ProcessExecutionTimeout()).WillByDefault(Return(900s));
    ON_CALL(*configuration, ProcessShutdownTimeout()).WillByDefault(Return(5s));
    processes->AddProcess(kOwnPid, kLauncherProgram, 900);
    processes->SetCurrentPid(kOwnPid);
    // The child has started its command unless a test says otherwise.
    processes->AddProcess(kChildPid, "/usr/bin/sleep", 99);
    // The launcher runs outside any launched job unless a test says otherwise.
    EXPECT_CALL(*jobCgroups, FindCallerJobCgroup())
        .Times(::testing::AnyNumber())
        .WillRepeatedly(Return(std::nullopt));
    AllowCommandCgroupRemoval(coreManager);
  }

  int Run(std::vector<const char*> argv) {
    App::Vantrel launcher(configuration, std::move(coreManagerOwner), fileSystem, logger, job,
                          processes, processes, affinity, jobCgroups);
    return launcher.RunApplication(static_cast<int>(argv.size()), argv.data());
  }
  // A fresh core manager for another run in the same test.
  StrictMock<Testing::MockCoreManager>& FreshCoreManager() {
    coreManagerOwner = std::make_unique<StrictMock<Testing::MockCoreManager>>();
    AllowCommandCgroupRemoval(*coreManagerOwner);
    return *coreManagerOwner;
  }
  // Every ended command's cgroup is removed; the test of that removal says so.
  static void AllowCommandCgroupRemoval(StrictMock<Testing::MockCoreManager>& cores) {
    EXPECT_CALL(cores, RemoveCommandCgroupForProcess(_, _, _, _)).Times(::testing::AnyNumber());
  }

  std::shared_ptr<NiceMock<Testing::MockConfiguration>> configuration =
      std::make_shared<NiceMock<Testing::MockConfiguration>>();
  std::unique_ptr<StrictMock<Testing::MockCoreManager>> coreManagerOwner =
      std::make_unique<StrictMock<Testing::MockCoreManager>>();
  StrictMock<Testing::MockCoreManager>& coreManager = *coreManagerOwner;
  std::shared_ptr<NiceMock<Testing::MockFileSystem>> fileSystem =
      std::make_shared<NiceMock<Testing::MockFileSystem>>();
  std::shared_ptr<Testing::RecordingLogger> logger = std::make_shared<Testing::RecordingLogger>();
  std::shared_ptr<Job> job = std::make_shared<Job>();
  std::shared_ptr<Testing::FakeProcessManager> processes =
      std::make_shared<Testing::FakeProcessManager>();
  std::shared_ptr<JournalingAffinity> affinity = std::make_shared<JournalingAffinity>(*job);
  std::shared_ptr<StrictMock<Testing::MockJobCgroups>> jobCgroups =
      std::make_shared<StrictMock<Testing::MockJobCgroups>>();
  // What the launcher writes to standard error during the test.
  Testing::CapturedDescriptor terminal{STDERR_FILENO};
};

TEST(VantrelConstructionTest, NamesTheFirstMissingCollaboratorInParameterOrder) {
  const auto configuration = std::make_shared<Testing::MockConfiguration>();
  const auto fileSystem = std::make_shared<Testing::MockFileSystem>();
  const auto logger = std::make_shared<Testing::MockLogger>();
  const auto processes = std::make_shared<Testing::FakeProcessManager>();
  const auto affinity = std::make_shared<Testing::MockCpuAffinity>();
  const Strings names = {"configuration",  "coreManager",    "fileSystem",
                         "logger",         "processControl", "processIdentity",
                         "managedCgroups", "cpuAffinity",    "jobCgroups"};
  for (std::size_t present = 0; present < names.size(); ++present) {
    SCOPED_TRACE("collaborators present: " + std::to_string(present));
    try {
      App::Vantrel launcher(present > 0 ? configuration : nullptr,
                            present > 1 ? std::make_unique<Testing::MockCoreManager>() : nullptr,
                            present > 2 ? fileSystem : nullptr, present > 3 ? logger : nullptr,
                            present > 4 ? processes : nullptr, present > 5 ? processes : nullptr,
                            present > 6 ? processes : nullptr, present > 7 ? affinity : nullptr,
                            nullptr);
      FAIL() << "no error";
    } catch (const Exceptions::XNullArgument& error) {
      EXPECT_STREQ(error.what(),
                   ("Invalid argument: " + names[present] + ". Reason: cannot be null").c_str());
    }
  }
}

TEST_F(VantrelTest, WithoutCommandLogsUsageAndStartsNothing) {
  EXPECT_EQ(Run({"/opt/vantrel"}), 1);
  EXPECT_THAT(logger->records, ElementsAre("error: Usage: /opt/vantrel <command> [args...]"));
  EXPECT_EQ(job->Count("fork"), 0);
}

TEST_F(VantrelTest, RejectedExecutableStartsNoProcess) {
  EXPECT_CALL(*fileSystem, ValidateExecutable(std::filesystem::path("./script.sh")))
      .WillOnce(Return(false));
  EXPECT_EQ(Run({"vantrel", "./script.sh"}), 1);
  EXPECT_THAT(logger->records, ElementsAre("error: Executable is not a valid file: ./script.sh"));
  EXPECT_EQ(terminal.str(), "vantrel: Executable is not a valid file: ./script.sh\n");
  EXPECT_EQ(job->Count("fork"), 0);
}

const std::string kRequested = "info: sleep with PID: 4242 requesting execution";
const std::string kExceeded =
    "error: PID: 4242 exceeded timeout, requesting a graceful shutdown...";
const std::string kNotGraceful = "warning: PID: 4242 did not exit gracefully, sending SIGKILL...";
const std::string kKillFailed = "error: Failed to kill PID: 4242";
const std::string kTermReceived = "info: PID: 4242 received signal 15, stopping the command";
const std::string kIntReceived = "info: PID: 4242 received signal 2, stopping the command";
std::string Exited(int code) {
  return "info: sleep with PID: 4242, exited. Exit code: " + std::to_string(code);
}
constexpr Interfaces::JobEvent kTimedOut{Interfaces::JobEventKind::DeadlinePassed, 0, 0};
constexpr Interfaces::JobEvent Ended(int code, int signal = 0) {
  return {Interfaces::JobEventKind::Ended, code, signal};
}
constexpr Interfaces::JobEvent StopRequested(int signal) {
  return {Interfaces::JobEventKind::StopRequested, 0, signal};
}
constexpr Job::Answer kIgnores{true, std::nullopt};

struct JobCase {
  std::string name;
  std::function<void(Job&)> describe;
  int expectedStatus;
  Strings expectedRecords;
  // What reached the job, in order.
  Strings expectedSignals;
  // The signal the launcher ends itself by; empty for none.
  std::string expectedEnd;
};

class VantrelJobTest : public VantrelTest, public ::testing::WithParamInterface<JobCase> {};

TEST_P(VantrelJobTest, TurnsTheJobsEndIntoTheExitStatus) {
  const auto& testCase = GetParam();
  testCase.describe(*job);

  EXPECT_EQ(Run({"vantrel", "sleep", "5"}), testCase.expectedStatus);
  EXPECT_EQ(logger->records, testCase.expectedRecords);
  EXPECT_EQ(job->Signals(), testCase.expectedSignals);
  EXPECT_EQ(job->Count("end by " + testCase.expectedEnd), testCase.expectedEnd.empty() ? 0 : 1);
  EXPECT_EQ(std::count_if(job->journal.begin(), job->journal.end(),
                          [](const std::string& entry) { return entry.rfind("end by", 0) == 0; }),
            testCase.expectedEnd.empty() ? 0 : 1);
  // Every way out gives the terminal back.
  EXPECT_EQ(job->Count("reclaim terminal"), 1);
  // Only the launcher's own failure shows on the terminal, never a command's own status.
  const auto& records = testCase.expectedRecords;
  const bool failed = std::find(records.begin(), records.end(), kKillFailed) != records.end();
  EXPECT_EQ(terminal.str(), failed ? "vantrel: Failed to kill PID: 4242\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    AllOutcomes, VantrelJobTest,
    ::testing::Values(
        JobCase{"exit0",
                [](Job& j) {
                  j.endsOnItsOwn = Job::End{0, 0};
                },
                0,
                {kRequested, Exited(0)},
                {},
                ""},
        JobCase{"exit3",
                [](Job& j) {
                  j.endsOnItsOwn = Job::End{3, 0};
                },
                3,
                {kRequested, Exited(3)},
                {},
                ""},
        // A crash the launcher did not cause ends the launcher alike.
        JobCase{"signal11",
                [](Job& j) {
                  j.endsOnItsOwn = Job::End{139, SIGSEGV};
                },
                139,
                {kRequested, Exited(139)},
                {},
                "SIGSEGV"},
        // Exit code 130 is a code, not Ctrl-C.
        JobCase{"exit130",
                [](Job& j) {
                  j.endsOnItsOwn = Job::End{130, 0};
                },
                130,
                {kRequested, Exited(130)},
                {},
                ""},
        JobCase{"childFailedBeforeExec",
                [](Job& j) {
                  j.endsOnItsOwn = Job::End{1, 0};
                },
                1,
                {kRequested, Exited(1)},
                {},
                ""},
        JobCase{"stoppedGracefully",
                [](Job&) {},
                124,
                {kRequested, kExceeded},
                {"SIGTERM", "SIGCONT"},
                ""},
        JobCase{"killed",
                [](Job& j) { j.answers[SIGTERM] = kIgnores; },
                124,
                {kRequested, kExceeded, kNotGraceful},
                {"SIGTERM", "SIGCONT", "SIGKILL"},
                ""},
        // The command ends, but a member of its job still runs at the end of the shutdown time.
        JobCase{"membersLeftAfterTheTimeout",
                [](Job& j) { j.membersNeedKill = true; },
                124,
                {kRequested, kExceeded, kNotGraceful},
                {"SIGTERM", "SIGCONT", "SIGKILL"},
                ""},
        JobCase{"killFailed",
                [](Job& j) {
                  j.answers[SIGTERM] = kIgnores;
                  j.killFails = true;
                },
                1,
                {kRequested, kExceeded, kNotGraceful, kKillFailed},
                {"SIGTERM", "SIGCONT", "SIGKILL"},
                ""},
        JobCase{"stopRequestHonoured",
                [](Job& j) { j.events = {StopRequested(SIGTERM)}; },
                143,
                {kRequested, kTermReceived, Exited(143)},
                {"SIGTERM", "SIGCONT"},
                "SIGTERM"},
        JobCase{"interruptEndsTheCommand",
                [](Job& j) { j.events = {StopRequested(SIGINT)}; },
                130,
                {kRequested, kIntReceived, Exited(130)},
                {"SIGINT", "SIGCONT"},
                "SIGINT"},
        JobCase{"stopRequestCaughtByTheCommand",
                [](Job& j) {
                  j.events = {StopRequested(SIGINT)};
                  j.answers[SIGINT] = Job::Answer{false, 0};
                },
                0,
                {kRequested, kIntReceived, Exited(0)},
                {"SIGINT", "SIGCONT"},
                ""},
        JobCase{"stopRequestIgnored",
                [](Job& j) {
                  j.events = {StopRequested(SIGTERM)};
                  j.answers[SIGTERM] = kIgnores;
                },
                137,
                {kRequested, kTermReceived, kNotGraceful, Exited(137)},
                {"SIGTERM", "SIGCONT", "SIGKILL"},
                "SIGKILL"},
        // The command's own end stands when only its job's members needed the kill.
        JobCase{"stopRequestWithMembersLeft",
                [](Job& j) {
                  j.events = {StopRequested(SIGINT)};
                  j.membersNeedKill = true;
                },
                130,
                {kRequested, kIntReceived, kNotGraceful, Exited(130)},
                {"SIGINT", "SIGCONT", "SIGKILL"},
                "SIGINT"},
        JobCase{"stopRequestIgnoredAndKillFailed",
                [](Job& j) {
                  j.events = {StopRequested(SIGTERM)};
                  j.answers[SIGTERM] = kIgnores;
                  j.killFails = true;
                },
                1,
                {kRequested, kTermReceived, kNotGraceful, kKillFailed},
                {"SIGTERM", "SIGCONT", "SIGKILL"},
                ""}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST_F(VantrelTest, DeadlinesComeFromTheConfiguredTimeouts) {
  ON_CALL(*configuration, ProcessExecutionTimeout()).WillByDefault(Return(30s));
  ON_CALL(*configuration, ProcessShutdownTimeout()).WillByDefault(Return(7s));
  const auto start = std::chrono::steady_clock::now();

  EXPECT_EQ(Run({"vantrel", "sleep"}), 124);
  ASSERT_FALSE(job->waitDeadlines.empty());
  EXPECT_GE(job->waitDeadlines.front(), start + 30s);
  EXPECT_LE(job->waitDeadlines.front(), std::chrono::steady_clock::now() + 30s);
  ASSERT_EQ(job->stopDeadlines.size(), 1u);
  EXPECT_GE(job->stopDeadlines[0], job->stopTimes[0] + 7s - 1s);
  EXPECT_LE(job->stopDeadlines[0], job->stopTimes[0] + 7s);
}

// Ctrl-Z stops the job: the launcher follows it into the stop, each time, and goes on waiting
// for the same deadline once resumed; the command's status stands.
TEST_F(VantrelTest, FollowsEveryStopOfTheJobFromTheTerminal) {
  const Interfaces::JobEvent stopped{Interfaces::JobEventKind::Stopped, 0, SIGTSTP};
  job->events = {stopped, stopped};
  job->endsOnItsOwn = Job::End{0, 0};

  EXPECT_EQ(Run({"vantrel", "sleep"}), 0);
  EXPECT_EQ(job->Count("follow stop"), 2);
  ASSERT_EQ(job->waitDeadlines.size(), 3u);
  EXPECT_EQ(job->waitDeadlines[0], job->waitDeadlines[2]);
  EXPECT_TRUE(job->Signals().empty());
  EXPECT_EQ(logger->records, (Strings{kRequested, Exited(0)}));
}

// At the deadline a child still placing itself (running the launcher's program) is waiting for
// a lock, a core or quota with that same deadline: it is given the moment it takes to give up
// and say why, and its status stands. It is stopped as usual when that moment passes, when it
// had no time to wait at all (a time-out of 0), or when a stop request comes meanwhile.
TEST_F(VantrelTest, ChildStillPlacingAtTheDeadlineIsGivenTheMomentToGiveUp) {
  struct Case {
    std::string name;
    Interfaces::Timeout executionTimeout;
    std::deque<Interfaces::JobEvent> events;
    int expectedStatus;
    Strings expectedRecords;
    Strings expectedSignals;
    // A child on its way out has no executable any more.
    bool ending = false;
  };
  const Strings terminated = {"SIGTERM", "SIGCONT"};
  const std::vector<Case> cases = {
      {"gives up", 5s, {kTimedOut, Ended(1)}, 1, {kRequested, Exited(1)}, {}},
      {"gives up and is ending",
       5s,
       {kTimedOut, kTimedOut, Ended(1)},
       1,
       {kRequested, Exited(1)},
       {},
       true},
      {"stop request meanwhile",
       5s,
       {kTimedOut, StopRequested(SIGTERM)},
       143,
       {kRequested, kTermReceived, Exited(143)},
       terminated},
      {"no time to wait", 0s, {kTimedOut, Ended(1)}, 124, {kRequested, kExceeded}, terminated},
      {"still waiting", 5s, {kTimedOut}, 124, {kRequested, kExceeded}, terminated},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    logger->records.clear();
    FreshCoreManager();
    job = std::make_shared<Job>();
    job->events = testCase.events;
    processes = std::make_shared<Testing::FakeProcessManager>();
    processes->AddProcess(kOwnPid, kLauncherProgram, 900);
    processes->SetCurrentPid(kOwnPid);
    processes->AddProcess(kChildPid, kLauncherProgram, 99);
    if (testCase.ending) processes->EndProcess(kChildPid);
    ON_CALL(*configuration, ProcessExecutionTimeout())
        .WillByDefault(Return(testCase.executionTimeout));

    EXPECT_EQ(Run({"vantrel", "sleep"}), testCase.expectedStatus);
    EXPECT_EQ(logger->records, testCase.expectedRecords);
    EXPECT_EQ(job->Signals(), testCase.expectedSignals);
  }
}

// A command's cgroup, its core's or its quota's, goes once the launcher has seen the job end,
// whatever ended it; a failed removal leaves the command's status alone.
TEST_F(VantrelTest, RemovesTheCgroupOfItsChildAfterTheChildEnded) {
  for (const auto& [removalFails, quota] :
       {std::pair{false, 50u}, std::pair{true, 50u}, std::pair{false, 0u}, std::pair{true, 0u}}) {
    SCOPED_TRACE(std::string(removalFails ? "removal fails" : "removal succeeds") + ", quota " +
                 std::to_string(quota));
    auto& cores = FreshCoreManager();
    job = std::make_shared<Job>();
    job->endsOnItsOwn = Job::End{3, 0};
    ON_CALL(*configuration, ManagedProcessCpuQuotaPercentage()).WillByDefault(Return(quota));
    auto& removal =
        EXPECT_CALL(cores, RemoveCommandCgroupForProcess("sleep", kChildPid, 99u, "vantrelset"))
            .WillOnce([&, fails = removalFails] {
              EXPECT_EQ(job->waitDeadlines.size(), 1u) << "removed before the end";
              if (fails) throw Exceptions::XRuntimeError("busy");
            });
    (void)removal;
    EXPECT_EQ(Run({"vantrel", "sleep"}), 3);
  }
}

// Found once for the job's stop, the command's cgroup is removed by that name, without asking
// the placement to look for it again; its neighbours stay.
TEST_F(VantrelTest, RemovesTheCgroupItsStopFoundByName) {
  auto& cores = FreshCoreManager();
  EXPECT_CALL(cores, RemoveCommandCgroupForProcess(_, _, _, _)).Times(0);
  processes->AddChildCgroup("vantrelset", "core2-4242-99-sleep");
  processes->AddChildCgroup("vantrelset", "core2-14242-99-sleep");
  job->endsOnItsOwn = Job::End{0, 0};
  EXPECT_CALL(*jobCgroups, IsJobPopulated("vantrelset/core2-4242-99-sleep"))
      .WillRepeatedly(Return(false));
  EXPECT_EQ(Run({"vantrel", "sleep"}), 0);
  EXPECT_EQ(processes->ChildCgroups("vantrelset"), (std::set<std::string>{"core2-14242-99-sleep"}));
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
  job->onFork = GetParam().raise;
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

TEST_F(VantrelTest, CoreModeChildTakesACoreAndExecutes) {
  job->childSide = true;
  job->executeError =
      std::make_exception_ptr(Exceptions::SystemErrorFromErrno(ENOENT, "execvp failed"));
  ON_CALL(*configuration, ManagedProcessCpuQuotaPercentage()).WillByDefault(Return(0));
  // Core mode identifies the child by its core registry line, not by its start time.
  processes->FailOn("startTime", kOwnPid,
                    std::make_exception_ptr(std::logic_error("start time asked in core mode")));
  EXPECT_CALL(coreManager, SelectCoreForProcess("/usr/bin/sleep", _)).WillOnce([&] {
    // The core's selection makes the command's own cgroup; the child never joins vantrelset.
    EXPECT_EQ(processes->cgroupCalls, Strings{}) << "moved before its core was chosen";
    job->journal.push_back("select");
    return std::optional<std::uint32_t>(3);
  });

  EXPECT_EQ(Run({"vantrel", "/usr/bin/sleep", "5", "two words", ""}), 1);
  EXPECT_EQ(job->journal, (Strings{"fork", "prevent orphan", "select", "pin 3",
                                   "execute /usr/bin/sleep 5|two words|"}));
  EXPECT_THAT(logger->records,
              ElementsAre("info: Executing: /usr/bin/sleep, PID: 77. Selected core: 3",
                          "info: PID: 77 running on core: 3",
                          "error: execvp failed: No such file or directory"));
}

TEST_F(VantrelTest, CoreModeChildUsesTheExecutionDeadlineForSelection) {
  ON_CALL(*configuration, ProcessExecutionTimeout()).WillByDefault(Return(60s));
  job->childSide = true;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_CALL(coreManager, SelectCoreForProcess("sleep", _))
      .WillOnce([&](const std::string&, Interfaces::Deadline deadline) {
        EXPECT_GE(deadline, start + 60s);
        EXPECT_LE(deadline, std::chrono::steady_clock::now() + 60s);
        return std::optional<std::uint32_t>(0);
      });
  Run({"vantrel", "sleep"});
  EXPECT_EQ(job->Count("pin 0"), 1);
}

TEST_F(VantrelTest, NoCoreChosenIsAFailure) {
  job->childSide = true;
  EXPECT_CALL(coreManager, SelectCoreForProcess("sleep", _)).WillOnce(Return(std::nullopt));
  EXPECT_EQ(Run({"vantrel", "sleep"}), 1);
  EXPECT_THAT(logger->records,
              ElementsAre("error: Unable to select a core for the child process with PID: 77"));
  EXPECT_EQ(job->journal, (Strings{"fork", "prevent orphan"})) << "nothing pinned or executed";
}

// Every chosen number is a core, the highest ones too: no value is reserved for a failure.
TEST_F(VantrelTest, EveryChosenCoreIsUsed) {
  job->childSide = true;
  EXPECT_CALL(coreManager, SelectCoreForProcess("sleep", _)).WillOnce(Return(0xFFFFFFFFu));
  Run({"vantrel", "sleep"});
  EXPECT_EQ(job->journal, (Strings{"fork", "prevent orphan", "pin 4294967295", "execute sleep"}));
}

TEST_F(VantrelTest, QuotaModeChildTakesAQuotaCgroupAndNoCore) {
  ON_CALL(*configuration, ProcessExecutionTimeout()).WillByDefault(Return(60s));
  job->childSide = true;
  processes->AddProcess(kOwnPid, kLauncherProgram, 907);
  // The log line reads the quota again; the second answer shows that it did.
  EXPECT_CALL(*configuration, ManagedProcessCpuQuotaPercentage())
      .WillOnce(Return(50u))
      .WillOnce(Return(4294967295u));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_CALL(coreManager, AssignQuotaCgroupForProcess("./busy", kOwnPid, 907u, "vantrelset", _))
      .WillOnce([&](auto&&, auto, auto, auto&&, Interfaces::Deadline deadline) {
        EXPECT_GE(deadline, start + 60s);
        job->journal.push_back("assign");
      });

  Run({"vantrel", "./busy", "-n"});
  EXPECT_EQ(job->journal, (Strings{"fork", "prevent orphan", "assign", "execute ./busy -n"}));
  EXPECT_TRUE(processes->cgroupCalls.empty()) << "a quota holder joins no managed cgroup itself";
  EXPECT_THAT(logger->records,
              ElementsAre("info: Executing: ./busy with PID: 77. Quota: 4294967295%"));
}

// The limits hold the job from its command's first instruction on: they are in place before the
// command runs, in the job's cgroup.
TEST_F(VantrelTest, ConfiguredLimitsAreAppliedBeforeTheCommandRuns) {
  job->childSide = true;
  ON_CALL(*configuration, ManagedProcessMemoryLimitInMegabytes())
      .WillByDefault(Return(std::optional<std::uint32_t>(64)));
  ON_CALL(*configuration, ManagedProcessTaskLimit())
      .WillByDefault(Return(std::optional<std::uint32_t>(20)));
  processes->AddProcess(kOwnPid, kLauncherProgram, 907);
  EXPECT_CALL(coreManager, SelectCoreForProcess("sleep", _)).WillOnce(Return(2u));
  EXPECT_CALL(*jobCgroups,
              ApplyJobLimits("vantrelset/77-907", kOwnPid, Interfaces::JobLimits{64, 20}))
      .WillOnce([&] { job->journal.push_back("limit"); });
  Run({"vantrel", "sleep"});
  EXPECT_EQ(job->journal, (Strings{"fork", "prevent orphan", "pin 2", "limit", "execute sleep"}));
}

// Where the placement gave the child a cgroup of its own, the limits go to that one.
TEST_F(VantrelTest, LimitsGoToTheCgroupThePlacementGaveTheChild) {
  job->childSide = true;
  ON_CALL(*configuration, ManagedProcessTaskLimit())
      .WillByDefault(Return(std::optional<std::uint32_t>(20)));
  EXPECT_CALL(coreManager, SelectCoreForProcess("sleep", _)).WillOnce(Return(2u));
  // Not within a launched job at the start; in its own cgroup once placed.
  EXPECT_CALL(*jobCgroups, FindCallerJobCgroup())
      .WillOnce(Return(std::nullopt))
      .WillOnce(Return(std::optional<std::string>("vantrelset/core2-77-907-sleep")));
  EXPECT_CALL(*jobCgroups, ApplyJobLimits("vantrelset/core2-77-907-sleep", kOwnPid,
                                          Interfaces::JobLimits{{}, 20}))
      .WillOnce([&] { job->journal.push_back("limit"); });
  Run({"vantrel", "sleep"});
  EXPECT_EQ(job->journal, (Strings{"fork", "prevent orphan", "pin 2", "limit", "execute sleep"}));
}

TEST_F(VantrelTest, ALimitThatCannotBeAppliedFailsTheLaunch) {
  job->childSide = true;
  ON_CALL(*configuration, ManagedProcessTaskLimit())
      .WillByDefault(Return(std::optional<std::uint32_t>(20)));
  processes->AddProcess(kOwnPid, kLauncherProgram, 907);
  EXPECT_CALL(coreManager, SelectCoreForProcess("sleep", _)).WillOnce(Return(2u));
  const std::string failure =
      "Unable to apply the task limit to cgroup 'vantrelset/77-907'. Reason: the host has no "
      "pids hierarchy at /sys/fs/cgroup/pids";
  EXPECT_CALL(*jobCgroups, ApplyJobLimits(_, _, _)).WillOnce([&] {
    throw Exceptions::XRuntimeError(failure);
  });
  EXPECT_EQ(Run({"vantrel", "sleep"}), 1);
  EXPECT_EQ(logger->records.back(), "error: " + failure);
  EXPECT_EQ(terminal.str(), "vantrel: " + failure + "\n");
  EXPECT_EQ(job->Count("execute sleep"), 0);
}

// Once a job with limits has ended, the cgroups its limits needed go with it.
TEST_F(VantrelTest, TheLimitCgroupsOfAnEndedJobAreRemoved) {
  ON_CALL(*configuration, ManagedProcessMemoryLimitInMegabytes())
      .WillByDefault(Return(std::optional<std::uint32_t>(64)));
  processes->AddProcess(kChildPid, "/usr/bin/sleep", 5150);
  job->endsOnItsOwn = Job::End{0, 0};
  EXPECT_CALL(*jobCgroups, RemoveJobLimitCgroups("vantrelset/4242-5150"));
  EXPECT_EQ(Run({"vantrel", "sleep"}), 0);
}

// A launch from within a launched job is placed by that job: no selection, no quota, no limits
// of its own, and no wait for what its ancestor holds.
TEST_F(VantrelTest, ALaunchFromWithinAJobRunsInItsAllocation) {
  job->childSide = true;
  ON_CALL(*configuration, ManagedProcessCpuQuotaPercentage()).WillByDefault(Return(50u));
  ON_CALL(*configuration, ManagedProcessTaskLimit())
      .WillByDefault(Return(std::optional<std::uint32_t>(20)));
  EXPECT_CALL(*jobCgroups, FindCallerJobCgroup())
      .WillRepeatedly(Return(std::optional<std::string>("vantrelset/core2-51-907-make")));
  Run({"vantrel", "g++", "-c", "a.cpp"});
  EXPECT_EQ(job->journal, (Strings{"fork", "prevent orphan", "execute g++ -c|a.cpp"}));
  EXPECT_THAT(logger->records,
              ElementsAre("info: Executing: g++, PID: 77. Within the job of cgroup: "
                          "vantrelset/core2-51-907-make"));
}

TEST_F(VantrelTest, FailedPlacementEndsTheChildWithOne) {
  job->childSide = true;
  // The core's selection makes the command's cgroup, and fails where vantrelset is missing.
  EXPECT_CALL(coreManager, SelectCoreForProcess("sleep", _))
      .WillOnce([]() -> std::optional<std::uint32_t> {
        throw Exceptions::XRuntimeError(
            "cgroup '/sys/fs/cgroup/cpuset/vantrelset/cgroup.procs' does not exist");
      });
  EXPECT_EQ(Run({"vantrel", "sleep"}), 1);
  EXPECT_THAT(logger->records,
              ElementsAre("error: cgroup '/sys/fs/cgroup/cpuset/vantrelset/cgroup.procs' does "
                          "not exist"));
  EXPECT_EQ(job->journal, (Strings{"fork", "prevent orphan"})) << "nothing executed";
}

}  // namespace
