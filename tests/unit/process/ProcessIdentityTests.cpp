#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "exceptions/XInvalidArgument.h"
#include "exceptions/XRuntimeError.h"
#include "exceptions/XSystemError.h"
#include "filesystem/FileSystem.h"
#include "process/ProcessControl.h"
#include "process/ProcessIdentity.h"
#include "tests/support/FakeFileSystem.h"
#include "tests/support/Mocks.h"
#include "tests/unit/process/ChildProcesses.h"

namespace {

using Exceptions::XInvalidArgument;
using Exceptions::XRuntimeError;
using Exceptions::XSystemError;
using ProcessTesting::CatchError;
using ProcessTesting::StartChild;

// A status line of fieldCount fields (counting the command name as one) for the running test
// process: the fields are numbered after their index, except the start time at index 21.
std::string StatLine(const std::string& commandName, const std::string& startTime,
                     std::size_t fieldCount = 52) {
  std::string line = std::to_string(::getpid()) + " " + commandName + " S";
  for (std::size_t index = 3; index < fieldCount; ++index) {
    line += " " + (index == 21 ? startTime : std::to_string(index));
  }
  return line + "\n";
}

std::string NotAlive(int pid) {
  return "Invalid argument: pid. Reason: process with PID: " + std::to_string(pid) +
         " is not alive";
}

// The liveness probe is real, so fake /proc contents are served for the test's own pid.
class FakeProcTest : public ::testing::Test {
 protected:
  std::uint64_t StartTimeOf(const std::string& statContent) {
    fileSystem->AddFile(statPath, statContent);
    return manager.GetProcessStartTime(pid);
  }

  const int pid = ::getpid();
  const std::filesystem::path statPath = "/proc/" + std::to_string(::getpid()) + "/stat";
  std::shared_ptr<Testing::FakeFileSystem> fileSystem = std::make_shared<Testing::FakeFileSystem>();
  Process::ProcessIdentity manager{fileSystem};
};

struct ParsedCase {
  const char* name;
  std::string content;
  std::uint64_t expected;
};

TEST_F(FakeProcTest, StartTimeIsTheFieldAfterTheWholeCommandName) {
  const std::vector<ParsedCase> cases = {
      {"plain name", StatLine("(sleep)", "731"), 731},
      {"name with a blank", StatLine("(my prog)", "731"), 731},
      {"name with blanks and parentheses", StatLine("(a) (b c) d)", "731"), 731},
      {"name with two blanks in a row", StatLine("(x  y)", "731"), 731},
      {"exactly 22 fields", StatLine("(sleep)", "731", 22), 731},
      {"trailing letters", StatLine("(sleep)", "12abc"), 12},
      {"leading plus", StatLine("(sleep)", "+42"), 42},
      {"largest value", StatLine("(sleep)", "18446744073709551615"), 18446744073709551615u},
      {"zero", StatLine("(sleep)", "0"), 0},
  };
  for (const auto& parsed : cases) {
    EXPECT_EQ(StartTimeOf(parsed.content), parsed.expected)
        << parsed.name << ": " << parsed.content;
  }
}

TEST_F(FakeProcTest, ShortStatLinesFailWithInsufficientFields) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"exactly 21 fields", StatLine("(sleep)", "731", 21)},
      {"21 fields once the name is joined", StatLine("(a b c d)", "731", 21)},
      {"empty file", ""},
      {"pid only", "123"},
  };
  for (const auto& [name, content] : cases) {
    errno = EDOM;  // carried as it stands when the fields run out
    const auto error = CatchError<XSystemError>([this, &line = content] { StartTimeOf(line); });
    ASSERT_TRUE(error) << name;
    EXPECT_EQ(error->code().category(), std::system_category()) << name;
    EXPECT_EQ(error->code().value(), EDOM) << name;
    EXPECT_EQ(std::string(error->what()),
              "Failed to parse process stat file - insufficient fields: " + error->code().message())
        << name;
  }
}

