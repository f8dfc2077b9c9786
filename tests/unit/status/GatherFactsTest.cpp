#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "status/GatherFacts.h"
#include "status/JsonReport.h"
#include "status/Settings.h"
#include "status/TextReport.h"
#include "tests/support/FakeMachine.h"
#include "tests/unit/status/StatusRig.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kAgentFile = "/etc/quorvane.d/agent.conf";

Status::SettingsFacts SettingsOf(Testing::StatusRig& rig) {
  const auto loaded = Status::LoadSettings(rig.fileSystem, kAgentFile);
  return Status::DescribeSettings(*rig.fileSystem, kAgentFile, loaded);
}

std::vector<std::uint32_t> CoresOf(const Status::StatusFacts& facts) {
  std::vector<std::uint32_t> cores;
  for (const auto& core : facts.cores) cores.push_back(core.core);
  return cores;
}

TEST(GatherFacts, CoreModeOnCgroupV1) {
  Testing::StatusRig rig;
  rig.MakeV1Vantrelset("1-2,6");
  rig.fileSystem->AddFile(kAgentFile,
                          "Vantrel_CoreDistribution=sleep:9\nVantrel_ShareCore=maybe\n");
  rig.processManager.AddProcess(40, "/usr/bin/sleep", 1000);
  rig.fileSystem->AddFile("/tmp/core_pids_1.lock", "sleep:40:1000\nsleep:41:5\n");

  const auto facts = Status::GatherFacts(rig.Services(), SettingsOf(rig));

  EXPECT_EQ(facts.cgroup.version, 1);
  EXPECT_EQ(facts.cgroup.cpusetPath, "/sys/fs/cgroup/cpuset/vantrelset");
  EXPECT_EQ(facts.cgroup.cpuPath, "/sys/fs/cgroup/cpu/vantrelset");
  EXPECT_TRUE(facts.cgroup.exists);
  EXPECT_EQ(facts.cgroup.cpus, "1-2,6");
  EXPECT_EQ(facts.cgroup.mems, "0");
  EXPECT_THAT(facts.cgroup.missingQuotaControllers, IsEmpty());
  EXPECT_EQ(facts.settings.records, 1u);
  EXPECT_EQ(facts.settings.coreDistribution.at("sleep"), std::vector<std::uint32_t>{9});
  // The cores a launcher may pick, those of vantrelset and the configured ones.
  EXPECT_THAT(CoresOf(facts), ElementsAre(0, 1, 2, 3, 6, 9));
  const auto& core1 = facts.cores[1].registry;
  ASSERT_EQ(core1.live.size(), 1u);
  EXPECT_EQ(core1.live[0].pid, 40);
  EXPECT_EQ(core1.staleLines, 1u);
  EXPECT_EQ(facts.cores[0].registry.state, Status::RegistryState::Missing);
  EXPECT_THAT(Testing::Changes(*rig.fileSystem), IsEmpty());
}

// Capacity counts the quota each holder's cgroup really has, out of 100 per CPU of vantrelset.
TEST(GatherFacts, QuotaHoldersWithTheirCgroupsAndCapacity) {
  Testing::StatusRig rig;
  rig.MakeV1Vantrelset("0-3");
  rig.fileSystem->AddFile(kAgentFile, "Vantrel_ManagedProcessCpuQuotaPercentage=150\n");
  rig.processManager.AddProcess(50, "/usr/bin/sleep", 2000);
  rig.processManager.AddProcess(51, "/usr/bin/stress", 2100);
  rig.fileSystem->AddFile("/tmp/vantrel_allocations.lock",
                          "sleep:50:2000\nstress:51:2100\nsleep:52:7\n");
  for (const auto& [cgroup, quota] :
       {std::pair{"50-2000", "150000"}, std::pair{"51-2100", "50000"}}) {
    const std::string directory = std::string("/sys/fs/cgroup/cpu/vantrelset/") + cgroup;
    rig.fileSystem->AddFile(directory + "/cpu.cfs_quota_us", std::string(quota) + "\n");
    rig.fileSystem->AddFile(directory + "/cpu.cfs_period_us", "100000\n");
  }

  const auto facts = Status::GatherFacts(rig.Services(), SettingsOf(rig));

  EXPECT_EQ(facts.settings.quotaPercentage, 150u);
  ASSERT_EQ(facts.quota.holders.size(), 2u);
  EXPECT_EQ(facts.quota.holders[0].cgroup, "vantrelset/50-2000");
  EXPECT_EQ(facts.quota.holders[0].quotaPercentage, 150u);
  EXPECT_EQ(facts.quota.holders[1].process.name, "stress");
  EXPECT_EQ(facts.quota.holders[1].quotaPercentage, 50u);
  EXPECT_EQ(facts.quota.registry.staleLines, 1u);
  EXPECT_EQ(facts.quota.usedPercentage, 200u);
  EXPECT_EQ(facts.quota.totalPercentage, 400u);
  EXPECT_THAT(Testing::Changes(*rig.fileSystem), IsEmpty());
}

