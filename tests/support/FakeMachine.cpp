/*
 * Turns a machine's counts of packages, cores and threads into the sysfs text files that describe
 * it. Install asks CoreOf, PackageOf and NodeOf where each CPU belongs, gathers the CPUs that
 * share a core, package, cache or node, and writes each group as text made by CpuListText.
 */
#include "tests/support/FakeMachine.h"

#include <algorithm>

namespace Testing {

std::vector<std::uint32_t> FakeMachine::AllCpus() const {
  std::vector<std::uint32_t> cpus;
  for (std::uint32_t cpu = 0; cpu < Cpus(); ++cpu) cpus.push_back(cpu);
  return cpus;
}

// Sorts its own copy, then joins each run of consecutive numbers: {8,1,0} gives "0-1,8". The CPUs
// must be distinct, since a repeated number breaks a run.
std::string CpuListText(std::vector<std::uint32_t> cpus) {
  std::sort(cpus.begin(), cpus.end());
  std::string text;
  for (std::size_t index = 0; index < cpus.size();) {
    std::size_t end = index;
    while (end + 1 < cpus.size() && cpus[end + 1] == cpus[end] + 1) ++end;
    if (!text.empty()) text += ',';
    text += std::to_string(cpus[index]);
    if (end > index) text += '-' + std::to_string(cpus[end]);
    index = end + 1;
  }
  return text;
}

void FakeMachine::Install(FakeFileSystem& fileSystem) const {
  const std::string root = "/sys/devices/system/cpu/";
  if (smtActiveFile) fileSystem.AddFile(root + "smt/active", threadsPerCore > 1 ? "1\n" : "0\n");
  for (const auto cpu : AllCpus()) {
    std::vector<std::uint32_t> siblings, package, cache;
    for (const auto other : AllCpus()) {
      if (CoreOf(other) == CoreOf(cpu)) siblings.push_back(other);
      if (PackageOf(other) == PackageOf(cpu)) package.push_back(other);
      // The zero check guards the division and leaves cache empty, so no index3 file is written.
      // With 2 cores per cache, cores 2 and 3 both give 1 and share one.
      if (coresPerCache != 0 && CoreOf(other) / coresPerCache == CoreOf(cpu) / coresPerCache) {
        cache.push_back(other);
      }
    }
    const std::string directory = root + "cpu" + std::to_string(cpu) + "/";
    fileSystem.AddFile(
        directory + (olderKernel ? "topology/thread_siblings_list" : "topology/core_cpus_list"),
        CpuListText(siblings) + "\n");
    fileSystem.AddFile(
        directory + (olderKernel ? "topology/core_siblings_list" : "topology/package_cpus_list"),
        CpuListText(package) + "\n");
    if (!cache.empty()) {
      fileSystem.AddFile(directory + "cache/index3/shared_cpu_list", CpuListText(cache) + "\n");
    }
  }
  // coresPerPackage must be a multiple of nodesPerPackage: with 5 cores and 2 nodes, NodeOf would
  // put core 4 in node 2, past the first package's nodes 0 and 1.
  if (nodesPerPackage != 0) {
    const std::string nodes = "/sys/devices/system/node/";
    const std::uint32_t count = packages * nodesPerPackage;
    fileSystem.AddFile(nodes + "online",
                       (count > 1 ? "0-" + std::to_string(count - 1) : std::string("0")) + "\n");
    for (std::uint32_t node = 0; node < count; ++node) {
      std::vector<std::uint32_t> cpus;
      for (const auto cpu : AllCpus()) {
        if (NodeOf(cpu) == node) cpus.push_back(cpu);
      }
      fileSystem.AddFile(nodes + "node" + std::to_string(node) + "/cpulist",
                         CpuListText(cpus) + "\n");
    }
  }
  fileSystem.AddFile(root + "isolated", isolated + "\n");
}

}  // namespace Testing