TEST_F(FakeProcTest, UnreadableStartTimesAreRejected) {
  for (const std::string field : {"abc", "", "-", "x12"}) {
    const auto error = CatchError<XInvalidArgument>([&] { StartTimeOf(StatLine("(p)", field)); });
    ASSERT_TRUE(error) << "'" << field << "'";
    EXPECT_EQ(std::string(error->what()),
              "Invalid argument: startTimeStr. Reason: No conversion of start time could be "
              "performed. Invalid format: '" +
                  field + "'");
  }
  for (const std::string field : {"18446744073709551616", "999999999999999999999"}) {
    const auto error = CatchError<XSystemError>([&] { StartTimeOf(StatLine("(p)", field)); });
    ASSERT_TRUE(error) << field;
    EXPECT_EQ(error->code(), std::error_code(ERANGE, std::system_category()));
    EXPECT_EQ(std::string(error->what()),
              "Failed to parse start time from process stat file - value out of range: '" + field +
                  "': " + std::error_code(ERANGE, std::system_category()).message());
  }
}

TEST_F(FakeProcTest, FileSystemFailuresPassUnchanged) {
  auto invalid = CatchError<XInvalidArgument>([&] { manager.GetProcessStartTime(pid); });
  ASSERT_TRUE(invalid);
  EXPECT_EQ(std::string(invalid->what()), "Invalid argument: " + statPath.string() +
                                              ". Reason: The file specified doesn't exist");

  fileSystem->AddFile(statPath, StatLine("(sleep)", "731"));
  fileSystem->FailOn("read", statPath,
                     std::make_exception_ptr(XRuntimeError("Failed to open file: stat")));
  const auto runtime = CatchError<XRuntimeError>([&] { manager.GetProcessStartTime(pid); });
  ASSERT_TRUE(runtime);
  EXPECT_STREQ(runtime->what(), "Failed to open file: stat");

  const auto exePath = "/proc/" + std::to_string(pid) + "/exe";
  invalid = CatchError<XInvalidArgument>([&] { manager.GetProcessExecutablePath(pid); });
  ASSERT_TRUE(invalid);
  EXPECT_EQ(std::string(invalid->what()),
            "Invalid argument: " + exePath + ". Reason: The file specified doesn't exist");
}

TEST_F(FakeProcTest, ExecutablePathIsTheLinkTargetUnchanged) {
  fileSystem->AddFile("/opt/tools/my prog", "", true);
  fileSystem->AddSymlink("/proc/" + std::to_string(pid) + "/exe", "/opt/tools/my prog");
  EXPECT_EQ(manager.GetProcessExecutablePath(pid), std::filesystem::path("/opt/tools/my prog"));
}

