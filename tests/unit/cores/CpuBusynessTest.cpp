#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "cores/CpuBusyness.h"
#include "tests/support/FakeFileSystem.h"
#include "tests/unit/cores/CoreRig.h"

namespace {

using Cores::CpuTimesSamplePath;
using Testing::FakeFileSystem;

// A /proc/stat of boot 1700000000 whose CPUs have the given (busy, idle) ticks, split over the
// fields as the kernel writes them: busy in user and system, idle in idle and iowait.
std::string ProcStat(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& cpus,
                     std::uint64_t bootTime = 1700000000) {
  std::string text = "cpu  1 2 3 4 5 6 7 8 0 0\n";
  for (std::size_t cpu = 0; cpu < cpus.size(); ++cpu) {
    const auto [busy, idle] = cpus[cpu];
    text += "cpu" + std::to_string(cpu) + " " + std::to_string(busy - busy / 2) + " 0 " +
            std::to_string(busy / 2) + " " + std::to_string(idle - idle / 4) + " " +
            std::to_string(idle / 4) + " 0 0 0 0 0\n";
  }
  return text + "intr 1 2 3\nctxt 5\nbtime " + std::to_string(bootTime) + "\nprocesses 9\n";
}

std::map<std::uint32_t, std::uint32_t> Busyness(const FakeFileSystem& fileSystem) {
  const auto found = Cores::ReadCpuBusyness(fileSystem);
  return {found.begin(), found.end()};
}

std::size_t Replacements(const FakeFileSystem& fileSystem) {
  std::size_t count = 0;
  for (const auto& operation : fileSystem.operations) count += operation.kind == "replace";
  return count;
}

TEST(CpuBusynessTest, WithoutASampleTheTimesSinceBootCountAndASampleIsLeft) {
  FakeFileSystem fileSystem;
  fileSystem.AddFile("/proc/stat", ProcStat({{100, 0}, {30, 70}, {60, 40}, {0, 0}}));
  EXPECT_EQ(Busyness(fileSystem),
            (std::map<std::uint32_t, std::uint32_t>{{0, 10}, {1, 3}, {2, 6}, {3, 0}}));
  EXPECT_EQ(fileSystem.Content(CpuTimesSamplePath),
            "btime 1700000000\nnewer 0 100 0\nnewer 1 100 70\nnewer 2 100 40\nnewer 3 0 0\n");
}

// The window is the time since the newer sample once that is at least 25 ticks old (and the
// sample moves on), since the older one while the newer is younger.
TEST(CpuBusynessTest, TheWindowStartsAtASampleAtLeastAQuarterSecondOld) {
  struct Case {
    const char* what;
    std::string sample;
    std::map<std::uint32_t, std::uint32_t> expected;
    std::size_t replacements;
  };
  // Now: CPU 0 busy 1100 and idle 1000 ticks since boot, CPU 1 busy 100 and idle 2000.
  const std::vector<Case> cases = {
      {"a newer sample 100 ticks old: CPU 0 busy since, CPU 1 idle",
       "btime 1700000000\nnewer 0 2000 1000\nnewer 1 2000 1900\n",
       {{0, 10}, {1, 0}},
       1},
      {"a newer sample 10 ticks old: the older one, 200 ticks old, where both were idle",
       "btime 1700000000\nolder 0 1900 900\nolder 1 1900 1800\nnewer 0 2090 1000\n"
       "newer 1 2090 1990\n",
       {{0, 5}, {1, 0}},
       0},
      {"a sample of an earlier boot: since boot",
       "btime 1600000000\nnewer 0 2000 1000\nnewer 1 2000 1900\n",
       {{0, 5}, {1, 0}},
       1},
      {"an unreadable sample: since boot", "older nonsense\nnewer 0\n", {{0, 5}, {1, 0}}, 1},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    FakeFileSystem fileSystem;
    fileSystem.AddFile("/proc/stat", ProcStat({{1100, 1000}, {100, 2000}}));
    fileSystem.AddFile(CpuTimesSamplePath, testCase.sample);
    EXPECT_EQ(Busyness(fileSystem), testCase.expected);
    EXPECT_EQ(Replacements(fileSystem), testCase.replacements);
  }

  // The newer sample becomes the older one.
  FakeFileSystem moving;
  moving.AddFile("/proc/stat", ProcStat({{1100, 1000}, {100, 2000}}));
  moving.AddFile(CpuTimesSamplePath, "btime 1700000000\nnewer 0 2000 1000\nnewer 1 2000 1900\n");
  Busyness(moving);
  EXPECT_EQ(moving.Content(CpuTimesSamplePath),
            "btime 1700000000\nolder 0 2000 1000\nolder 1 2000 1900\nnewer 0 2100 1000\n"
            "newer 1 2100 2000\n");
}

TEST(CpuBusynessTest, NothingToReadIsNoPreference) {
  FakeFileSystem fileSystem;
  EXPECT_TRUE(Busyness(fileSystem).empty());
  fileSystem.AddFile("/proc/stat", "garbage\n");
  EXPECT_TRUE(Busyness(fileSystem).empty());
  EXPECT_EQ(Replacements(fileSystem), 0u);
}

// A CPU kept busy by a program the launcher did not place loses ties to idle ones, and the pass
// still ends at the first idle candidate in that order.
TEST(CpuBusynessTest, SelectionAvoidsACpuTheKernelFoundBusy) {
  Testing::CoreRig rig;
  rig.resources->cores = {0, 1, 2, 3};
  rig.fileSystem->AddFile("/proc/stat", ProcStat({{1000, 0}, {500, 500}, {0, 1000}, {0, 1000}}));
  EXPECT_EQ(rig.manager.SelectCoreForProcess(
                "/usr/bin/sleep", std::chrono::steady_clock::now() + std::chrono::seconds(5)),
            2u);
  std::vector<std::string> locked;
  for (const auto& operation : rig.fileSystem->operations) {
    if (operation.kind == "lock") locked.push_back(operation.path);
  }
  EXPECT_EQ(locked, (std::vector<std::string>{"/tmp/core_pids_0.lock", "/tmp/core_pids_1.lock",
                                              "/tmp/core_pids_2.lock"}));
}

}  // namespace
