#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "status/ConfigurationCheck.h"
#include "tests/unit/status/StatusRig.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const std::string kFile = "/root/candidate.conf";

struct Case {
  std::string what;
  std::string content;
  std::vector<std::string> records;
  std::vector<std::string> hints;
  bool refused = false;
};

std::vector<std::string> Texts(const std::vector<Status::Record>& records) {
  std::vector<std::string> texts;
  for (const auto& record : records) texts.push_back(record.level + ": " + record.text);
  return texts;
}

// The records are the launcher's own; the hints cover what it takes without a word.
TEST(CheckConfiguration, RecordsHintsAndVerdictPerFile) {
  const std::vector<Case> cases = {
      {"clean",
       "# shared with other programs\nOther_Key=1\nVantrel_ShareCore=true\n"
       "Vantrel_ProcessExecutionTimeoutInSeconds=30\nVantrel_CoreDistribution=sleep:1,2\n",
       {},
       {}},
      {"keys of ours but for case or blanks",
       "vantrel_sharecore=true\nVantrel_ShareCore = true\n "
       "Vantrel_ProcessShutdownTimeoutInSeconds=3\n",
       {},
       {"line 1: the key \"vantrel_sharecore\" is not Vantrel_ShareCore (keys are case-sensitive), "
        "so the launcher ignores this line; write Vantrel_ShareCore=true",
        "line 2: the key \"Vantrel_ShareCore \" is not Vantrel_ShareCore (blanks around a key are "
        "part of it), so the launcher ignores this line; write Vantrel_ShareCore=true",
        "line 3: the key \" Vantrel_ProcessShutdownTimeoutInSeconds\" is not "
        "Vantrel_ProcessShutdownTimeoutInSeconds (blanks around a key are part of it), so the "
        "launcher ignores this line; write Vantrel_ProcessShutdownTimeoutInSeconds=3"}},
      {"misspelled keys",
       "Vantrel_ShareCores=true\nVantrel_Timeout=5\n",
       {},
       {"line 1: the launcher has no key \"Vantrel_ShareCores\" and ignores this line; did you "
        "mean Vantrel_ShareCore?",
        "line 2: the launcher has no key \"Vantrel_Timeout\" and ignores this line"}},
      {"trailing characters after a time-out",
       "Vantrel_ProcessExecutionTimeoutInSeconds=2m\nVantrel_ProcessShutdownTimeoutInSeconds=\"1."
       "5\"\n",
       {},
       {"line 1: Vantrel_ProcessExecutionTimeoutInSeconds=2m is read as 2 seconds: only the "
        "leading digits count, \"m\" is ignored",
        "line 2: Vantrel_ProcessShutdownTimeoutInSeconds=1.5 is read as 1 seconds: only the "
        "leading digits count, \".5\" is ignored"}},
      {"records of the launcher, no hint repeats them",
       "Vantrel_ShareCore=maybe\nVantrel_ShareCore=true\nVantrel_ProcessExecutionTimeoutInSeconds="
       "x\n",
       {"error: Vantrel_ShareCore expects 'true' or 'false'. Got: maybe. Defaulting to 'false'.",
        "warning: Duplicate configuration key found: Vantrel_ShareCore. Ignoring duplicate entry.",
        "error: Vantrel_ProcessExecutionTimeoutInSeconds expects a valid integer. Got: x. "
        "Defaulting to 900 seconds."},
       {}},
      {"cores beyond the host and beyond vantrelset",
       "Vantrel_CoreDistribution=sleep:3,64;web:1\n",
       {},
       {"Vantrel_CoreDistribution: core 3 for sleep is not a CPU of vantrelset (0-2): a command "
        "placed there cannot be pinned to it and fails",
        "Vantrel_CoreDistribution: core 64 for sleep is not a core of this host (0-3): the "
        "launcher records an invalid core ID and places sleep on any core"}},
      {"an invalid quota",
       "Vantrel_ManagedProcessCpuQuotaPercentage=50%\n",
       {"error: Vantrel_ManagedProcessCpuQuotaPercentage must be a positive integer with no extra "
        "characters. Got: 50%."},
       {},
       true},
      {"a core distribution with a quota",
       "Vantrel_ManagedProcessCpuQuotaPercentage=50\nVantrel_CoreDistribution=sleep:1\n",
       {},
       {"Vantrel_CoreDistribution has no effect: with a CPU quota no command is pinned to a "
        "core"}},
      // The host of the rig has the cpuset and cpu hierarchies only.
      {"limits without their controllers",
       "Vantrel_ManagedProcessMemoryLimitInMegabytes=64\nVantrel_ManagedProcessTaskLimit=20\n",
       {},
       {"Vantrel_ManagedProcessMemoryLimitInMegabytes: the commands' cgroups get no memory "
        "controller on this host, so every launch fails (vantrel-setup makes what the limits "
        "need where the kernel has it)",
        "Vantrel_ManagedProcessTaskLimit: the commands' cgroups get no pids controller on this "
        "host, so every launch fails (vantrel-setup makes what the limits need where the kernel "
        "has it)"}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    Testing::StatusRig rig;
    rig.MakeV1Vantrelset("0-2");
    rig.fileSystem->AddFile(kFile, testCase.content);
    const auto result =
        Status::CheckConfiguration(rig.fileSystem, rig.cgroupPaths, rig.cpuAffinity, kFile);
    EXPECT_THAT(Texts(result.records), ElementsAreArray(testCase.records));
    EXPECT_THAT(result.hints, ElementsAreArray(testCase.hints));
    EXPECT_EQ(!result.refusal.empty(), testCase.refused);
    EXPECT_TRUE(result.fileExists);
    EXPECT_THAT(Testing::Changes(*rig.fileSystem), IsEmpty());
  }
}

TEST(CheckConfiguration, LimitsWithTheirControllersNeedNoHint) {
  Testing::StatusRig rig;
  rig.MakeV1Vantrelset("0-2");
  rig.fileSystem->AddFile("/sys/fs/cgroup/memory/vantrelset/cgroup.procs");
  rig.fileSystem->AddFile("/sys/fs/cgroup/pids/vantrelset/cgroup.procs");
  rig.fileSystem->AddFile(
      kFile,
      "Vantrel_ManagedProcessMemoryLimitInMegabytes=64\nVantrel_ManagedProcessTaskLimit=20\n");
  const auto result =
      Status::CheckConfiguration(rig.fileSystem, rig.cgroupPaths, rig.cpuAffinity, kFile);
  EXPECT_THAT(result.hints, IsEmpty());
  EXPECT_TRUE(result.refusal.empty());
}

TEST(CheckConfiguration, AFileThatCannotBeReadStopsTheLauncher) {
  Testing::StatusRig rig;
  rig.fileSystem->AddDirectory(kFile);
  const auto result =
      Status::CheckConfiguration(rig.fileSystem, rig.cgroupPaths, rig.cpuAffinity, kFile);
  EXPECT_EQ(result.refusal, "Failed to open file: " + kFile + ": Is a directory");
  EXPECT_EQ(Status::RenderCheck(result),
            "Checking " + kFile + "\nerror: Failed to open file: " + kFile +
                ": Is a directory\nThe launcher would refuse to start with this file (1 record, 0 "
                "hints).\n");
}

TEST(RenderCheck, ReadsAsRecordsHintsAndAVerdict) {
  Status::CheckResult result;
  result.path = kFile;
  result.fileExists = true;
  result.records = {{"warning", "Duplicate configuration key found: a. Ignoring duplicate entry."}};
  result.hints = {"line 2: something"};
  EXPECT_EQ(Status::RenderCheck(result),
            "Checking /root/candidate.conf\n"
            "warning: Duplicate configuration key found: a. Ignoring duplicate entry.\n"
            "hint: line 2: something\n"
            "The launcher would start with this file (1 record, 1 hint).\n");
  result.fileExists = false;
  EXPECT_EQ(Status::RenderCheck(result),
            "Checking /root/candidate.conf\nNo such file: the launcher runs with all defaults.\n");
}

}  // namespace