std::chrono::nanoseconds ClockNow(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A registry entry's process is confirmed by when its /proc directory was made when that was
// at its start, the way a launcher's look-up at the fork makes it; otherwise its stat line
// decides. A stat read that should not happen fails the case.
TEST_F(FakeProcTest, ADirectoryMadeAtTheStartConfirmsTheProcessWithoutItsStatLine) {
  using std::chrono::milliseconds;
  const auto tick = std::chrono::nanoseconds(std::chrono::seconds(1)) / ::sysconf(_SC_CLK_TCK);
  const std::uint64_t start = static_cast<std::uint64_t>(ClockNow(CLOCK_BOOTTIME) / tick) - 200;
  const auto startInRealTime =
      ClockNow(CLOCK_REALTIME) - ClockNow(CLOCK_BOOTTIME) + static_cast<std::int64_t>(start) * tick;
  // The look-up's time is the coarse clock's, which lags by up to its resolution.
  timespec resolution{};
  ::clock_getres(CLOCK_REALTIME_COARSE, &resolution);
  const auto lag = std::chrono::nanoseconds(resolution.tv_nsec);
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    std::optional<nanoseconds> madeAfterStart;  // none: no directory
    std::optional<std::uint64_t> statStart;     // none: the stat line must not be read
    std::uint64_t asked;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"made at the fork", (tick - lag) / 2, std::nullopt, start, true},
      {"made at the fork, on a coarse clock behind", -lag / 2, std::nullopt, start, true},
      // Sooner than a pid ever comes back by itself, as ns_last_pid or clone3 force it.
      {"made in the next tick: a pid forced back", tick - lag / 2, start + 1, start, false},
      {"made just into the next tick, on a coarse clock behind",
       tick - lag + std::chrono::microseconds(100), start + 1, start, false},
      {"made late, the same process", nanoseconds(milliseconds(2000)), start, start, true},
      {"made late, a reused pid", nanoseconds(milliseconds(2000)), start + 300, start, false},
      {"made before the start: a clock set since", nanoseconds(milliseconds(-1000)), start + 1,
       start, false},
      {"made at the start of another", nanoseconds(0), start, start + 300, false},
      {"no directory: no such process", std::nullopt, std::nullopt, start, false},
      {"a start time no clock holds", nanoseconds(0), start, UINT64_MAX, false},
  };
  const std::filesystem::path directory = statPath.parent_path();
  for (const auto& check : cases) {
    fileSystem = std::make_shared<Testing::FakeFileSystem>();
    const Process::ProcessIdentity identity(fileSystem);
    const bool inWindow = check.expected && !check.statStart;
    if (check.madeAfterStart) {
      fileSystem->AddFile(statPath,
                          StatLine("(sleep)", std::to_string(check.statStart.value_or(0))));
      fileSystem->SetStatusChangeTime(
          directory, std::chrono::system_clock::time_point(
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             startInRealTime + *check.madeAfterStart)));
      // A running process has a working directory; the zombie case below has none.
      fileSystem->AddFile(directory / "cwd", "");
    }
    if (!check.statStart) {
      fileSystem->FailOn("read", statPath,
                         std::make_exception_ptr(XRuntimeError("stat line read")));
    }
    bool answer = !check.expected;
    EXPECT_NO_THROW(answer = identity.IsProcessStartedAt(pid, check.asked)) << check.name;
    EXPECT_EQ(answer, check.expected) << check.name;
    auto queries = std::vector<std::string>{directory.string()};
    if (inWindow) queries.push_back((directory / "cwd").string());
    EXPECT_EQ(fileSystem->statusQueries, queries) << check.name;
  }

  // A zombie, made at the fork: it has no working directory, and its stat line says Z.
  fileSystem = std::make_shared<Testing::FakeFileSystem>();
  const Process::ProcessIdentity identity(fileSystem);
  auto zombieLine = StatLine("(sleep)", std::to_string(start));
  zombieLine.replace(zombieLine.find(") S ") + 2, 1, "Z");
  fileSystem->AddFile(statPath, zombieLine);
  fileSystem->SetStatusChangeTime(
      directory, std::chrono::system_clock::time_point(
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         startInRealTime + (tick - lag) / 2)));
  EXPECT_FALSE(identity.IsProcessStartedAt(pid, start)) << "a zombie";
}

// The start time is read first, as it is for every registry entry: the missing stat file of a
// process that is gone tells it. The executable is looked up only for a live process.
TEST(ProcessIdentity, AProcessThatIsGoneIsNotAlive) {
  const pid_t pid = StartChild([] {});
  ASSERT_GT(pid, 0);
  ::waitpid(pid, nullptr, 0);
  // A strict mock fails the test on any other file access.
  const auto fileSystem = std::make_shared<testing::StrictMock<Testing::MockFileSystem>>();
  const std::string statPath = "/proc/" + std::to_string(pid) + "/stat";
  EXPECT_CALL(*fileSystem, ReadKernelFileIfPresent(std::filesystem::path(statPath)))
      .WillOnce(testing::Return(std::nullopt));
  const Process::ProcessIdentity manager(fileSystem);

  auto error = CatchError<XInvalidArgument>([&] { manager.GetProcessStartTime(pid); });
  ASSERT_TRUE(error);
  EXPECT_EQ(std::string(error->what()), NotAlive(pid));
  error = CatchError<XInvalidArgument>([&] { manager.GetProcessExecutablePath(pid); });
  ASSERT_TRUE(error);
  EXPECT_EQ(std::string(error->what()), NotAlive(pid));
}

