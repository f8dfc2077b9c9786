/*
 * Checks what is reported about real processes: the command line, the time since the start, the
 * root flag and the refusal of unusable pids. Each test forks its own child or uses the test
 * binary itself, and reads through a real file system object that the fixture shares between the
 * details and the identity reader. The latter supplies the start times that the details turn into
 * durations.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "exceptions/XInvalidArgument.h"
#include "filesystem/FileSystem.h"
#include "process/ProcessDetails.h"
#include "process/ProcessIdentity.h"
#include "tests/unit/process/ChildProcesses.h"

namespace {

class ProcessDetailsTest : public ::testing::Test {
 protected:
  std::shared_ptr<FileSystem::FileSystem> fileSystem = std::make_shared<FileSystem::FileSystem>();
  Process::ProcessDetails details{fileSystem};
  Process::ProcessIdentity manager{fileSystem};
};

// Blanks and empty arguments survive: the arguments are split where the kernel ends them.
TEST_F(ProcessDetailsTest, CommandLineIsTheArgumentVectorOfTheProcess) {
  const pid_t pid = ProcessTesting::StartChild([] {
    const char* const arguments[] = {"sh", "-c",   "while :; do sleep 0.1; done", "sh", "two words",
                                     "",   nullptr};
    ::execv("/bin/sh", const_cast<char* const*>(arguments));
  });
  ProcessTesting::ChildGuard guard(pid);
  // Until exec the child still shows the test binary's command line.
  std::vector<std::string> commandLine;
  // Up to 500 tries 10 ms apart give the exec about five seconds; after that the last command line
  // read goes to the comparison and fails there.
  for (int attempt = 0; attempt < 500; ++attempt) {
    commandLine = details.GetProcessCommandLine(pid);
    if (!commandLine.empty() && commandLine.front() == "sh") break;
    ::usleep(10000);
  }
  EXPECT_EQ(commandLine, (std::vector<std::string>{"sh", "-c", "while :; do sleep 0.1; done", "sh",
                                                   "two words", ""}));
}

TEST_F(ProcessDetailsTest, TimeSinceStartCountsFromTheProcessStart) {
  const auto ownStart = manager.GetProcessStartTime(::getpid());
  const pid_t pid = ProcessTesting::StartChild([] { ::pause(); });
  ProcessTesting::ChildGuard guard(pid);
  EXPECT_LE(details.GetTimeSinceStart(manager.GetProcessStartTime(pid)), std::chrono::seconds{2});
  EXPECT_GE(details.GetTimeSinceStart(0), details.GetTimeSinceStart(ownStart));
  // A start later than now gives zero; an unsigned subtraction would wrap to a huge duration
  // instead.
  EXPECT_EQ(details.GetTimeSinceStart(UINT64_MAX), std::chrono::seconds{0});
}

TEST_F(ProcessDetailsTest, RefusesPidsBelowOneAndEndedProcesses) {
  EXPECT_THROW(details.GetProcessCommandLine(0), Exceptions::XInvalidArgument);
  // The child ends at once and is reaped, since a zombie would still have its /proc entry.
  const pid_t pid = ProcessTesting::StartChild([] {});
  ::waitpid(pid, nullptr, 0);
  EXPECT_THROW(details.GetProcessCommandLine(pid), Exceptions::XInvalidArgument);
  EXPECT_EQ(details.RunsAsRoot(), ::geteuid() == 0);
}

}  // namespace
