#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/FakeFileSystem.h"

namespace Testing {

// The sysfs files of a machine's make-up, as Linux numbers its CPUs: the first thread of every
// core of every package, then the second threads, so that CPU c and c + cores are siblings.
struct FakeMachine {
  std::uint32_t packages = 1;
  std::uint32_t coresPerPackage = 4;
  std::uint32_t threadsPerCore = 1;
  // Cores that share one last-level cache; 0 for a machine without index3.
  std::uint32_t coresPerCache = 0;
  // NUMA nodes per package, each of an equal share of its cores; 0 for no node files at all.
  std::uint32_t nodesPerPackage = 0;
  // The kernel's isolated list ("" for none).
  std::string isolated;
  // Whether the kernel has smt/active (recent kernels), and the older names of the lists only.
  bool smtActiveFile = true;
  bool olderKernel = false;

  static FakeMachine Of(std::uint32_t packages, std::uint32_t coresPerPackage,
                        std::uint32_t threadsPerCore, std::uint32_t coresPerCache = 0,
                        std::uint32_t nodesPerPackage = 0, std::string isolated = "") {
    FakeMachine machine;
    machine.packages = packages;
    machine.coresPerPackage = coresPerPackage;
    machine.threadsPerCore = threadsPerCore;
    machine.coresPerCache = coresPerCache;
    machine.nodesPerPackage = nodesPerPackage;
    machine.isolated = std::move(isolated);
    return machine;
  }

  std::uint32_t Cores() const { return packages * coresPerPackage; }
  std::uint32_t Cpus() const { return Cores() * threadsPerCore; }
  std::uint32_t CpuOf(std::uint32_t package, std::uint32_t core, std::uint32_t thread) const {
    return thread * Cores() + package * coresPerPackage + core;
  }
  std::uint32_t PackageOf(std::uint32_t cpu) const { return (cpu % Cores()) / coresPerPackage; }
  // The physical core of cpu, numbered across the machine.
  std::uint32_t CoreOf(std::uint32_t cpu) const { return cpu % Cores(); }
  std::uint32_t NodeOf(std::uint32_t cpu) const {
    return PackageOf(cpu) * nodesPerPackage +
           (CoreOf(cpu) % coresPerPackage) / (coresPerPackage / nodesPerPackage);
  }
  std::vector<std::uint32_t> AllCpus() const;

  // Writes the machine's files into fileSystem.
  void Install(FakeFileSystem& fileSystem) const;
};

// "0-3,8-11" for {0,1,2,3,8,9,10,11}.
std::string CpuListText(std::vector<std::uint32_t> cpus);

}  // namespace Testing
