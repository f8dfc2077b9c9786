#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "cores/ManagedProcessRegistry.h"
#include "cores/Topology.h"

namespace Cores {

// The loads by which core selection tells apart candidates that its placement rules leave
// equal, in the order they count, each the lower the better: whether an SMT sibling of the CPU
// runs a placed command, then the placed commands of its package, of its NUMA node and of its
// last-level cache (so placements spread over the machine's domains), then those of the CPU.
using TieBreak = std::array<std::uint64_t, 5>;

// The tie-breaks of the CPUs of one scan: loads count the live entries of every name on the
// scanned CPUs, since any placed command competes for the core, the cache and the memory.
class TieBreaks {
 public:
  TieBreaks(const Topology& topology, const Registry::CoreScan& scan);

  TieBreak Of(std::uint32_t cpu) const;

 private:
  std::uint64_t EntriesOn(std::uint32_t cpu) const;
  static std::vector<std::uint64_t> DomainLoads(const TopologyLevel& level,
                                                const Registry::CoreScan& scan);
  static std::uint64_t LoadOf(const TopologyLevel& level, const std::vector<std::uint64_t>& loads,
                              std::uint32_t cpu);

  const Topology& topology;
  const Registry::CoreScan& scan;
  std::vector<std::uint64_t> packageLoads;
  std::vector<std::uint64_t> nodeLoads;
  std::vector<std::uint64_t> cacheLoads;
};

}  // namespace Cores