// A /proc of the test's own while it lives: a fresh mount of proc in a mount namespace of its
// own, whose directories no other program looks up. On the host's /proc any program that reads
// the processes (ps, pgrep, a launcher looking for a job's members) makes a child's directory
// when it happens to, and a directory made in the tick after the start passes for a start one
// tick later. Without the privilege for it the host's /proc serves, and that may happen.
class PrivateProc {
 public:
  PrivateProc()
      : hostNamespace(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC)),
        workingDirectory(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (hostNamespace < 0 || workingDirectory < 0 || ::unshare(CLONE_NEWNS) != 0) return;
    entered = true;
    // Private first, so that the new mount stays in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    }
  }
  PrivateProc(const PrivateProc&) = delete;
  PrivateProc& operator=(const PrivateProc&) = delete;
  ~PrivateProc() {
    // Entering the host's namespace again moves the working directory to its root.
    if (entered && (::setns(hostNamespace, CLONE_NEWNS) != 0 || ::fchdir(workingDirectory) != 0)) {
      ADD_FAILURE() << "could not return to the host's mount namespace: errno " << errno;
    }
    if (hostNamespace >= 0) ::close(hostNamespace);
    if (workingDirectory >= 0) ::close(workingDirectory);
  }

 private:
  int hostNamespace;
  int workingDirectory;
  bool entered = false;
};

