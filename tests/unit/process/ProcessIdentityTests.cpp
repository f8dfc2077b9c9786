#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "exceptions/XInvalidArgument.h"
#include "exceptions/XRuntimeError.h"
#include "exceptions/XSystemError.h"
#include "filesystem/FileSystem.h"
#include "process/ProcessManager.h"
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
  Process::ProcessManager manager{fileSystem, std::make_shared<Testing::MockSystemResources>()};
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
    const auto error = CatchError<XSystemError>([&] { StartTimeOf(content); });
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
  const Process::ProcessManager manager(fileSystem,
                                        std::make_shared<Testing::MockSystemResources>());

  auto error = CatchError<XInvalidArgument>([&] { manager.GetProcessStartTime(pid); });
  ASSERT_TRUE(error);
  EXPECT_EQ(std::string(error->what()), NotAlive(pid));
  error = CatchError<XInvalidArgument>([&] { manager.GetProcessExecutablePath(pid); });
  ASSERT_TRUE(error);
  EXPECT_EQ(std::string(error->what()), NotAlive(pid));
}

class RealProcTest : public ::testing::Test {
 protected:
  Process::ProcessManager manager{std::make_shared<FileSystem::FileSystem>(),
                                  std::make_shared<Testing::MockSystemResources>()};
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

}  // namespace
