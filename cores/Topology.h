#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "interfaces/IFileSystem.h"

namespace Cores {

// One level of the machine's make-up (physical cores, packages, NUMA nodes, last-level caches):
// the CPU sets of its domains, each ascending, and the domain of each CPU the level knows. A CPU
// it does not know belongs to no domain of it, as on a machine without that level.
struct TopologyLevel {
  std::vector<std::vector<std::uint32_t>> domains;
  std::unordered_map<std::uint32_t, std::size_t> domainOf;

  std::optional<std::size_t> DomainOf(std::uint32_t cpu) const;
  // Adds cpus as one domain; CPUs that already have a domain keep theirs.
  void AddDomain(std::vector<std::uint32_t> cpus);
};

// What core selection knows of the machine beyond its CPU numbers, read from sysfs once per
// placement.
struct Topology {
  // The SMT siblings of each physical core; empty on a machine without SMT.
  TopologyLevel cores;
  TopologyLevel packages;
  TopologyLevel nodes;
  // The kernel's number of each node, by domain.
  std::vector<std::uint32_t> nodeNumbers;
  TopologyLevel caches;
  // The CPUs the kernel keeps for work placed there by hand (isolcpus=), ascending.
  std::vector<std::uint32_t> isolated;

  // The CPUs that share cpu's physical core, cpu itself left out.
  std::vector<std::uint32_t> SiblingsOf(std::uint32_t cpu) const;
  // Whether any level splits cpus into more than one domain or any of them has a sibling: if
  // not, the make-up cannot tell these CPUs apart.
  bool Distinguishes(const std::vector<std::uint32_t>& cpus) const;
};

// Reads the make-up of the machine around cpus through the file-system service: each CPU's
// siblings (topology/core_cpus_list, thread_siblings_list on older kernels; nothing to read when
// smt/active says 0), its package (topology/package_cpus_list, core_siblings_list on older
// kernels), its last-level cache (cache/index3/shared_cpu_list) and the NUMA nodes
// (node/online, node<N>/cpulist), and the isolated CPUs. Each file read names a whole domain,
// so a machine costs one read per physical core, package, cache and node, not one per CPU and
// level. A file that is missing, unreadable or not a CPU list leaves its level out: it is a
// placement preference, and no launch fails for it.
Topology ReadTopology(const Interfaces::IFileSystem& fileSystem,
                      const std::vector<std::uint32_t>& cpus);

}  // namespace Cores