// Sleeps until the next clock tick of the boot clock begins: the start times count those ticks,
// so a child forked then has nearly a whole tick for its look-up to fall in.
void AwaitTickStart() {
  const std::int64_t tick = 1'000'000'000 / std::max(::sysconf(_SC_CLK_TCK), 1L);
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const std::int64_t next = (now.tv_sec * 1'000'000'000 + now.tv_nsec) / tick * tick + tick;
  const timespec at{next / 1'000'000'000, next % 1'000'000'000};
  while (::clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

class RealProcTest : public ::testing::Test {
 protected:
  Process::ProcessIdentity manager{std::make_shared<FileSystem::FileSystem>()};
};

TEST_F(RealProcTest, StartTimesIdentifyProcessesInOrder) {
  const std::uint64_t own = manager.GetProcessStartTime(::getpid());
  EXPECT_EQ(manager.GetProcessStartTime(::getpid()), own);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = StartChild([&] {
    ::close(ready[0]);
    ProcessTesting::WriteAll(ready[1], "r");
    ::pause();
  });
  ProcessTesting::ChildGuard guard(child);
  ::close(ready[1]);
  ASSERT_TRUE(ProcessTesting::ReadByte(ready[0]));
  ::close(ready[0]);
  const std::uint64_t childStart = manager.GetProcessStartTime(child);
  EXPECT_GE(childStart, own);
  EXPECT_EQ(manager.GetProcessStartTime(child), childStart);
  EXPECT_EQ(manager.FindProcessStartTime(child), childStart);
}

TEST_F(RealProcTest, ExecutablePathOfTheRunningProgram) {
  EXPECT_EQ(manager.GetProcessExecutablePath(::getpid()),
            std::filesystem::read_symlink("/proc/self/exe"));
}

TEST_F(RealProcTest, AReapedChildIsNotAlive) {
  const pid_t pid = StartChild([] {});
  ASSERT_GT(pid, 0);
  ::waitpid(pid, nullptr, 0);
  const auto error = CatchError<XInvalidArgument>([&] { manager.GetProcessStartTime(pid); });
  ASSERT_TRUE(error);
  EXPECT_EQ(std::string(error->what()), NotAlive(pid));
  EXPECT_EQ(manager.FindProcessStartTime(pid), std::nullopt) << "found without an error";
}

// What the kernel does, as the identity check relies on it: a child looked up at its fork is
// confirmed long after without its stat line; one first looked up late is confirmed by it.
TEST_F(RealProcTest, AChildLookedUpAtItsForkIsConfirmedWithoutItsStatLine) {
  const auto real = std::make_shared<FileSystem::FileSystem>();
  const auto counting = std::make_shared<testing::NiceMock<Testing::MockFileSystem>>();
  int statReads = 0;
  ON_CALL(*counting, FindStatusChangeTime(testing::_))
      .WillByDefault(
          [real](const std::filesystem::path& path) { return real->FindStatusChangeTime(path); });
  ON_CALL(*counting, ReadKernelFileIfPresent(testing::_))
      .WillByDefault([real, &statReads](const std::filesystem::path& path) {
        ++statReads;
        return real->ReadKernelFileIfPresent(path);
      });
  const Process::ProcessIdentity identity(counting);
  const auto startPaused = [] { return StartChild([] { ::pause(); }); };
  const PrivateProc privateProc;

  // A test runner held off the processor between the fork and the look-up may make the
  // directory too late once; three times in a row would be a fault.
  bool confirmedWithoutRead = false;
  for (int attempt = 0; attempt < 3 && !confirmedWithoutRead; ++attempt) {
    AwaitTickStart();
    const pid_t early = startPaused();
    ProcessTesting::ChildGuard earlyGuard(early);
    ASSERT_TRUE(real->FindStatusChangeTime("/proc/" + std::to_string(early)));
    const std::uint64_t earlyStart = manager.GetProcessStartTime(early);
    statReads = 0;
    EXPECT_TRUE(identity.IsProcessStartedAt(early, earlyStart));
    confirmedWithoutRead = statReads == 0;
    // A start seconds away: a pid comes back no sooner.
    EXPECT_FALSE(identity.IsProcessStartedAt(early, earlyStart + 300));
  }
  EXPECT_TRUE(confirmedWithoutRead) << "the stat line was read for a child looked up at its fork";

  // On the host's /proc, any program that reads it soon after the fork makes the directory
  // early; three times in a row would be a fault.
  bool confirmedByRead = false;
  for (int attempt = 0; attempt < 3 && !confirmedByRead; ++attempt) {
    const pid_t late = startPaused();
    ProcessTesting::ChildGuard lateGuard(late);
    // Far beyond the window after the start, so only the stat line can confirm it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uint64_t lateStart = manager.GetProcessStartTime(late);
    statReads = 0;
    EXPECT_TRUE(identity.IsProcessStartedAt(late, lateStart));
    EXPECT_FALSE(identity.IsProcessStartedAt(late, lateStart + 1));
    confirmedByRead = statReads == 2;
  }
  EXPECT_TRUE(confirmedByRead)
      << "a child first looked up late was confirmed without its stat line";
}

// The launcher's fork looks its child up at once, in the parent: the look-up the identity
// check relies on. Run in a helper process, since ForkJob blocks signals for good.
TEST(ForkJobTest, TheParentLooksUpTheChildAtTheFork) {
  const pid_t helper = StartChild([] {
    const auto fileSystem = std::make_shared<Testing::FakeFileSystem>();
    const Process::ProcessControl jobs(fileSystem);
    const int child = jobs.ForkJob();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    if (fileSystem->statusQueries != std::vector<std::string>{"/proc/" + std::to_string(child)}) {
      ::_exit(1);
    }
  });
  int status = -1;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the child was not looked up at the fork";
}

}  // namespace
