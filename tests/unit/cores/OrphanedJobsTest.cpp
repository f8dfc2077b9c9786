#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cores/OrphanedJobs.h"
#include "tests/support/FakeFileSystem.h"
#include "tests/support/FakeProcessManager.h"
#include "tests/support/Mocks.h"

namespace {

using Cores::CommandCgroup::Name;

constexpr const char* Cgroup = "vantrelset/core2-700-900-sh";
constexpr const char* Procs = "/cgroup/vantrelset/core2-700-900-sh/cgroup.procs";
constexpr const char* OurNamespace = "pid:[4026531836]";

// A job's cgroup and the processes around it, as IsOrphanedJob reads them.
struct OrphanRig {
  Testing::FakeFileSystem fileSystem;
  testing::NiceMock<Testing::MockCgroupPaths> cgroupPaths;
  Testing::FakeProcessManager processes;
  const Name name{2, 700, 900, "sh"};

  OrphanRig() {
    ON_CALL(cgroupPaths, GetCgroupProcsPath(testing::_)).WillByDefault(testing::Return(Procs));
    Namespace("self", OurNamespace);
    fileSystem.AddFile("/proc/self/stat", "99 (vantrel) S 1 99 99\n");
  }
  // members: pid and its pid namespace.
  void Members(const std::vector<std::pair<int, std::string>>& members,
               const std::string& procs = Procs) {
    std::string list;
    for (const auto& [pid, space] : members) {
      list += std::to_string(pid) + "\n";
      Namespace(std::to_string(pid), space);
    }
    fileSystem.AddFile(procs, list);
  }
  // The kernel's link names no file; the fake resolves it, so it is given one.
  void Namespace(const std::string& process, const std::string& space) {
    fileSystem.AddSymlink("/proc/" + process + "/ns/pid", space);
    fileSystem.AddFile("/proc/" + process + "/ns/" + space);
  }
  bool Orphaned() const {
    return Cores::IsOrphanedJob(fileSystem, cgroupPaths, processes, name, Cgroup);
  }
};

TEST(OrphanedJob, OnlyAJobOfThisNamespaceWhoseCommandIsGone) {
  const std::string nested = "pid:[4026532100]";
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> members;
    bool commandRuns;
    bool orphaned;
    // Members of a cgroup the job made below its own.
    std::vector<std::pair<int, std::string>> below = {};
  };
  const std::vector<Case> cases = {
      {"the command runs in its cgroup", {{700, OurNamespace}, {701, OurNamespace}}, true, false},
      {"the command is gone, its leftovers run", {{701, OurNamespace}}, false, true},
      {"no member this namespace can see (an enclosing one's job)", {}, false, false},
      {"members of a nested namespace (a container's launcher)", {{701, nested}}, false, false},
      {"one member of a nested namespace", {{701, OurNamespace}, {702, nested}}, false, false},
      {"the pid runs, outside the cgroup (the name's pid of another namespace)",
       {{701, OurNamespace}},
       true,
       false},
      {"the command is gone, its leftovers run below its cgroup",
       {},
       false,
       true,
       {{701, OurNamespace}}},
      {"the command runs below its cgroup", {}, true, false, {{700, OurNamespace}}},
  };
  for (const auto& test : cases) {
    OrphanRig rig;
    rig.Members(test.members);
    if (!test.below.empty()) {
      rig.Members(test.below, "/cgroup/vantrelset/core2-700-900-sh/sub/inner/cgroup.procs");
    }
    if (test.commandRuns) rig.processes.AddProcess(700, "/bin/sh", 900);
    EXPECT_EQ(rig.Orphaned(), test.orphaned) << test.what;
  }
}

// The command itself outlives its launcher when it ignores the parent-death signal or lost it
// to a set-user-ID program: the cgroup's launcher mark tells, once the marked pid is gone and
// the command's parent is another.
TEST(OrphanedJob, ARunningCommandWhoseMarkedLauncherIsGone) {
  const std::string nested = "pid:[4026532100]";
  struct Case {
    const char* what;
    std::optional<std::string> mark;
    bool launcherRuns;
    int commandParent;
    std::string commandNamespace;
    bool orphaned;
  };
  const std::vector<Case> cases = {
      {"its launcher runs", "650", true, 650, OurNamespace, false},
      {"its launcher is gone, the command was handed to init", "650", false, 1, OurNamespace, true},
      {"the same, to a subreaper", "650", false, 4000, OurNamespace, true},
      {"no mark (an earlier launcher's job)", std::nullopt, false, 1, OurNamespace, false},
      {"a mark that is no pid", "65x", false, 1, OurNamespace, false},
      {"the marked pid is free but the command's parent is still it", "650", false, 650,
       OurNamespace, false},
      {"the command's pid is another namespace's", "650", false, 1, nested, false},
  };
  for (const auto& test : cases) {
    OrphanRig rig;
    rig.Members({{700, test.commandNamespace}});
    rig.processes.AddProcess(700, "/usr/bin/ping", 900);
    if (test.launcherRuns) rig.processes.AddProcess(650, "/usr/bin/vantrel", 800);
    rig.fileSystem.AddFile("/proc/700/stat", "700 (ping) S " + std::to_string(test.commandParent) +
                                                 " 700 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 900\n");
    if (test.mark) {
      ASSERT_TRUE(rig.fileSystem.SetExtendedAttribute("/cgroup/vantrelset/core2-700-900-sh",
                                                      "user.vantrel.launcher", *test.mark));
    }
    EXPECT_EQ(rig.Orphaned(), test.orphaned) << test.what;
  }
}

// A zombie command: a live launcher reaps it only once the cgroup is empty; after a SIGKILL of
// its launcher it waits for the reaper it passed to. Without a mark a launcher is told by its
// name; with one, by the marked pid, whatever the name.
TEST(OrphanedJob, AZombieCommandWaitsForItsLauncherUnlessItWasHandedOn) {
  struct Case {
    std::optional<std::string> mark;
    int parent;
    std::string parentName;
    bool orphaned;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 650, "vantrel", false},
      {std::nullopt, 650, "systemd", true},
      {"650", 650, "vt", false},
      {"650", 1, "vantrel", true},
  };
  for (const auto& test : cases) {
    OrphanRig rig;
    rig.Members({{701, OurNamespace}});
    // A zombie keeps its stat line and start time, but is not started at as a running one.
    testing::NiceMock<Testing::MockProcessIdentity> zombie;
    ON_CALL(zombie, IsProcessStartedAt(700, 900)).WillByDefault(testing::Return(false));
    ON_CALL(zombie, FindProcessStartTime(700))
        .WillByDefault(testing::Return(std::optional<std::uint64_t>(900)));
    const std::string parent = std::to_string(test.parent);
    rig.fileSystem.AddFile(
        "/proc/700/stat",
        "700 (sh) Z " + parent + " 700 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 900 0 0\n");
    rig.fileSystem.AddFile("/proc/" + parent + "/stat",
                           parent + " (" + test.parentName + ") S 1 1 1\n");
    if (test.mark) {
      ASSERT_TRUE(rig.fileSystem.SetExtendedAttribute("/cgroup/vantrelset/core2-700-900-sh",
                                                      "user.vantrel.launcher", *test.mark));
    }
    EXPECT_EQ(Cores::IsOrphanedJob(rig.fileSystem, rig.cgroupPaths, zombie, rig.name, Cgroup),
              test.orphaned)
        << test.mark.value_or("no mark") << ", parent " << test.parentName;
  }
}

}  // namespace
