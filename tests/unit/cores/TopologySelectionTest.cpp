#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "tests/support/FakeMachine.h"
#include "tests/unit/cores/CoreRig.h"

namespace {

using Testing::CoreRig;
using Testing::FakeMachine;

Interfaces::Deadline After(std::chrono::milliseconds delay) {
  return std::chrono::steady_clock::now() + delay;
}

// Two packages of four cores with two threads, a NUMA node per package, an L3 per package.
const FakeMachine TwoSockets = FakeMachine::Of(2, 4, 2, 4, 1);

// A rig on machine, every CPU available.
struct MachineRig : CoreRig {
  explicit MachineRig(const FakeMachine& shape, bool share = false) : machine(shape) {
    machine.Install(*fileSystem);
    resources->cores = machine.AllCpus();
    configuration->shareCore = share;
  }

  // count launches of the commands in turn, each by a new launcher's child, as if all were
  // running; the cores chosen, nothing for a launch that found none within 100 ms.
  std::vector<std::optional<std::uint32_t>> Place(std::size_t count,
                                                  const std::vector<std::string>& commands) {
    std::vector<std::optional<std::uint32_t>> chosen;
    for (std::size_t index = 0; index < count; ++index) {
      processes->AddProcess(nextPid, Launcher, 900 + static_cast<std::uint64_t>(nextPid));
      processes->SetCurrentPid(nextPid++);
      chosen.push_back(manager.SelectCoreForProcess(commands[index % commands.size()],
                                                    After(std::chrono::milliseconds(100))));
    }
    return chosen;
  }

