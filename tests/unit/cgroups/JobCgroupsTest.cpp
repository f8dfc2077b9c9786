// The job's cgroup through the fake file system: which control files are read and written on
// each cgroup version, and the failures a user sees when a limit cannot be applied.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "cgroups/CgroupPaths.h"
#include "cgroups/JobCgroups.h"
#include "exceptions/XRuntimeError.h"
#include "tests/support/FakeFileSystem.h"
#include "tests/unit/cgroups/CgroupTestSupport.h"

namespace {

using CgroupTests::ExpectError;
using Operation = Testing::FakeFileSystem::Operation;

// The name is relative to a hierarchy: the managed cgroup vantrelset, then the job's own below it.
constexpr const char* Job = "vantrelset/sleep-7-99";

// Gives each test a fake host and builds the service on it. UseV2 or UseV1 sets up the host,
// Cgroups() makes a service for the call under test, and Writes() tells what the call did. A test
// that goes from one host to another must first replace fileSystem, because the marker file UseV2
// adds would keep the host at version 2.
class JobCgroupsTest : public ::testing::Test {
 protected:
  // A version 2 host whose job cgroup has the control files listed.
  void UseV2(const std::vector<std::string>& files) {
    fileSystem->AddFile("/sys/fs/cgroup/cgroup.controllers", "cpuset cpu memory pids\n");
    // With an empty list nothing is added for the job, so UseV2({}) is also a host on which the
    // job's cgroup does not exist.
    for (const auto& file : files) fileSystem->AddFile(V2Dir() + "/" + file);
  }
  // A version 1 host with the cpuset hierarchy and those of the controllers listed, each with
  // the managed cgroup vantrelset.
  void UseV1(const std::vector<std::string>& hierarchies) {
    // No marker file is added, which makes this a version 1 host. The cgroup.procs at the top of a
    // hierarchy shows that it is mounted, and the one in vantrelset that the managed cgroup is
    // there.
    fileSystem->AddFile("/sys/fs/cgroup/cpuset/cgroup.procs");
    fileSystem->AddFile("/sys/fs/cgroup/cpuset/vantrelset/cgroup.procs");
    fileSystem->AddFile(V1Dir("cpuset") + "/cgroup.procs");
    for (const auto& hierarchy : hierarchies) {
      fileSystem->AddFile("/sys/fs/cgroup/" + hierarchy + "/cgroup.procs");
      fileSystem->AddFile("/sys/fs/cgroup/" + hierarchy + "/vantrelset/cgroup.procs");
      // The kernel fills a new cgroup directory with control files, and this makes the fake do the
      // same. Without it the job's directory would be empty after mkdir, with no file to write a
      // limit to.
      fileSystem->PopulateCreatedDirectories("/sys/fs/cgroup/" + hierarchy + "/vantrelset",
                                             {"cgroup.procs", "memory.limit_in_bytes", "pids.max"});
    }
  }
  static std::string V2Dir() { return std::string("/sys/fs/cgroup/") + Job; }
  // On version 1 the job has a directory in each hierarchy it uses: "memory" gives
  // /sys/fs/cgroup/memory/vantrelset/sleep-7-99.
  static std::string V1Dir(const std::string& hierarchy) {
    return "/sys/fs/cgroup/" + hierarchy + "/" + Job;
  }
  // Builds a new service on each call, so it sees the current fileSystem and looks for the version
  // afresh. The method shares its name with the namespace, but before "::" only namespaces and
  // types are looked up, so Cgroups::JobCgroups still names the class.
  Cgroups::JobCgroups Cgroups() const {
    return Cgroups::JobCgroups(fileSystem, std::make_shared<Cgroups::CgroupPaths>(fileSystem));
  }
  // Keeps the changes in the order they were made and drops the other operations. Tests compare
  // the whole list, so an extra write or a changed order fails them.
  std::vector<Operation> Writes() const {
    std::vector<Operation> writes;
    for (const auto& operation : fileSystem->operations) {
      if (operation.kind == "write" || operation.kind == "mkdir") writes.push_back(operation);
    }
    return writes;
  }

