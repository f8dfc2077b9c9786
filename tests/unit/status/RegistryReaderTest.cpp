/*
 * Tests how one registry file, with lines of name:pid:starttime, is read into live entries, a
 * count of stale lines, a state and a problem text. The fakes for files, processes and process
 * details are set up first, then Read makes a single call on them. Failures are injected at the
 * lock, the open, the read and the start-time lookup, and each has to end up in the returned facts
 * instead of escaping as an exception.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exceptions/XRuntimeError.h"
#include "exceptions/XSystemError.h"
#include "status/RegistryReader.h"
#include "tests/unit/status/StatusRig.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kRegistry = "/tmp/core_pids_2.lock";

// Arrange the rig before calling this; the facts describe the fakes as they are at the moment of
// the call.
Status::RegistryFacts Read(Testing::StatusRig& rig) {
  return Status::ReadRegistry(*rig.fileSystem, rig.processManager, rig.processDetails, kRegistry);
}

// Live is the launcher's rule: pid alive with the recorded start time, whatever it runs now.
TEST(ReadRegistry, TellsLiveEntriesFromStaleLinesByPidAndStartTime) {
  Testing::StatusRig rig;
  rig.processManager.AddProcess(10, "/usr/bin/sleep", 500);
  rig.processManager.AddProcess(11, "/usr/bin/python3", 700);  // a script: another executable
  rig.processManager.AddProcess(12, "/usr/bin/sleep", 999);    // pid reused later
  rig.processManager.AddProcess(13, "/usr/bin/sleep", 300);
  rig.processManager.EndProcess(13);
  rig.processDetails.commandLines[10] = {"sleep", "600"};
  const std::string content =
      "sleep:10:500\nbuild.sh:11:700\nsleep:12:100\nsleep:13:300\nno colon\nsleep:0:1\n";
  rig.fileSystem->AddFile(kRegistry, content);

  const auto facts = Read(rig);

  EXPECT_EQ(facts.state, Status::RegistryState::Read);
  EXPECT_EQ(facts.problem, "");
  ASSERT_EQ(facts.live.size(), 2u);
  EXPECT_EQ(facts.live[0].name, "sleep");
  EXPECT_EQ(facts.live[0].pid, 10);
  EXPECT_EQ(facts.live[0].commandLine, (std::vector<std::string>{"sleep", "600"}));
  EXPECT_EQ(facts.live[0].running, std::chrono::seconds{50});
  EXPECT_EQ(facts.live[1].name, "build.sh");
  EXPECT_EQ(facts.staleLines, 4u);
  // Read under a shared lock, released again, and nothing written or pruned.
  EXPECT_EQ(rig.fileSystem->Content(kRegistry), content);
  EXPECT_THAT(Testing::Changes(*rig.fileSystem), IsEmpty());
  // The whole sequence is compared, so an added, missing or reordered operation fails here. The
  // unlock has to come before the close.
  EXPECT_THAT(rig.fileSystem->operations,
              ElementsAre(Testing::FakeFileSystem::Operation{"open-read-only", kRegistry, ""},
                          Testing::FakeFileSystem::Operation{"lock-shared", kRegistry, ""},
                          Testing::FakeFileSystem::Operation{"unlock", kRegistry, ""},
                          Testing::FakeFileSystem::Operation{"close", kRegistry, ""}));
  EXPECT_EQ(rig.fileSystem->OpenDescriptors(), 0u);
}

TEST(ReadRegistry, AMissingFileStaysMissing) {
  Testing::StatusRig rig;
  // The read must not create the file as a side effect, or a later look would find an empty
  // registry where none was made by a launcher.
  const auto facts = Read(rig);
  EXPECT_EQ(facts.state, Status::RegistryState::Missing);
  EXPECT_FALSE(rig.fileSystem->FileExists(kRegistry));
  EXPECT_THAT(Testing::Changes(*rig.fileSystem), IsEmpty());
}

// A file that cannot be read is a fact of the report, not its end, and leaves nothing open.
TEST(ReadRegistry, ReportsAFileItCannotReadAndGoesOn) {
  struct Case {
    std::string what;
    std::function<void(Testing::FakeFileSystem&)> arrange;
    Status::RegistryState state;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"a launcher holds the lock",
       [](auto& fileSystem) { fileSystem.HoldLockElsewhere(kRegistry); },
       Status::RegistryState::Locked, "a launcher held its lock for more than 300 ms"},
      {"open refused",
       [](auto& fileSystem) {
         // EACCES supplies the "Permission denied" part of the expected problem, and the advice to
         // run as root comes on top of it. The plain read failure below carries no such advice.
         fileSystem.FailOn("open", kRegistry,
                           std::make_exception_ptr(Exceptions::SystemErrorFromErrno(
                               EACCES, "Failed to open: " + kRegistry)));
       },
       Status::RegistryState::Unreadable,
       "Failed to open: " + kRegistry + ": Permission denied (run vantrel-status as root)"},
      {"read fails",
       [](auto& fileSystem) {
         // This failure strikes when the file is already open, so it is the row that shows the
         // descriptor being given back on the error path.
         fileSystem.FailOn("read", kRegistry,
                           std::make_exception_ptr(
                               Exceptions::XRuntimeError("Failed to read file: " + kRegistry)));
       },
       Status::RegistryState::Unreadable, "Failed to read file: " + kRegistry},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    Testing::StatusRig rig;
    rig.fileSystem->AddFile(kRegistry, "sleep:10:500\n");
    testCase.arrange(*rig.fileSystem);
    const auto facts = Read(rig);
    // Locked and Unreadable are kept apart, as a held lock may be gone on the next run.
    EXPECT_EQ(facts.state, testCase.state);
    EXPECT_THAT(facts.problem, HasSubstr(testCase.problem));
    EXPECT_THAT(facts.live, IsEmpty());
    EXPECT_EQ(rig.fileSystem->OpenDescriptors(), 0u);
    EXPECT_THAT(rig.fileSystem->HeldLocks(), IsEmpty());
  }
}

// The launcher would end its scan at such an error; the report counts the line and goes on.
TEST(ReadRegistry, AnEntryThatCannotBeCheckedIsNamedAndCountedAsStale) {
  Testing::StatusRig rig;
  rig.processManager.AddProcess(10, "/usr/bin/sleep", 500);
  rig.processManager.AddProcess(11, "/usr/bin/sleep", 600);
  // The lookup fails for the first line only. The second must still be examined and reported live,
  // which shows that one bad entry does not end the loop. The EIO text follows the "stat" prefix
  // in the problem.
  rig.processManager.FailOn("startTime", 10,
                            std::make_exception_ptr(Exceptions::SystemErrorFromErrno(EIO, "stat")));
  rig.fileSystem->AddFile(kRegistry, "sleep:10:500\nsleep:11:600\n");
  const auto facts = Read(rig);
  EXPECT_EQ(facts.state, Status::RegistryState::Read);
  EXPECT_EQ(facts.problem, "cannot check the line sleep:10:500: stat: Input/output error");
  EXPECT_EQ(facts.staleLines, 1u);
  ASSERT_EQ(facts.live.size(), 1u);
  EXPECT_EQ(facts.live[0].pid, 11);
}

}  // namespace