  FakeMachine machine;
  int nextPid = 5000;
};

std::vector<std::uint32_t> Chosen(const std::vector<std::optional<std::uint32_t>>& placed) {
  std::vector<std::uint32_t> cores;
  for (const auto& core : placed) {
    EXPECT_TRUE(core.has_value()) << "a launch found no core";
    if (core) cores.push_back(*core);
  }
  return cores;
}

// Up to one command per physical core, exclusive or shared, of one name or of many: each on a
// physical core of its own, the packages (and their nodes) loaded evenly at every step.
TEST(TopologySelectionTest, CommandsSpreadOverPhysicalCoresAndPackagesFirst) {
  struct Case {
    const char* what;
    bool share;
    std::vector<std::string> commands;
  };
  const std::vector<Case> cases = {
      {"exclusive, one name", false, {"/usr/bin/sleep"}},
      {"exclusive, four names", false, {"sleep", "cat", "yes", "make"}},
      {"shared, one name", true, {"sleep"}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    MachineRig rig(TwoSockets, testCase.share);
    const auto cores = Chosen(rig.Place(8, testCase.commands));
    std::set<std::uint32_t> physical;
    std::map<std::uint32_t, int> perPackage;
    for (const auto cpu : cores) {
      EXPECT_TRUE(physical.insert(rig.machine.CoreOf(cpu)).second) << "CPU " << cpu << " shares";
      ++perPackage[rig.machine.PackageOf(cpu)];
      EXPECT_LE(std::abs(perPackage[0] - perPackage[1]), 1) << "after CPU " << cpu;
    }
    EXPECT_EQ(physical.size(), 8u);
  }
}

// Exclusive use fills every CPU once the physical cores are taken: the siblings are a
// preference, not a rule.
TEST(TopologySelectionTest, ExclusiveCommandsFillEveryCpu) {
  MachineRig rig(TwoSockets);
  auto cores = Chosen(rig.Place(16, {"sleep"}));
  std::sort(cores.begin(), cores.end());
  EXPECT_EQ(cores, rig.machine.AllCpus());
  EXPECT_EQ(rig.Place(1, {"sleep"}).front(), std::nullopt);
}

// The placement rules decide before any tie-break: with sharing, the one CPU without a related
// command wins though its sibling is busy and its package the fuller one.
TEST(TopologySelectionTest, TieBreaksNeverOverrideTheRelatedCount) {
  MachineRig rig(TwoSockets, true);
  int pid = 100;
  for (const auto cpu : rig.machine.AllCpus()) {
    if (cpu != 9) rig.Run(cpu, "sleep", pid++);
  }
  rig.Run(1, "cat", pid++);
  rig.Run(2, "cat", pid++);
  EXPECT_EQ(rig.Place(1, {"sleep"}).front(), 9u);
}

// A sibling outside the program's distribution still counts: its command shares the core.
TEST(TopologySelectionTest, BusySiblingsOutsideTheCandidatesAreAvoided) {
  MachineRig rig(TwoSockets);
  rig.configuration->schemas["sleep"] = {0, 1};
  rig.Run(8, "cat", 100);
  EXPECT_EQ(rig.Place(1, {"sleep"}).front(), 1u);
  EXPECT_EQ(rig.CoreFile(8), "cat:100:1\n");
}

// On one package and node, placements alternate between the two last-level caches; on a
// package split into two nodes, between the nodes.
TEST(TopologySelectionTest, PlacementsBalanceCachesAndNodes) {
  for (const auto& [what, machine] : std::vector<std::pair<const char*, FakeMachine>>{
           {"two L3s", FakeMachine::Of(1, 8, 1, 4)},
           {"two nodes", FakeMachine::Of(1, 8, 1, 0, 2)}}) {
    SCOPED_TRACE(what);
    MachineRig rig(machine, true);
    int low = 0, high = 0;
    for (const auto cpu : Chosen(rig.Place(6, {"a", "b", "c"}))) {
      (cpu < 4 ? low : high) += 1;
      EXPECT_LE(std::abs(low - high), 1) << "after CPU " << cpu;
    }
  }
}

// Reserved siblings: a physical core is one CPU to the rules. Exclusive use gives each command
// a whole core and lets the ninth wait until one is whole again; with sharing, a sibling's
// related command is the core's load.
TEST(TopologySelectionTest, ReservedSiblingsHandOutWholeCores) {
  MachineRig rig(TwoSockets);
  rig.configuration->reserveSmtSiblings = true;
  const auto first = Chosen(rig.Place(8, {"sleep"}));
  std::set<std::uint32_t> physical;
  for (const auto cpu : first) physical.insert(rig.machine.CoreOf(cpu));
  EXPECT_EQ(physical.size(), 8u);
  EXPECT_EQ(rig.Place(1, {"sleep"}).front(), std::nullopt) << "no core is whole";
  // Unrelated programs still take the free siblings.
  EXPECT_TRUE(rig.Place(1, {"cat"}).front().has_value());

  // The first command ends: its core is whole again, and the waiting launch takes it.
  rig.processes->EndProcess(5000);
  const auto next = rig.Place(1, {"sleep"}).front();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(rig.machine.CoreOf(*next), rig.machine.CoreOf(first.front()));

  MachineRig shared(TwoSockets, true);
  shared.configuration->reserveSmtSiblings = true;
  int pid = 100;
  for (std::uint32_t cpu = 0; cpu < 8; ++cpu) {
    if (cpu != 3) shared.Run(cpu, "sleep", pid++);
  }
  // Every core but core 3 has a sleep on its first thread; so CPU 3 and CPU 11 are the least
  // loaded, and not CPU 9, free itself but sibling to a sleep.
  const auto chosen = shared.Place(1, {"sleep"}).front();
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(shared.machine.CoreOf(*chosen), 3u);
}

// Isolated CPUs are left to work placed there by hand, unless the distribution names them.
TEST(TopologySelectionTest, IsolatedCpusOnlyWhenTheDistributionNamesThem) {
  FakeMachine isolatedLast = TwoSockets;
  isolatedLast.isolated = "15";
  MachineRig rig(isolatedLast);
  auto cores = Chosen(rig.Place(15, {"sleep"}));
  EXPECT_EQ(std::count(cores.begin(), cores.end(), 15u), 0);
  EXPECT_EQ(rig.Place(1, {"sleep"}).front(), std::nullopt) << "only the isolated CPU is free";

  MachineRig named(isolatedLast);
  named.configuration->schemas["sleep"] = {14, 15};
  cores = Chosen(named.Place(2, {"sleep"}));
  std::sort(cores.begin(), cores.end());
  EXPECT_EQ(cores, (std::vector<std::uint32_t>{14, 15}));

  // A caller whose own CPUs are all isolated chose them.
  MachineRig pinned(isolatedLast);
  pinned.resources->cores = {15};
  EXPECT_EQ(pinned.Place(1, {"sleep"}).front(), 15u);
}

}  // namespace