  // Tests assign a new one to start over with an empty host.
  std::shared_ptr<Testing::FakeFileSystem> fileSystem = std::make_shared<Testing::FakeFileSystem>();
};

// Version 2 answers from the "populated" line of cgroup.events, version 1 from whether
// cgroup.procs lists a process. A cgroup that does not exist counts as empty and is not an error.
TEST_F(JobCgroupsTest, PopulationFromTheEventsOnV2AndTheMemberListOnV1) {
  struct Case {
    bool v2;
    const char* content;  // nullptr: no such cgroup
    bool populated;
  };
  for (const Case& c :
       {Case{true, "populated 1\nfrozen 0\n", true}, Case{true, "populated 0\nfrozen 0\n", false},
        Case{true, nullptr, false}, Case{false, "412\n977\n", true}, Case{false, "", false},
        Case{false, nullptr, false}}) {
    fileSystem = std::make_shared<Testing::FakeFileSystem>();
    if (c.v2) {
      UseV2({});
      if (c.content) fileSystem->AddFile(V2Dir() + "/cgroup.events", c.content);
    } else {
      // UseV1 would create the job's cgroup.procs and so spoil the case of a missing cgroup.
      fileSystem->AddFile("/sys/fs/cgroup/cpuset/cgroup.procs");
      if (c.content) fileSystem->AddFile(V1Dir("cpuset") + "/cgroup.procs", c.content);
    }
    const auto cgroups = Cgroups();
    SCOPED_TRACE(std::string(c.v2 ? "v2 " : "v1 ") + (c.content ? c.content : "(missing)"));
    EXPECT_EQ(cgroups.IsJobPopulated(Job), c.populated);
    // The deadline is already reached, so the answer must come from the present state without a
    // wait.
    EXPECT_EQ(cgroups.AwaitJobEmpty(Job, std::chrono::steady_clock::now()), !c.populated);
  }
}

// The kernel may list a process twice and in no set order; the result holds each once, in
// ascending order. An absent cgroup gives an empty list.
TEST_F(JobCgroupsTest, ListsEachMemberOnce) {
  UseV2({});
  fileSystem->AddFile(V2Dir() + "/cgroup.procs", "977\n412\n977\n");
  EXPECT_EQ(Cgroups().ListJobProcesses(Job), (std::vector<int>{412, 977}));
  EXPECT_TRUE(Cgroups().ListJobProcesses("vantrelset/absent").empty());
}

// A job may make cgroups of its own below its cgroup: their processes are members of the job.
TEST_F(JobCgroupsTest, TheCgroupsBelowTheJobsOwnHoldItsMembersToo) {
  for (const bool v2 : {true, false}) {
    fileSystem = std::make_shared<Testing::FakeFileSystem>();
    const std::string dir = v2 ? V2Dir() : V1Dir("cpuset");
    if (v2) {
      UseV2({});
    } else {
      fileSystem->AddFile("/sys/fs/cgroup/cpuset/cgroup.procs");
    }
    // The job's own list is empty, so its members are found only by going down two levels. 977 is
    // in both lower lists but must come out once, and the directory without a cgroup.procs must
    // not stop the walk.
    fileSystem->AddFile(dir + "/cgroup.procs", "");
    fileSystem->AddFile(dir + "/sub/cgroup.procs", "977\n412\n");
    fileSystem->AddFile(dir + "/sub/inner/cgroup.procs", "500\n977\n");
    fileSystem->AddDirectory(dir + "/empty");
    SCOPED_TRACE(v2 ? "v2" : "v1");
    EXPECT_EQ(Cgroups().ListJobProcesses(Job), (std::vector<int>{412, 500, 977}));
    // Asked on version 1 only: version 2 answers from cgroup.events, which this host does not
    // have.
    if (!v2) {
      EXPECT_TRUE(Cgroups().IsJobPopulated(Job));
    }
  }
}

// cgroup.freeze is there as well, but a single write to cgroup.kill must do: the kernel then kills
// the whole cgroup at once, forks included.
TEST_F(JobCgroupsTest, V2KernelKillsTheJobThroughCgroupKill) {
  UseV2({"cgroup.kill", "cgroup.freeze"});
  fileSystem->AddFile(V2Dir() + "/cgroup.events", "populated 1\n");
  // The fake never empties, so the wait ends at the deadline.
  EXPECT_FALSE(Cgroups().KillJob(Job, std::chrono::steady_clock::now()));
  EXPECT_EQ(Writes(), (std::vector<Operation>{{"write", V2Dir() + "/cgroup.kill", "1\n"}}));
}

// Freezing keeps members from forking new processes while they are being killed one by one. The 0
// must follow even though the job is still populated at the deadline, or what is left of it would
// stay frozen. This host lists no members, so only the two writes are checked.
TEST_F(JobCgroupsTest, WithoutCgroupKillTheJobIsFrozenWhileItsMembersAreKilled) {
  UseV2({"cgroup.freeze"});
  fileSystem->AddFile(V2Dir() + "/cgroup.events", "populated 1\n");
  EXPECT_FALSE(Cgroups().KillJob(Job, std::chrono::steady_clock::now()));
  EXPECT_EQ(Writes(), (std::vector<Operation>{{"write", V2Dir() + "/cgroup.freeze", "1\n"},
                                              {"write", V2Dir() + "/cgroup.freeze", "0\n"}}));
}

// Population is checked before anything is written, although cgroup.kill is available; true means
// that the job is empty.
TEST_F(JobCgroupsTest, AnEmptyJobNeedsNoKill) {
  UseV2({"cgroup.kill"});
  fileSystem->AddFile(V2Dir() + "/cgroup.events", "populated 0\n");
  EXPECT_TRUE(Cgroups().KillJob(Job, std::chrono::steady_clock::now()));
  EXPECT_TRUE(Writes().empty());
}

// The memory limit is given in megabytes and written in bytes: 64 * 1024 * 1024 is 67108864. The
// process id 4242 is written nowhere, as version 2 sets the limits on the cgroup the job already
// has.
TEST_F(JobCgroupsTest, V2LimitsGoToTheJobsOwnCgroup) {
  UseV2({"memory.max", "memory.oom.group", "pids.max"});
  Cgroups().ApplyJobLimits(Job, 4242, {64, 20});
  EXPECT_EQ(Writes(), (std::vector<Operation>{{"write", V2Dir() + "/memory.max", "67108864\n"},
                                              {"write", V2Dir() + "/memory.oom.group", "1\n"},
                                              {"write", V2Dir() + "/pids.max", "20\n"}}));
}

// In each hierarchy the limit is written before the process is moved in, so the process is not in
// that cgroup for a moment without its limit.
TEST_F(JobCgroupsTest, V1LimitsMoveTheFirstProcessIntoTheirHierarchies) {
  UseV1({"memory", "pids"});
  Cgroups().ApplyJobLimits(Job, 4242, {64, 20});
  EXPECT_EQ(Writes(), (std::vector<Operation>{
                          {"mkdir", V1Dir("memory"), ""},
                          {"write", V1Dir("memory") + "/memory.limit_in_bytes", "67108864\n"},
                          {"write", V1Dir("memory") + "/cgroup.procs", "4242\n"},
                          {"mkdir", V1Dir("pids"), ""},
                          {"write", V1Dir("pids") + "/pids.max", "20\n"},
                          {"write", V1Dir("pids") + "/cgroup.procs", "4242\n"}}));
}

// The host has no control files for memory or tasks, which matters only when a limit is asked for.
TEST_F(JobCgroupsTest, NoLimitTouchesNothing) {
  UseV2({});
  Cgroups().ApplyJobLimits(Job, 4242, {});
  EXPECT_TRUE(Writes().empty());
}

// A limit that is set is applied or the launch fails: the command never runs without it.
TEST_F(JobCgroupsTest, ALimitThatCannotBeAppliedFails) {
  const std::string memoryFailure =
      std::string("Unable to apply the memory limit to cgroup '") + Job + "'. Reason: ";
  const std::string taskFailure =
      std::string("Unable to apply the task limit to cgroup '") + Job + "'. Reason: ";
  // Only the pids controller reaches the job. The missing memory.max is what shows that the memory
  // controller does not.
  UseV2({"pids.max"});
  ExpectError<Exceptions::XRuntimeError>(
      [&] {
        Cgroups().ApplyJobLimits(Job, 4242, {64, {}});
      },
      memoryFailure + "the memory controller is not enabled for it (no " + V2Dir() +
          "/memory.max)");
  // pids.max exists here, so it is the value itself that is refused.
  ExpectError<Exceptions::XRuntimeError>(
      [&] {
        Cgroups().ApplyJobLimits(Job, 4242, {{}, 5000000});
      },
      taskFailure + "the value 5000000 is out of range");
  // 2^50 megabytes are 2^70 bytes, more than 64 bits hold. This host has no memory.max either, so
  // the value is checked before the controller.
  ExpectError<Exceptions::XRuntimeError>(
      [&] {
        Cgroups().ApplyJobLimits(Job, 4242, {std::uint64_t{1} << 50, {}});
      },
      memoryFailure + "the value 1125899906842624 MB is out of range");

  fileSystem = std::make_shared<Testing::FakeFileSystem>();
  UseV1({"memory"});
  ExpectError<Exceptions::XRuntimeError>(
      [&] {
        Cgroups().ApplyJobLimits(Job, 4242, {{}, 20});
      },
      taskFailure + "the host has no pids hierarchy at " + "/sys/fs/cgroup/pids");
  // Now the hierarchy exists but its managed cgroup does not. The failure changes to match: the
  // missing parent is reported, not created.
  fileSystem->AddFile("/sys/fs/cgroup/pids/cgroup.procs");
  ExpectError<Exceptions::XRuntimeError>(
      [&] {
        Cgroups().ApplyJobLimits(Job, 4242, {{}, 20});
      },
      taskFailure + "the pids hierarchy has no cgroup " + "/sys/fs/cgroup/pids/vantrelset");
}

TEST_F(JobCgroupsTest, UsageAsTheKernelCountsIt) {
  UseV2({});
  fileSystem->AddFile(V2Dir() + "/cgroup.procs", "12\n13\n");
  fileSystem->AddFile(V2Dir() + "/cpu.stat", "usage_usec 1534\nuser_usec 1000\n");
  fileSystem->AddFile(V2Dir() + "/memory.current", "4096\n");
  fileSystem->AddFile(V2Dir() + "/memory.max", "max\n");
  fileSystem->AddFile(V2Dir() + "/pids.max", "20\n");
  auto usage = Cgroups().ReadJobUsage(Job);
  EXPECT_EQ(usage.processes, 2u);
  EXPECT_EQ(usage.cpuMicroseconds, 1534u);
  EXPECT_EQ(usage.memoryBytes, 4096u);
  EXPECT_EQ(usage.memoryLimitBytes, std::nullopt) << "max is no limit";
  EXPECT_EQ(usage.taskLimit, 20u);
  // An empty limit alone could mean "none set" or "cannot be known"; these flags tell the two
  // apart.
  EXPECT_TRUE(usage.memoryControlled && usage.tasksControlled);

  // No memory or pids controller passed on to the job: its limits are not known, not absent.
  fileSystem = std::make_shared<Testing::FakeFileSystem>();
  UseV2({"cgroup.procs", "cpu.stat"});
  usage = Cgroups().ReadJobUsage(Job);
  EXPECT_FALSE(usage.memoryControlled || usage.tasksControlled);
  EXPECT_EQ(usage.memoryBytes, std::nullopt);

  fileSystem = std::make_shared<Testing::FakeFileSystem>();
  // The job has no directory in the memory hierarchy on this host, yet memory counts as
  // controlled: the hierarchy being there is enough.
  UseV1({"memory"});
  EXPECT_TRUE(Cgroups().ReadJobUsage(Job).memoryControlled);
  EXPECT_FALSE(Cgroups().ReadJobUsage(Job).tasksControlled) << "no pids hierarchy";

  fileSystem = std::make_shared<Testing::FakeFileSystem>();
  UseV1({"memory", "pids", "cpuacct"});
  fileSystem->AddFile(V1Dir("cpuset") + "/cgroup.procs", "12\n");
  // cpuacct.usage counts nanoseconds, so 2000000 must come out as 2000 microseconds.
  fileSystem->AddFile(V1Dir("cpuacct") + "/cpuacct.usage", "2000000\n");
  fileSystem->AddFile(V1Dir("memory") + "/memory.usage_in_bytes", "8192\n");
  // This is 2^63 less one page of 4096 bytes, which the kernel shows when no limit is set.
  fileSystem->AddFile(V1Dir("memory") + "/memory.limit_in_bytes", "9223372036854771712\n");
  fileSystem->AddFile(V1Dir("pids") + "/pids.max", "max\n");
  usage = Cgroups().ReadJobUsage(Job);
  EXPECT_EQ(usage.processes, 1u);
  EXPECT_EQ(usage.cpuMicroseconds, 2000u);
  EXPECT_EQ(usage.memoryBytes, 8192u);
  EXPECT_EQ(usage.memoryLimitBytes, std::nullopt) << "the largest value is no limit";
  EXPECT_EQ(usage.taskLimit, std::nullopt);
  EXPECT_TRUE(usage.memoryControlled && usage.tasksControlled);
}

// A launch from within a launched job knows it by its own cgroup, wherever the hierarchy's root
// lies for it (a container, a test's subtree).
TEST_F(JobCgroupsTest, TheCallersManagedCgroupFromItsOwnCgroupLines) {
  struct Case {
    bool v2;
    const char* lines;
    std::optional<std::string> expected;
  };
  // The result starts at vantrelset, whatever comes before it: /vantrel-e2e-5 is dropped. On
  // version 1 only the line whose controllers include cpuset counts, so a job's path on the memory
  // line gives nothing, while "cpu,cpuset" is accepted.
  for (const Case& c : {
           Case{true, "0::/vantrelset/core2-51-907-make\n", "vantrelset/core2-51-907-make"},
           Case{true, "0::/vantrelset\n", "vantrelset"},
           Case{true, "0::/user.slice/session-3.scope\n", std::nullopt},
           Case{false, "4:memory:/vantrelset/x\n3:cpuset:/\n0::/\n", std::nullopt},
           Case{false, "3:cpuset:/vantrel-e2e-5/vantrelset/quota-8-9-sh\n1:cpu:/\n",
                "vantrelset/quota-8-9-sh"},
           Case{false, "2:cpu,cpuset:/vantrelset\n", "vantrelset"},
       }) {
    SCOPED_TRACE(c.lines);
    fileSystem = std::make_shared<Testing::FakeFileSystem>();
    if (c.v2) UseV2({});
    fileSystem->AddFile("/proc/self/cgroup", c.lines);
    EXPECT_EQ(Cgroups().FindCallerJobCgroup(), c.expected);
  }
}

}  // namespace
