// The launcher and vantrel-status read vantrelset's CPU list with the one parser, as the kernel
// reads it: the launcher for its quota capacity, the status tool for --check's core hints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status/ConfigurationCheck.h"
#include "tests/unit/status/StatusRig.h"

namespace {

const std::string kFile = "/root/candidate.conf";

TEST(CpuListAgreement, CapacityAndCheckReadTheListAsTheKernelDoes) {
  struct Case {
    std::string list;
    std::uint32_t capacityCpus;           // what the launcher sizes its quotas by
    std::vector<std::string> checkHints;  // --check on a distribution of cores 1 and 3
  };
  const auto notInVantrelset = [](const std::string& core, const std::string& cpus) {
    return "Vantrel_CoreDistribution: core " + core + " for sleep is not a CPU of vantrelset (" +
           cpus + "): a command placed there cannot be pinned to it and fails";
  };
  const std::vector<Case> cases = {
      {"0-3", 4, {}},
      // Four CPUs, not five: CPU 2 is named twice.
      {"0-3,2", 4, {}},
      {" 3", 1, {notInVantrelset("1", "3")}},
      {"1,,2", 2, {notInVantrelset("3", "1-2")}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE("cpuset.cpus \"" + testCase.list + "\"");
    Testing::StatusRig rig;
    rig.MakeV1Vantrelset(testCase.list);
    EXPECT_EQ(rig.real.GetCgroupCpuCount("vantrelset"), testCase.capacityCpus);
    rig.fileSystem->AddFile(kFile, "Vantrel_CoreDistribution=sleep:1,3\n");
    const auto result =
        Status::CheckConfiguration(rig.fileSystem, rig.cgroupPaths, rig.cpuAffinity, kFile);
    std::vector<std::string> hints;
    for (const auto& finding : result.findings) {
      if (finding.level == "hint") hints.push_back(finding.text);
    }
    EXPECT_THAT(hints, ::testing::ElementsAreArray(testCase.checkHints));
  }
}

}  // namespace
