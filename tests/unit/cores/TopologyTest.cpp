#include <gtest/gtest.h>

#include "cores/Topology.h"
#include "tests/support/FakeFileSystem.h"
#include "tests/support/FakeMachine.h"

namespace {

using Testing::CpuListText;
using Testing::FakeFileSystem;
using Testing::FakeMachine;

// Each level as text: its domains' CPU lists, separated by blanks.
std::string Domains(const Cores::TopologyLevel& level) {
  std::string text;
  for (const auto& domain : level.domains) text += (text.empty() ? "" : " ") + CpuListText(domain);
  return text;
}

FakeMachine OlderKernel() {
  auto machine = FakeMachine::Of(2, 2, 2);
  machine.smtActiveFile = false;
  machine.olderKernel = true;
  return machine;
}

TEST(TopologyTest, ReadsEveryLevelOfTheMachine) {
  struct Case {
    const char* what;
    FakeMachine machine;
    std::string cores, packages, nodes, caches, isolated;
  };
  const std::vector<Case> cases = {
      {"two packages of four cores with two threads, a node each, an L3 per four cores",
       FakeMachine::Of(2, 4, 2, 4, 1, "15"), "0,8 1,9 2,10 3,11 4,12 5,13 6,14 7,15",
       "0-3,8-11 4-7,12-15", "0-3,8-11 4-7,12-15", "0-3,8-11 4-7,12-15", "15"},
      {"one package, two nodes and two caches of four cores, no SMT",
       FakeMachine::Of(1, 8, 1, 4, 2, ""), "", "0-7", "0-3 4-7", "0-3 4-7", ""},
      {"an older kernel: thread_siblings_list and core_siblings_list, no smt/active", OlderKernel(),
       "0,4 1,5 2,6 3,7", "0-1,4-5 2-3,6-7", "", "", ""},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    FakeFileSystem fileSystem;
    testCase.machine.Install(fileSystem);

    const auto topology = Cores::ReadTopology(fileSystem, testCase.machine.AllCpus());

    EXPECT_EQ(Domains(topology.cores), testCase.cores);
    EXPECT_EQ(Domains(topology.packages), testCase.packages);
    EXPECT_EQ(Domains(topology.nodes), testCase.nodes);
    EXPECT_EQ(Domains(topology.caches), testCase.caches);
    EXPECT_EQ(CpuListText(topology.isolated), testCase.isolated);
    EXPECT_TRUE(topology.Distinguishes(testCase.machine.AllCpus()));
  }
}

// A machine without the files (a container, a kernel without sysfs) is a machine without the
// levels: nothing tells its CPUs apart, and nothing fails.
TEST(TopologyTest, MissingOrUnreadableFilesLeaveTheirLevelOut) {
  FakeFileSystem bare;
  const auto none = Cores::ReadTopology(bare, {0, 1, 2, 3});
  EXPECT_TRUE(none.cores.domains.empty() && none.packages.domains.empty() &&
              none.nodes.domains.empty() && none.caches.domains.empty() && none.isolated.empty());
  EXPECT_FALSE(none.Distinguishes({0, 1, 2, 3}));
  EXPECT_TRUE(none.SiblingsOf(0).empty());

  FakeFileSystem odd;
  FakeMachine::Of(2, 2, 2, 2, 1, "3").Install(odd);
  odd.AddFile("/sys/devices/system/cpu/cpu0/topology/core_cpus_list", "zero\n");
  odd.AddFile("/sys/devices/system/node/online", "0-1 nodes\n");
  odd.FailOn("read", "/sys/devices/system/cpu/isolated",
             std::make_exception_ptr(std::runtime_error("refused")));
  const auto partial = Cores::ReadTopology(odd, {0, 1, 2, 3, 4, 5, 6, 7});
  // CPU 0's own list is no list, and CPU 4's names it.
  EXPECT_EQ(Domains(partial.cores), "1,5 2,6 3,7 0,4");
  EXPECT_EQ(Domains(partial.packages), "0-1,4-5 2-3,6-7");
  EXPECT_EQ(Domains(partial.nodes), "");
  EXPECT_TRUE(partial.isolated.empty());
}

// A kernel that says SMT is not active has no siblings, whatever the per-CPU lists would say.
TEST(TopologyTest, InactiveSmtReadsNoSiblings) {
  FakeFileSystem fileSystem;
  FakeMachine::Of(1, 2, 2).Install(fileSystem);
  fileSystem.AddFile("/sys/devices/system/cpu/smt/active", "0\n");
  const auto topology = Cores::ReadTopology(fileSystem, {0, 1, 2, 3});
  EXPECT_TRUE(topology.cores.domains.empty());
  EXPECT_FALSE(topology.Distinguishes({0, 1, 2, 3}));
}

// Only the CPUs asked about, and the domains they are in, are read: a siblings' list names a
// CPU outside the candidates too.
TEST(TopologyTest, SiblingsOutsideTheAskedCpusAreKnown) {
  FakeFileSystem fileSystem;
  FakeMachine::Of(1, 4, 2).Install(fileSystem);
  const auto topology = Cores::ReadTopology(fileSystem, {1, 2});
  EXPECT_EQ(Domains(topology.cores), "1,5 2,6");
  EXPECT_EQ(topology.SiblingsOf(5), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(topology.SiblingsOf(0).empty());
}

}  // namespace
