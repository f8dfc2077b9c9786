/*
 * Checks which file operations the managed cgroups code performs, and in which order, for both
 * cgroup versions without touching the host. The fixture lays out a fake file system as one v2
 * tree or as separate v1 cpuset and cpu trees, then puts the path lookup and the code under test
 * on top of it. Tests plant files or faults in the fake, make a call, and compare the recorded
 * operations, the file contents or the exception text. Each fixture test has to set up its host
 * first, and doing so again starts over with an empty record.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cgroups/CgroupPaths.h"
#include "cgroups/ManagedCgroups.h"
#include "exceptions/FailureKinds.h"
#include "exceptions/XInvalidArgument.h"
#include "exceptions/XSystemError.h"
#include "tests/support/FakeFileSystem.h"
#include "tests/support/Mocks.h"
#include "tests/unit/cgroups/CgroupTestSupport.h"

namespace {

using CgroupTests::ExpectCause;
using CgroupTests::ExpectError;
using Operation = Testing::FakeFileSystem::Operation;

// Selects the layout UseHost builds and the paths that CpusetDir and CpuDir return.
enum class Version { V1, V2 };

// Labels the SCOPED_TRACE lines, so a failure inside a loop tells which host it came from.
std::string VersionName(Version version) { return version == Version::V2 ? "v2" : "v1"; }

// A host with the parent cgroup "vantrelset" set up (CPUs 2-5, memory node 0), on which new
// cgroup directories come with their control files as the kernel makes them.
class ManagedCgroupsTest : public ::testing::Test {
 protected:
  // Has to run before anything else in a test, as fileSystem and processManager are null until
  // then. Loops call it once per pass, so operations, files and planted faults do not carry over
  // from one case to the next.
  void UseHost(Version hostVersion) {
    // Set first, because CpusetDir and CpuDir below choose their paths by it.
    version = hostVersion;
    fileSystem = std::make_shared<Testing::FakeFileSystem>();
    if (version == Version::V2) {
      // The path lookup is the real class reading the fake, so the host has to show its version
      // through its files. This one is planted on the v2 host alone.
      fileSystem->AddFile("/sys/fs/cgroup/cgroup.controllers", "cpuset cpu\n");
      fileSystem->PopulateCreatedDirectories(
          "/sys/fs/cgroup", {"cgroup.procs", "cpuset.cpus", "cpuset.mems", "cpu.max"});
    } else {
      // On v1 each hierarchy supplies just its own controller's files to a new directory, so a
      // cpuset setting sent to the cpu tree would find no file there.
      fileSystem->PopulateCreatedDirectories("/sys/fs/cgroup/cpuset",
                                             {"cgroup.procs", "cpuset.cpus", "cpuset.mems"});
      fileSystem->PopulateCreatedDirectories(
          "/sys/fs/cgroup/cpu", {"cgroup.procs", "cpu.cfs_period_us", "cpu.cfs_quota_us"});
      // On v1 the parent exists a second time in the cpu tree. On v2 CpuDir() equals CpusetDir(),
      // whose member list is added below.
      fileSystem->AddFile(CpuDir() + "/cgroup.procs");
    }
    // The kernel ends such values with a newline, and the expected child contents carry one too.
    fileSystem->AddFile(CpusetDir() + "/cpuset.cpus", "2-5\n");
    fileSystem->AddFile(CpusetDir() + "/cpuset.mems", "0\n");
    fileSystem->AddFile(CpusetDir() + "/cgroup.procs");
    // Both objects share the one fake, so a test can change files or plant faults after
    // construction and still find every recorded operation in one list.
    auto resources = std::make_shared<Cgroups::CgroupPaths>(fileSystem);
    processManager = std::make_unique<Cgroups::ManagedCgroups>(fileSystem, resources);
  }

  // The parent's directories in the cpuset and the cpu hierarchy.
  std::string CpusetDir() const {
    // On v2 this is the same directory that CpuDir gives, since a single tree carries both
    // controllers.
    return version == Version::V2 ? "/sys/fs/cgroup/vantrelset"
                                  : "/sys/fs/cgroup/cpuset/vantrelset";
  }
  std::string CpuDir() const {
    return version == Version::V2 ? "/sys/fs/cgroup/vantrelset" : "/sys/fs/cgroup/cpu/vantrelset";
  }

  // The standard placement: pid 4242 into child "4242-99". The default of 50 percent makes a quota
  // of 50000 us in a period of 100000 us.
  void Add(std::uint32_t quotaPercentage = 50) const {
    // The final 0 is the launcher pid and asks for no mark: the exact operation lists below hold
    // no xattr entry, whereas a launcher pid of 650 produces one.
    processManager->AddCgroupForManagedProcess(4242, "vantrelset", "4242-99", quotaPercentage, 0);
  }

  Version version = Version::V1;
  // Shared with processManager. The setup calls made on it directly are not recorded, so
  // operations shows just what the code under test changed.
  std::shared_ptr<Testing::FakeFileSystem> fileSystem;
  std::unique_ptr<Cgroups::ManagedCgroups> processManager;
};

// The whole list is compared, so an extra, missing or reordered change fails. The pid comes last,
// which means the process is under every limit from the moment it enters the child.
TEST_F(ManagedCgroupsTest, AddOnVersion2WritesMemsCpusBandwidthThenPid) {
  UseHost(Version::V2);
  Add();
  const std::string child = "/sys/fs/cgroup/vantrelset/4242-99";
  // Version 2 takes quota and period together in one cpu.max line, so there is no moment with one
  // new and one old value.
  EXPECT_EQ(fileSystem->operations, (std::vector<Operation>{
                                        {"mkdir", child, ""},
                                        {"write", child + "/cpuset.mems", "0\n"},
                                        {"write", child + "/cpuset.cpus", "2-5\n"},
                                        {"write", child + "/cpu.max", "50000 100000\n"},
                                        {"write", child + "/cgroup.procs", "4242\n"},
                                    }));
}

// The command's cgroup bears its launcher's pid before the command is moved in, in the tree a
// later launch looks at for orphaned jobs: v1's cpuset hierarchy, v2's one tree.
TEST_F(ManagedCgroupsTest, BothPlacementsMarkTheLauncherBeforeTheMove) {
  // Covers all four pairings of version and placement, each on a fresh host, so the single mark
  // counted at the end belongs to this call.
  for (const auto hostVersion : {Version::V1, Version::V2}) {
    for (const bool quota : {true, false}) {
      SCOPED_TRACE(VersionName(hostVersion) + (quota ? " quota" : " core"));
      UseHost(hostVersion);
      if (quota) {
        processManager->AddCgroupForManagedProcess(4242, "vantrelset", "quota-4242-99-sh", 50, 650);
      } else {
        // The core placement takes the core number, here 3, where the quota placement takes a
        // percentage. Both end with the launcher pid.
        processManager->AddCoreCgroupForManagedProcess(4242, "vantrelset", "core3-4242-99-sh", 3,
                                                       650);
      }
      const std::string child = CpusetDir() + (quota ? "/quota-4242-99-sh" : "/core3-4242-99-sh");
      // A reference to the live record, so all iterators below point into the same vector and can
      // be compared by position.
      const auto& done = fileSystem->operations;
      const auto mark = std::find(done.begin(), done.end(),
                                  Operation{"xattr", child, "user.vantrel.launcher=650"});
      const auto move = std::find(done.begin(), done.end(),
                                  Operation{"write", child + "/cgroup.procs", "4242\n"});
      // Both have to be found before their positions mean anything: with the move missing, its
      // iterator would be the end and "mark before move" would hold for no reason.
      ASSERT_NE(mark, done.end());
      ASSERT_NE(move, done.end());
      EXPECT_LT(mark, move);
      // One mark in total: on v1 the quota child also has a directory in the cpu tree, and that
      // one stays unmarked.
      EXPECT_EQ(std::count_if(done.begin(), done.end(),
                              [](const Operation& each) { return each.kind == "xattr"; }),
                1);
    }
  }
}

// Both children are fully configured before either receives the pid. The kernel refuses a process
// in a v1 cpuset whose cpus or mems are still empty, so those two writes have to precede the move.
TEST_F(ManagedCgroupsTest, AddOnVersion1FillsBothHierarchiesCpusetPidFirst) {
  UseHost(Version::V1);
  Add();
  const std::string cpuset = "/sys/fs/cgroup/cpuset/vantrelset/4242-99";
  const std::string cpu = "/sys/fs/cgroup/cpu/vantrelset/4242-99";
  EXPECT_EQ(fileSystem->operations, (std::vector<Operation>{
                                        {"mkdir", cpuset, ""},
                                        {"write", cpuset + "/cpuset.mems", "0\n"},
                                        {"write", cpuset + "/cpuset.cpus", "2-5\n"},
                                        {"mkdir", cpu, ""},
                                        {"write", cpu + "/cpu.cfs_period_us", "100000\n"},
                                        {"write", cpu + "/cpu.cfs_quota_us", "50000\n"},
                                        {"write", cpuset + "/cgroup.procs", "4242\n"},
                                        {"write", cpu + "/cgroup.procs", "4242\n"},
                                    }));
  // The parent's own settings are only read.
  EXPECT_EQ(fileSystem->Content(CpusetDir() + "/cpuset.cpus"), "2-5\n");
  // The pid goes into the child's member list and not into the parent's.
  EXPECT_EQ(fileSystem->Content(CpusetDir() + "/cgroup.procs"), "");
}

// An absent cpuset.mems is tolerated and leads to no write, unlike an absent cpuset.cpus, which
// fails the call. With "2-3\n4-5\n" in the parent, the child gets "2-3\n".
TEST_F(ManagedCgroupsTest, AddCopiesOnlyTheFirstLineAndSkipsMemsWhenTheParentHasNone) {
  for (const Version hostVersion : {Version::V1, Version::V2}) {
    SCOPED_TRACE(VersionName(hostVersion));
    UseHost(hostVersion);
    fileSystem->Remove(CpusetDir() + "/cpuset.mems");
    fileSystem->AddFile(CpusetDir() + "/cpuset.cpus", "2-3\n4-5\n");
    Add();
    const std::string child = CpusetDir() + "/4242-99";
    EXPECT_EQ(fileSystem->Content(child + "/cpuset.cpus"), "2-3\n");
    // Looks at every recorded path, so even an empty write to the child's cpuset.mems would fail
    // here.
    EXPECT_TRUE(std::none_of(fileSystem->operations.begin(), fileSystem->operations.end(),
                             [](const Operation& op) { return op.path.ends_with("cpuset.mems"); }));
  }
}

// A file that exists but is empty differs from an absent one: its first line counts as an empty
// string and is written with the usual newline.
TEST_F(ManagedCgroupsTest, AddWritesAnEmptyLineForAParentFileWithoutLines) {
  UseHost(Version::V2);
  fileSystem->AddFile(CpusetDir() + "/cpuset.mems", "");
  Add();
  EXPECT_EQ(fileSystem->Content(CpusetDir() + "/4242-99/cpuset.mems"), "\n");
}

TEST_F(ManagedCgroupsTest, QuotaIsPercentOfTheFixedPeriodIn64Bits) {
  // The quota is percentage * 100000 / 100. 42950 is the smallest percentage whose product,
  // 4295000000, no longer fits 32 bits; wrapped, it would be 32704 and give a quota of 327. The
  // last case is the largest value the parameter can hold.
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {1, "1000"},     {50, "50000"},       {100, "100000"},
      {250, "250000"}, {42950, "42950000"}, {4294967295u, "4294967295000"},
  };
  for (const auto& [percentage, quota] : cases) {
    for (const Version hostVersion : {Version::V1, Version::V2}) {
      SCOPED_TRACE(VersionName(hostVersion) + " " + std::to_string(percentage) + "%");
      UseHost(hostVersion);
      Add(percentage);
      // The same number is expected on both versions; v2 has the period on the same line, v1 keeps
      // it in a file of its own.
      if (hostVersion == Version::V2) {
        EXPECT_EQ(fileSystem->Content(CpuDir() + "/4242-99/cpu.max"), quota + " 100000\n");
      } else {
        EXPECT_EQ(fileSystem->Content(CpuDir() + "/4242-99/cpu.cfs_quota_us"), quota + "\n");
        EXPECT_EQ(fileSystem->Content(CpuDir() + "/4242-99/cpu.cfs_period_us"), "100000\n");
      }
    }
  }
}

// The arguments of one rejected call and the full exception text expected for it. The pid is
// signed so that a negative one can be tried.
struct ValidationCase {
  int pid;
  std::string parent;
  std::string child;
  std::uint32_t quotaPercentage;
  std::string message;
};

// Several rows hold more than one bad argument, which pins the order pid, quota, parent, child.
// The first row is wrong in all four and has to name the pid; the third has a good pid and has to
// name the quota before the empty names.
TEST_F(ManagedCgroupsTest, AddValidatesInOrderBeforeTouchingAnything) {
  const std::vector<ValidationCase> cases = {
      {0, "", "", 0, "Invalid argument: pid. Reason: must be greater than 0"},
      {-7, "vantrelset", "c", 50, "Invalid argument: pid. Reason: must be greater than 0"},
      {4242, "", "", 0, "Invalid argument: quotaPercentage. Reason: must be greater than 0"},
      {4242, "vantrelset", "4242-99", 0,
       "Invalid argument: quotaPercentage. Reason: must be greater than 0"},
      {4242, "", "", 50, "Invalid argument: parentCgroupName. Reason: cannot be empty"},
      {4242, "vantrelset", "", 50, "Invalid argument: childCgroupName. Reason: cannot be empty"},
  };
  // One host serves all rows, because none of the calls may change it; the checks after the loop
  // cover them together.
  UseHost(Version::V1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pid) + " '" + c.parent + "' '" + c.child + "' " +
                 std::to_string(c.quotaPercentage));
    ExpectError<Exceptions::XInvalidArgument>(
        [&] {
          processManager->AddCgroupForManagedProcess(c.pid, c.parent, c.child, c.quotaPercentage,
                                                     0);
        },
        c.message);
  }
  EXPECT_TRUE(fileSystem->operations.empty());
  EXPECT_FALSE(fileSystem->IsDirectory(CpusetDir() + "/4242-99"));
}

// The cpus are required, but their absence shows only after the directory was made and the mems
// were written. Nothing is rolled back, so a caller that sees this failure still has a child to
// remove.
TEST_F(ManagedCgroupsTest, AddLeavesTheChildDirectoryWhenTheParentHasNoCpus) {
  for (const Version hostVersion : {Version::V1, Version::V2}) {
    SCOPED_TRACE(VersionName(hostVersion));
    UseHost(hostVersion);
    fileSystem->Remove(CpusetDir() + "/cpuset.cpus");
    ExpectError<Exceptions::XCgroupUnusable>(
        [&] { Add(); },
        "Unable to configure subcgroup '4242-99' for process with PID: 4242. Reason: "
        "Invalid argument: " +
            CpusetDir() + "/cpuset.cpus. Reason: The file specified doesn't exist");
    const std::string child = CpusetDir() + "/4242-99";
    EXPECT_TRUE(fileSystem->IsDirectory(child));
    // On v1 the failure comes before the cpu tree is reached, so the same short list holds for
    // both versions.
    EXPECT_EQ(fileSystem->operations, (std::vector<Operation>{
                                          {"mkdir", child, ""},
                                          {"write", child + "/cpuset.mems", "0\n"},
                                      }));
  }
}

// The failing write is the eighth and last step on v1, after the pid has already entered the
// cpuset child.
TEST_F(ManagedCgroupsTest, AddFailureAtTheLastWriteKeepsEverythingBefore) {
  UseHost(Version::V1);
  const std::string cpuProcs = CpuDir() + "/4242-99/cgroup.procs";
  fileSystem->FailOn(
      "write", cpuProcs,
      std::make_exception_ptr(Exceptions::XRuntimeError("Failed to open file: " + cpuProcs)));
  ExpectError<Exceptions::XCgroupUnusable>(
      [&] { Add(); },
      "Unable to configure subcgroup '4242-99' for process with PID: 4242. Reason: "
      "Failed to open file: " +
          cpuProcs);
  // A failed operation is not recorded, so seven of the eight steps remain in the list.
  EXPECT_EQ(fileSystem->operations.size(), 7u);
  // The process stays in the cpuset child although the call failed, as there is no move back.
  EXPECT_EQ(fileSystem->Content(CpusetDir() + "/4242-99/cgroup.procs"), "4242\n");
  EXPECT_EQ(fileSystem->Content(CpuDir() + "/4242-99/cpu.cfs_quota_us"), "50000\n");
}

// vantrelset that passes no cpu controller on: its new cgroup has no cpu.max, and the failure
// says so instead of reading as a missing vantrelset.
TEST_F(ManagedCgroupsTest, AddOnVersion2NamesTheControllerTheChildLacks) {
  UseHost(Version::V2);
  // Planting the files makes the child directory exist beforehand, so Add does not create it and
  // the fake does not fill in a cpu.max. It also shows that an existing child directory is
  // accepted.
  for (const char* file : {"cgroup.procs", "cpuset.cpus", "cpuset.mems"}) {
    fileSystem->AddFile(CpusetDir() + "/4242-99/" + file);
  }
  const std::string cpuMax = CpusetDir() + "/4242-99/cpu.max";
  ExpectError<Exceptions::XCgroupUnusable>(
      [&] { Add(); },
      "Unable to configure subcgroup '4242-99' for process with PID: 4242. Reason: the cpu "
      "controller is not enabled for it (no " +
          cpuMax + ")");
  // Calls Add a second time to look below the wrapper; the child is unchanged in what matters, so
  // the same failure recurs.
  ExpectCause<Exceptions::XRuntimeError>(
      [&] { Add(); }, "the cpu controller is not enabled for it (no " + cpuMax + ")");
}

TEST_F(ManagedCgroupsTest, AddWrapsADirectoryThatCannotBeCreated) {
  UseHost(Version::V2);
  // A file where the child directory should go.
  fileSystem->AddFile(CpusetDir() + "/4242-99");
  ExpectError<Exceptions::XCgroupUnusable>(
      [&] { Add(); },
      "Unable to configure subcgroup '4242-99' for process with PID: 4242. Reason: "
      "Failed to create directory: " +
          CpusetDir() + "/4242-99: Not a directory");
  // The system error stays reachable beneath the wrapper, while its text also appears in the
  // wrapper's reason.
  ExpectCause<Exceptions::XSystemError>(
      [&] { Add(); }, "Failed to create directory: " + CpusetDir() + "/4242-99: Not a directory");
  // The directory comes first, so when it cannot be made no setting is written and the pid is not
  // moved.
  EXPECT_TRUE(fileSystem->operations.empty());
}

// A system error is wrapped like any other, and kept whole below the wrapper: its errno tells
// the launcher what to advise.
TEST_F(ManagedCgroupsTest, AddKeepsSystemErrorsAsTheCause) {
  UseHost(Version::V1);
  // The fault sits on the existence check itself: a denied check has to surface as an error and
  // must not pass for an absent cpuset.mems, which would be skipped. It stays planted for both
  // calls below.
  fileSystem->FailOn("exists", CpusetDir() + "/cpuset.mems",
                     std::make_exception_ptr(Exceptions::XSystemError(
                         std::make_error_code(std::errc::permission_denied), "probe")));
  ExpectError<Exceptions::XCgroupUnusable>(
      [&] { Add(); },
      "Unable to configure subcgroup '4242-99' for process with PID: 4242. Reason: probe: "
      "Permission denied");
  ExpectCause<Exceptions::XSystemError>([&] { Add(); }, "probe: Permission denied");
}

// Moving into an existing cgroup changes no settings. On v1 the cpu tree is left alone, so the
// process keeps its cpu cgroup there.
TEST_F(ManagedCgroupsTest, MoveAppendsThePidToTheCpusetMemberListOnly) {
  for (const Version hostVersion : {Version::V1, Version::V2}) {
    SCOPED_TRACE(VersionName(hostVersion));
    UseHost(hostVersion);
    // A member already listed shows that the pid is appended: a plain write to the fake would
    // replace "17\n".
    fileSystem->AddFile(CpusetDir() + "/cgroup.procs", "17\n");
    processManager->MoveProcessToCgroup(4242, "vantrelset");
    EXPECT_EQ(fileSystem->operations, (std::vector<Operation>{
                                          {"append", CpusetDir() + "/cgroup.procs", "4242\n"},
                                      }));
    EXPECT_EQ(fileSystem->Content(CpusetDir() + "/cgroup.procs"), "17\n4242\n");
  }
}

TEST_F(ManagedCgroupsTest, MoveErrors) {
  UseHost(Version::V1);
  // Both arguments are bad, which shows that the pid is checked before the name.
  ExpectError<Exceptions::XInvalidArgument>(
      [&] { processManager->MoveProcessToCgroup(0, ""); },
      "Invalid argument: pid. Reason: must be greater than 0");
  ExpectError<Exceptions::XInvalidArgument>(
      [&] { processManager->MoveProcessToCgroup(4242, ""); },
      "Invalid argument: cgroupName. Reason: cannot be empty");
  // The missing member list is noticed before the append, so this message stands alone without the
  // "Unable to move process" prefix of the next case.
  ExpectError<Exceptions::XCgroupUnusable>(
      [&] { processManager->MoveProcessToCgroup(4242, "elsewhere"); },
      "cgroup '/sys/fs/cgroup/cpuset/elsewhere/cgroup.procs' does not exist");

  const std::string procs = CpusetDir() + "/cgroup.procs";
  fileSystem->FailOn(
      "append", procs,
      std::make_exception_ptr(Exceptions::XRuntimeError("Failed to append to file: " + procs)));
  ExpectError<Exceptions::XCgroupUnusable>(
      [&] { processManager->MoveProcessToCgroup(4242, "vantrelset"); },
      "Unable to move process with PID: 4242 to cgroup 'vantrelset'. Reason: Failed to append "
      "to file: " +
          procs);
  // Covers all four calls above, since they share one host.
  EXPECT_TRUE(fileSystem->operations.empty());
}

// On v2 both directory helpers name the same path, so a single rmdir is expected; on v1 the cpuset
// child goes first and the cpu child second.
TEST_F(ManagedCgroupsTest, RemoveTakesTheChildOutOfEachHierarchy) {
  for (const Version hostVersion : {Version::V1, Version::V2}) {
    SCOPED_TRACE(VersionName(hostVersion));
    UseHost(hostVersion);
    fileSystem->AddDirectory(CpusetDir() + "/4242-99");
    fileSystem->AddDirectory(CpuDir() + "/4242-99");
    processManager->RemoveCgroupForManagedProcess("vantrelset", "4242-99");
    std::vector<Operation> expected = {{"rmdir", CpusetDir() + "/4242-99", ""}};
    if (hostVersion == Version::V1) expected.push_back({"rmdir", CpuDir() + "/4242-99", ""});
    EXPECT_EQ(fileSystem->operations, expected);
  }
}

// The kernel removes a cgroup only after the cgroups below it, which its job may have made.
TEST_F(ManagedCgroupsTest, RemoveTakesTheCgroupsBelowTheChildFirst) {
  UseHost(Version::V2);
  // Also creates "sub" on the way, so there are four directories to remove: inner, sub, other and
  // the child itself.
  fileSystem->AddDirectory(CpusetDir() + "/4242-99/sub/inner");
  fileSystem->AddDirectory(CpusetDir() + "/4242-99/other");
  processManager->RemoveCgroupForManagedProcess("vantrelset", "4242-99");
  EXPECT_FALSE(fileSystem->IsDirectory(CpusetDir() + "/4242-99"));
  // The child has to be last. The order among the cgroups below it is left open, so just the
  // number of removals is checked.
  EXPECT_EQ(fileSystem->operations.back(), (Operation{"rmdir", CpusetDir() + "/4242-99", ""}));
  EXPECT_EQ(fileSystem->operations.size(), 4U);

  // One that still holds a process keeps the child.
  fileSystem->operations.clear();
  // A plain file keeps the fake's directory from being removed, which here plays the part of a
  // process inside the cgroup. It also brings back the child and "sub".
  fileSystem->AddFile(CpusetDir() + "/4242-99/sub/busy");
  fileSystem->AddDirectory(CpusetDir() + "/4242-99/empty");
  processManager->RemoveCgroupForManagedProcess("vantrelset", "4242-99");
  EXPECT_TRUE(fileSystem->IsDirectory(CpusetDir() + "/4242-99/sub"));
  // The empty sibling is still removed. The refused removals of "sub" and the child raise no
  // exception and leave no record.
  EXPECT_EQ(fileSystem->operations,
            (std::vector<Operation>{{"rmdir", CpusetDir() + "/4242-99/empty", ""}}));
}

// Removal is best effort: an absent child and an occupied one both pass without an exception, so a
// caller cannot tell from the return that the child is gone.
TEST_F(ManagedCgroupsTest, RemoveIgnoresAbsentAndOccupiedChildren) {
  UseHost(Version::V1);
  processManager->RemoveCgroupForManagedProcess("vantrelset", "4242-99");
  EXPECT_TRUE(fileSystem->operations.empty());

  // Still occupied in the cpuset hierarchy: the cpu one goes all the same.
  fileSystem->AddFile(CpusetDir() + "/4242-99/busy");
  fileSystem->AddDirectory(CpuDir() + "/4242-99");
  processManager->RemoveCgroupForManagedProcess("vantrelset", "4242-99");
  EXPECT_TRUE(fileSystem->IsDirectory(CpusetDir() + "/4242-99"));
  EXPECT_EQ(fileSystem->operations, (std::vector<Operation>{{"rmdir", CpuDir() + "/4242-99", ""}}));
}

// With both names empty the parent is the one reported.
TEST_F(ManagedCgroupsTest, RemoveValidatesParentThenChild) {
  UseHost(Version::V1);
  ExpectError<Exceptions::XInvalidArgument>(
      [&] { processManager->RemoveCgroupForManagedProcess("", ""); },
      "Invalid argument: parentCgroupName. Reason: cannot be empty");
  ExpectError<Exceptions::XInvalidArgument>(
      [&] { processManager->RemoveCgroupForManagedProcess("vantrelset", ""); },
      "Invalid argument: childCgroupName. Reason: cannot be empty");
}

// A neighbour's cgroup that its launcher removes while a launch reads it: the kernel's files
// answer ENODEV while the directory can still be found. It is gone, not a failed launch; any
// other read error still is one.
TEST_F(ManagedCgroupsTest, ACgroupBeingRemovedIsGoneAnyOtherReadErrorFails) {
  for (const auto hostVersion : {Version::V1, Version::V2}) {
    SCOPED_TRACE(VersionName(hostVersion));
    UseHost(hostVersion);
    const auto child = CpusetDir() + "/quota-7-9-gzip";
    fileSystem->AddDirectory(child);
    // Whether a cgroup is populated is read from cgroup.events on v2 and from cgroup.procs on v1,
    // so the fault has to sit on the matching file.
    const auto file = child + (hostVersion == Version::V2 ? "/cgroup.events" : "/cgroup.procs");
    fileSystem->AddFile(file, "");
    fileSystem->FailOn("read", file,
                       std::make_exception_ptr(Exceptions::SystemErrorFromErrno(
                           ENODEV, "Failed to read file: " + file)));
    // The empty optional means the cgroup no longer exists, which is a different answer from false
    // for one that exists without processes.
    EXPECT_EQ(processManager->IsCgroupPopulated("vantrelset", "quota-7-9-gzip"), std::nullopt);
    // Replaces the ENODEV fault on the same file, so the two outcomes differ by the errno alone.
    fileSystem->FailOn("read", file,
                       std::make_exception_ptr(
                           Exceptions::SystemErrorFromErrno(EIO, "Failed to read file: " + file)));
    EXPECT_THROW(processManager->IsCgroupPopulated("vantrelset", "quota-7-9-gzip"),
                 Exceptions::XSystemError);
  }
}

// Uses a mock for the path lookup, because the point is the exact name handed to it: "vantrelset/"
// and "4242-99" have to join with one slash, not two.
TEST(ManagedCgroupNameTest, ChildNameDoesNotDoubleTheSeparator) {
  auto fileSystem = std::make_shared<Testing::FakeFileSystem>();
  auto resources = std::make_shared<::testing::NiceMock<Testing::MockCgroupPaths>>();
  // Version 2 has one tree, so a single path lookup is enough for the removal.
  ON_CALL(*resources, IsCgroupV2()).WillByDefault(::testing::Return(true));
  EXPECT_CALL(*resources, GetManagedCpusetCgroupPath("vantrelset/4242-99"))
      .WillOnce(::testing::Return(std::filesystem::path("/cg/vantrelset/4242-99")));
  const Cgroups::ManagedCgroups processManager(fileSystem, resources);
  // The returned directory does not exist in the fake, so the removal itself does nothing and the
  // expected lookup is the whole check.
  processManager.RemoveCgroupForManagedProcess("vantrelset/", "4242-99");
}

// On v1 a child may be left in just one of the trees, so the list is the union of both, with
// "both" named once.
TEST_F(ManagedCgroupsTest, ListNamesEachChildOnceFromBothHierarchies) {
  UseHost(Version::V1);
  fileSystem->AddDirectory(CpusetDir() + "/both");
  fileSystem->AddDirectory(CpuDir() + "/both");
  fileSystem->AddDirectory(CpusetDir() + "/cpuset-only");
  fileSystem->AddDirectory(CpuDir() + "/cpu-only");
  auto names = processManager->ListManagedChildCgroups("vantrelset");
  // Sorted before comparing, so the test does not depend on the order in which the names come.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"both", "cpu-only", "cpuset-only"}));

  UseHost(Version::V2);
  fileSystem->AddDirectory(CpusetDir() + "/4242-99");
  // On v2 "cpu" is an ordinary directory name in the single tree, so a child below this v1 style
  // path must not be listed.
  fileSystem->AddDirectory("/sys/fs/cgroup/cpu/vantrelset/stale");
  EXPECT_EQ(processManager->ListManagedChildCgroups("vantrelset"),
            (std::vector<std::string>{"4242-99"}));
}

// A parent that does not exist simply has no children, while an empty name counts as a caller's
// mistake and throws.
TEST_F(ManagedCgroupsTest, ListWithoutParentIsEmptyAndAnEmptyNameFails) {
  UseHost(Version::V1);
  EXPECT_TRUE(processManager->ListManagedChildCgroups("absent").empty());
  ExpectError<Exceptions::XInvalidArgument>(
      [&] { processManager->ListManagedChildCgroups(""); },
      "Invalid argument: parentCgroupName. Reason: cannot be empty");
}

}  // namespace