TEST(GatherFacts, ControllersQuotaModeLacks) {
  struct Case {
    std::string what;
    std::function<void(Testing::StatusRig&)> arrange;
    std::vector<std::string> missing;
  };
  const std::vector<Case> cases = {
      {"v2 with both controllers handed down",
       [](auto& rig) {
         rig.fileSystem->AddFile("/sys/fs/cgroup/cgroup.controllers", "cpuset cpu\n");
         rig.fileSystem->AddFile("/sys/fs/cgroup/vantrelset/cpuset.cpus", "0-1\n");
         rig.fileSystem->AddFile("/sys/fs/cgroup/vantrelset/cgroup.subtree_control",
                                 "cpu cpuset\n");
       },
       {}},
      {"v2 with cpuset only",
       [](auto& rig) {
         rig.fileSystem->AddFile("/sys/fs/cgroup/cgroup.controllers", "cpuset cpu\n");
         rig.fileSystem->AddFile("/sys/fs/cgroup/vantrelset/cpuset.cpus", "0-1\n");
         rig.fileSystem->AddFile("/sys/fs/cgroup/vantrelset/cgroup.subtree_control", "cpuset\n");
       },
       {"cpu"}},
      {"v1 without vantrelset in the cpu hierarchy",
       [](auto& rig) {
         rig.fileSystem->AddFile("/sys/fs/cgroup/cpuset/vantrelset/cpuset.cpus", "0\n");
         rig.fileSystem->AddDirectory("/sys/fs/cgroup/cpu");
       },
       {"cpu"}},
      {"no vantrelset at all", [](auto&) {}, {"cpuset", "cpu"}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    Testing::StatusRig rig;
    testCase.arrange(rig);
    const auto cgroup = Status::DescribeCgroup(rig.Services());
    EXPECT_EQ(cgroup.missingQuotaControllers, testCase.missing);
  }
}

TEST(GatherFacts, AMissingVantrelsetSaysHowToMakeIt) {
  Testing::StatusRig rig;
  rig.fileSystem->AddDirectory("/sys/fs/cgroup/cpuset");
  rig.fileSystem->AddDirectory("/sys/fs/cgroup/cpu");
  const auto cgroup = Status::DescribeCgroup(rig.Services());
  EXPECT_EQ(cgroup.version, 1);
  EXPECT_FALSE(cgroup.exists);
  EXPECT_THAT(cgroup.problems,
              ElementsAre("/sys/fs/cgroup/cpuset/vantrelset does not exist: run vantrel-setup "
                          "(scripts/setup-vantrelset.sh in a checkout) as root"));
}

// Neither the v2 marker nor a v1 hierarchy: the report does not guess a version.
TEST(GatherFacts, NoCgroupFileSystemIsNoVersion) {
  Testing::StatusRig rig;
  rig.fileSystem->AddDirectory("/sys/fs/cgroup");
  const auto cgroup = Status::DescribeCgroup(rig.Services());
  EXPECT_EQ(cgroup.version, Status::NoCgroupFileSystem);
  EXPECT_FALSE(cgroup.exists);
  EXPECT_THAT(cgroup.problems,
              ElementsAre("no cgroup file system: neither cgroup v2 nor a cpuset or cpu "
                          "hierarchy of cgroup v1 is mounted below /sys/fs/cgroup"));
}

// The make-up core selection uses, with the commands placed per package and node, in both
// forms; a level the machine lacks reads "none".
TEST(GatherFacts, TheMachinesMakeUpWithThePlacedCommandsPerPackageAndNode) {
  Testing::StatusRig rig;
  rig.MakeV1Vantrelset("0-7");
  ON_CALL(rig.cpuAffinity, GetAvailableCores())
      .WillByDefault(::testing::Return(std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  Testing::FakeMachine::Of(2, 2, 2, 0, 1, "7").Install(*rig.fileSystem);
  rig.processManager.AddProcess(40, "/usr/bin/sleep", 1000);
  rig.processManager.AddProcess(41, "/usr/bin/sleep", 1001);
  rig.fileSystem->AddFile("/tmp/core_pids_1.lock", "sleep:40:1000\n");
  rig.fileSystem->AddFile("/tmp/core_pids_6.lock", "sleep:41:1001\n");

  const auto facts = Status::GatherFacts(rig.Services(), SettingsOf(rig));

  const auto text = Status::RenderText(facts);
  EXPECT_THAT(text, ::testing::HasSubstr("Topology\n"
                                         "  SMT siblings:       0,4  1,5  2,6  3,7\n"
                                         "  packages:           0-1,4-5 (1 placed)  2-3,6-7 "
                                         "(1 placed)\n"
                                         "  NUMA nodes:         node 0: 0-1,4-5 (1 placed)  node "
                                         "1: 2-3,6-7 (1 placed)\n"
                                         "  last-level caches:  none\n"
                                         "  isolated CPUs:      7\n"));
  const auto json = nlohmann::json::parse(Status::RenderJson(facts)).at("topology");
  EXPECT_EQ(json, nlohmann::json::parse(R"({
    "smtSiblings": ["0,4", "1,5", "2,6", "3,7"],
    "packages": [{"cpus": "0-1,4-5", "placed": 1}, {"cpus": "2-3,6-7", "placed": 1}],
    "nodes": [{"node": 0, "cpus": "0-1,4-5", "placed": 1},
              {"node": 1, "cpus": "2-3,6-7", "placed": 1}],
    "lastLevelCaches": [],
    "isolated": "7"})"));
  EXPECT_THAT(Testing::Changes(*rig.fileSystem), IsEmpty());
}

TEST(Settings, AnInvalidQuotaIsTheRefusalTheLauncherRecords) {
  Testing::StatusRig rig;
  rig.fileSystem->AddFile(kAgentFile, "Vantrel_ManagedProcessCpuQuotaPercentage=0\n");
  const auto loaded = Status::LoadSettings(rig.fileSystem, kAgentFile);
  EXPECT_EQ(loaded.configuration, nullptr);
  const std::string text =
      "Vantrel_ManagedProcessCpuQuotaPercentage must be greater than 0. Got: 0.";
  EXPECT_EQ(loaded.refusal, text);
  EXPECT_THAT(loaded.records, ElementsAre(Status::Record{"error", text, 1}));
}

}  // namespace
