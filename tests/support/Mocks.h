/*
 * Declares GoogleMock doubles for the program's interfaces, so that a test can script what a
 * service answers and check which calls it gets. Code under test calls them through the interface,
 * and EXPECT_CALL or ON_CALL decides the result; expectations must be in place before that code
 * runs. With neither, a call returns the default of its return type where there is one, such as
 * false, 0 or an empty optional. The mocks share no state: where one answer has to follow from
 * another, the test scripts both, or uses FakeProcessManager for processes and cgroups.
 */
#pragma once

#include <gmock/gmock.h>

#include "interfaces/ICgroupPaths.h"
#include "interfaces/IConfiguration.h"
#include "interfaces/ICoreManager.h"
#include "interfaces/ICpuAffinity.h"
#include "interfaces/IFileSystem.h"
#include "interfaces/IJobCgroups.h"
#include "interfaces/ILogger.h"
#include "interfaces/IManagedCgroups.h"
#include "interfaces/IProcessControl.h"
#include "interfaces/IProcessIdentity.h"

namespace Testing {

// Suits a test that expects one particular record, or none with Times(0); RecordingLogger suits
// one that compares all records in order.
class MockLogger : public Interfaces::ILogger {
 public:
  MOCK_METHOD(void, Info, (const std::string&), (const, override));
  MOCK_METHOD(void, Warning, (const std::string&), (const, override));
  MOCK_METHOD(void, Error, (const std::string&), (const, override));
};

// JobCgroupStopTest wraps this in StrictMock, which turns a call without an expectation into a
// failure. A plain mock would only print a warning for a stray signal or kill.
class MockJobCgroups : public Interfaces::IJobCgroups {
 public:
  // Unset, it answers false, and JobCgroupStop::Finish is then over after this one call; a test of
  // the stop itself has to return true.
  MOCK_METHOD(bool, IsJobPopulated, (const std::string&), (const, override));
  MOCK_METHOD(std::vector<int>, ListJobProcesses, (const std::string&), (const, override));
  MOCK_METHOD(std::size_t, SignalJobProcesses, (const std::string&, int), (const, override));
  MOCK_METHOD(bool, KillJob, (const std::string&, Interfaces::Deadline), (const, override));
  // Returning false plays a job that outlives the shutdown time-out and leads JobCgroupStop on to
  // KillJob; returning true ends the stop there. The mock does not wait for the deadline itself.
  MOCK_METHOD(bool, AwaitJobEmpty, (const std::string&, Interfaces::Deadline), (const, override));
  MOCK_METHOD(void, ApplyJobLimits, (const std::string&, int, const Interfaces::JobLimits&),
              (const, override));
  // Because of noexcept, an action that throws here ends the whole test program through
  // std::terminate instead of failing one test.
  MOCK_METHOD(void, RemoveJobLimitCgroups, (const std::string&), (const, noexcept, override));
  MOCK_METHOD(Interfaces::JobUsage, ReadJobUsage, (const std::string&), (const, override));
  MOCK_METHOD(std::optional<std::string>, FindCallerJobCgroup, (), (const, override));
};

class MockConfiguration : public Interfaces::IConfiguration {
 public:
  MOCK_METHOD(bool, ShareCore, (), (const, override));
  MOCK_METHOD(bool, ReserveSmtSiblings, (), (const, override));
  // Unset, it answers 0, a quota that the settings message quoted in FailureReportTest rejects, so
  // a test that reaches quota code has to return a real percentage.
  MOCK_METHOD(std::uint32_t, ManagedProcessCpuQuotaPercentage, (), (const, override));
  MOCK_METHOD(std::vector<std::uint32_t>, CoreAssignmentSchema, (const std::string&),
              (const, noexcept, override));
  MOCK_METHOD(Interfaces::Timeout, ProcessExecutionTimeout, (), (const, override));
  MOCK_METHOD(Interfaces::Timeout, ProcessShutdownTimeout, (), (const, override));
  // A reference has no default value, so a call without an action fails even on a NiceMock. Script
  // it with ReturnRef, and keep the map alive for as long as the mock may be called.
  MOCK_METHOD(const Interfaces::ApplicationGroupMap&, ApplicationGroups, (), (const, override));
  MOCK_METHOD(std::optional<std::uint32_t>, ManagedProcessMemoryLimitInMegabytes, (),
              (const, override));
  MOCK_METHOD(std::optional<std::uint32_t>, ManagedProcessTaskLimit, (), (const, override));
};

class MockCoreManager : public Interfaces::ICoreManager {
 public:
  // The default is an empty optional, which is not the same as core 0: a test that wants core 0
  // has to return it explicitly.
  MOCK_METHOD(std::optional<std::uint32_t>, SelectCoreForProcess,
              (const std::string&, Interfaces::Deadline), (const, override));
  MOCK_METHOD(void, AssignQuotaCgroupForProcess,
              (const std::string&, int, std::uint64_t, const std::string&, Interfaces::Deadline),
              (const, override));
  MOCK_METHOD(void, RemoveCommandCgroupForProcess,
              (const std::string&, int, std::uint64_t, const std::string&), (const, override));
};

class MockFileSystem : public Interfaces::IFileSystem {
 public:
  // A locked file is still the one at its path unless a test says otherwise.
  MockFileSystem() {
    // ON_CALL sets an answer without demanding a call. Without it the mock would return false, and
    // a lock would look as if its file had been replaced. An ON_CALL made later in a test, or an
    // EXPECT_CALL with its own action, takes precedence.
    ON_CALL(*this, NamesOpenFile(::testing::_, ::testing::_))
        .WillByDefault(::testing::Return(true));
  }
  MOCK_METHOD(bool, FileExists, (const std::filesystem::path&), (const, override));
  MOCK_METHOD(bool, ValidateExecutable, (const std::filesystem::path&), (const, override));
  MOCK_METHOD(bool, CreateDirectories, (const std::filesystem::path&), (const, override));
  MOCK_METHOD(bool, TryRemoveEmptyDirectory, (const std::filesystem::path&), (const, override));
  MOCK_METHOD(std::vector<std::string>, ListSubdirectories, (const std::filesystem::path&),
              (const, override));
  // Unset, it returns 0, which is also a valid descriptor number. Returning a distinctive number,
  // such as 7, lets the test match it in the lock, read, write and close calls that follow.
  MOCK_METHOD(int, FileOpen, (const std::filesystem::path&), (const, override));
  MOCK_METHOD(std::optional<std::string>, SetAsideUnusableFile, (const std::filesystem::path&),
              (const, override));
  MOCK_METHOD(bool, NamesOpenFile, (const std::filesystem::path&, int), (const, override));
  MOCK_METHOD(std::optional<Interfaces::FileOwnership>, FindOwnership,
              (const std::filesystem::path&), (const, override));
  // Closes nothing, so invented descriptors do no harm; a descriptor left open is noticed only if
  // the test expects this call.
  MOCK_METHOD(void, FileClose, (int), (const, override));
  // With no result to return, a failed lock can be played only with an action that throws. Unset,
  // it returns at once, as if the lock had been taken.
  MOCK_METHOD(void, TryFileLockUntil, (int, Interfaces::Deadline), (const, override));
  MOCK_METHOD(void, FileUnlock, (int), (const, override));
  MOCK_METHOD(std::vector<std::string>, ReadLines, (const std::filesystem::path&),
              (const, override));
  // The two ReadLines overloads differ in their number of arguments, so ReadLines(_) and
  // ReadLines(_, _) each select one without typed matchers.
  MOCK_METHOD(std::vector<std::string>, ReadLines, (const std::filesystem::path&, char),
              (const, override));
  MOCK_METHOD(std::vector<std::string>, ReadLinesThrough, (int, const std::filesystem::path&),
              (const, override));
  MOCK_METHOD(std::string, ReadKernelFile, (const std::filesystem::path&), (const, override));
  // An empty optional and an optional holding an empty string are different answers; the default
  // is the first.
  MOCK_METHOD(std::optional<std::string>, ReadKernelFileIfPresent, (const std::filesystem::path&),
              (const, override));
  MOCK_METHOD(std::optional<std::chrono::system_clock::time_point>, FindStatusChangeTime,
              (const std::filesystem::path&), (const, override));
  // Nothing is stored: lines passed here do not come back from ReadLines. A test of a write
  // followed by a read scripts the read as well.
  MOCK_METHOD(void, WriteLines, (const std::filesystem::path&, const std::vector<std::string>&),
              (const, override));
  MOCK_METHOD(void, AppendLines, (const std::filesystem::path&, const std::vector<std::string>&),
              (const, override));
  MOCK_METHOD(void, WriteLinesThrough,
              (int, const std::filesystem::path&, const std::vector<std::string>&),
              (const, override));
  MOCK_METHOD(void, AppendLinesThrough,
              (int, const std::filesystem::path&, const std::vector<std::string>&),
              (const, override));
  MOCK_METHOD(std::filesystem::path, ReadSymlink, (const std::filesystem::path&),
              (const, override));
  MOCK_METHOD(std::optional<std::filesystem::path>, FindSymlinkTarget,
              (const std::filesystem::path&), (const, override));
  MOCK_METHOD(int, FileOpenReadOnly, (const std::filesystem::path&), (const, override));
  MOCK_METHOD(void, TryFileSharedLockUntil, (int, Interfaces::Deadline), (const, override));
  MOCK_METHOD(std::optional<std::string>, ReadPrivateFile, (const std::filesystem::path&),
              (const, override));
  MOCK_METHOD(bool, ReplacePrivateFile, (const std::filesystem::path&, const std::string&),
              (const, override));
  MOCK_METHOD(bool, SetExtendedAttribute,
              (const std::filesystem::path&, const std::string&, const std::string&),
              (const, override));
  MOCK_METHOD(std::optional<std::string>, FindExtendedAttribute,
              (const std::filesystem::path&, const std::string&), (const, override));
};

class MockProcessIdentity : public Interfaces::IProcessIdentity {
 public:
  // Unset, it answers false, so a pid looks as if it had ended. WillOnce(Return(true)) followed by
  // WillOnce(Return(false)) plays a process that ends between two probes; a third call then fails
  // the test.
  MOCK_METHOD(bool, IsProcessAlive, (int), (const, override));
  MOCK_METHOD(std::filesystem::path, GetProcessExecutablePath, (int), (const, override));
  MOCK_METHOD(std::uint64_t, GetProcessStartTime, (int), (const, override));
  // Not tied to IsProcessStartedAt: returning 907 here does not make IsProcessStartedAt(pid, 907)
  // true.
  MOCK_METHOD(std::optional<std::uint64_t>, FindProcessStartTime, (int), (const, override));
  MOCK_METHOD(bool, IsProcessStartedAt, (int, std::uint64_t), (const, override));
};

class MockProcessControl : public Interfaces::IProcessControl {
 public:
  MOCK_METHOD(Interfaces::WaitResult, ProcessWait, (int, Interfaces::Deadline), (const, override));
  MOCK_METHOD(bool, ProcessShutdown, (int, Interfaces::Deadline), (const, override));
  MOCK_METHOD(bool, ProcessKill, (int), (const, override));
  // Unset, it returns 0, the value by which fork(2) marks the child, so a caller that follows that
  // convention takes the child's path inside the test process. Return a positive pid to test the
  // parent.
  MOCK_METHOD(int, Fork, (), (const, override));
  MOCK_METHOD(int, ForkJob, (), (const, override));
  MOCK_METHOD(Interfaces::JobEvent, WaitForJobEvent, (int, Interfaces::Deadline),
              (const, override));
  MOCK_METHOD(void, FollowJobStop, (int), (const, override));
  // The pid comes first and the signal second; both are int, so swapped matchers still compile.
  MOCK_METHOD(Interfaces::JobEvent, StopJob, (int, int, Interfaces::Deadline), (const, override));
  MOCK_METHOD(Interfaces::JobEvent, AwaitJobEnd, (int, Interfaces::Deadline), (const, override));
  MOCK_METHOD(void, ReapJob, (int), (const, override));
  MOCK_METHOD(void, ReclaimTerminal, (int), (const, override));
  MOCK_METHOD(void, EndBySignal, (int), (const, override));
  MOCK_METHOD(void, PreventOrphanProcess, (), (const, override));
  // Returns without sleeping, so a loop that relies on this wait to pass the time spins until
  // another scripted answer ends it.
  MOCK_METHOD(void, WaitForAnyEnd, (const std::vector<int>&, Interfaces::Deadline),
              (const, override));
  MOCK_METHOD(int, GetCurrentPid, (), (const, override));
  MOCK_METHOD(int, GetParentPid, (), (const, override));
  // Unlike a successful exec, this returns, and the code after the call runs on in the test unless
  // the action throws.
  MOCK_METHOD(void, Execute, (const std::string&, const std::vector<std::string>&),
              (const, override));
};

class MockManagedCgroups : public Interfaces::IManagedCgroups {
 public:
  MOCK_METHOD(void, MoveProcessToCgroup, (int, const std::string&), (const, override));
  MOCK_METHOD(void, AddCgroupForManagedProcess,
              (int, const std::string&, const std::string&, std::uint32_t, int), (const, override));
  // Has the same argument types as AddCgroupForManagedProcess, but the fourth is a core here and a
  // quota percentage there. The compiler cannot tell a mix-up, so match that value explicitly.
  MOCK_METHOD(void, AddCoreCgroupForManagedProcess,
              (int, const std::string&, const std::string&, std::uint32_t, int), (const, override));
  // Has three answers: true, false and an empty optional, which is the default. Return(false)
  // gives an optional that holds a value, so it tests a different case from leaving the call
  // unset.
  MOCK_METHOD(std::optional<bool>, IsCgroupPopulated, (const std::string&, const std::string&),
              (const, override));
  MOCK_METHOD(void, RemoveCgroupForManagedProcess, (const std::string&, const std::string&),
              (const, override));
  MOCK_METHOD(std::vector<std::string>, ListManagedChildCgroups, (const std::string&),
              (const, override));
  MOCK_METHOD(std::vector<std::string>, ListCommandCgroups, (const std::string&),
              (const, override));
};

// The three process services in one mock, for a caller that uses them together.
class MockProcessManager : public MockProcessControl,
                           public MockProcessIdentity,
                           public MockManagedCgroups {};

class MockCgroupPaths : public Interfaces::ICgroupPaths {
 public:
  // Unset, it answers false, so a test of the version 2 paths has to return true.
  MOCK_METHOD(bool, IsCgroupV2, (), (const, override));
  MOCK_METHOD(std::filesystem::path, GetManagedCpusetCgroupPath, (const std::string&),
              (const, override));
  MOCK_METHOD(std::filesystem::path, GetManagedCpuCgroupPath, (const std::string&),
              (const, override));
  MOCK_METHOD(std::filesystem::path, GetCgroupProcsPath, (const std::string&), (const, override));
  MOCK_METHOD(std::filesystem::path, GetCpusetCpusPath, (const std::string&), (const, override));
  MOCK_METHOD(std::filesystem::path, GetCpuCgroupProcsPath, (const std::string&),
              (const, override));
  MOCK_METHOD(std::filesystem::path, GetCpusetMemsPath, (const std::string&), (const, override));
  MOCK_METHOD(std::filesystem::path, GetCpuMaxPath, (const std::string&), (const, override));
  MOCK_METHOD(std::filesystem::path, GetCpuCfsPeriodPath, (const std::string&), (const, override));
  MOCK_METHOD(std::filesystem::path, GetCpuCfsQuotaPath, (const std::string&), (const, override));
  // Independent of GetCgroupCpuCount: a list of {2, 3} here leaves the count at 0 until the test
  // sets it to 2.
  MOCK_METHOD(std::vector<std::uint32_t>, GetCgroupCpus, (const std::string&), (const, override));
  MOCK_METHOD(std::uint32_t, GetCgroupCpuCount, (const std::string&), (const, override));
};

class MockCpuAffinity : public Interfaces::ICpuAffinity {
 public:
  MOCK_METHOD(std::vector<std::uint32_t>, GetAvailableCores, (), (const, override));
  // Leaves the affinity of the test process alone, so core numbers that the machine does not have
  // can be used.
  MOCK_METHOD(void, SetAffinity, (std::uint32_t), (const, override));
};

}  // namespace Testing
