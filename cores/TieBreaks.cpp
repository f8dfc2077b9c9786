#include "cores/TieBreaks.h"

namespace Cores {

TieBreaks::TieBreaks(const Topology& machine, const Registry::CoreScan& coreScan)
    : topology(machine),
      scan(coreScan),
      packageLoads(DomainLoads(machine.packages, coreScan)),
      nodeLoads(DomainLoads(machine.nodes, coreScan)),
      cacheLoads(DomainLoads(machine.caches, coreScan)) {}

TieBreak TieBreaks::Of(std::uint32_t cpu) const {
  std::uint64_t siblingBusy = 0;
  for (const auto sibling : topology.SiblingsOf(cpu)) {
    if (EntriesOn(sibling) != 0) siblingBusy = 1;
  }
  return {siblingBusy, LoadOf(topology.packages, packageLoads, cpu),
          LoadOf(topology.nodes, nodeLoads, cpu), LoadOf(topology.caches, cacheLoads, cpu),
          EntriesOn(cpu)};
}

std::uint64_t TieBreaks::EntriesOn(std::uint32_t cpu) const {
  const auto entries = scan.find(cpu);
  return entries == scan.end() ? 0 : entries->second.size();
}

std::vector<std::uint64_t> TieBreaks::DomainLoads(const TopologyLevel& level,
                                                  const Registry::CoreScan& scan) {
  std::vector<std::uint64_t> loads(level.domains.size(), 0);
  for (const auto& [cpu, entries] : scan) {
    if (const auto domain = level.DomainOf(cpu)) loads[*domain] += entries.size();
  }
  return loads;
}

// A CPU outside the level's domains (a machine without the level) is as loaded as any other.
std::uint64_t TieBreaks::LoadOf(const TopologyLevel& level, const std::vector<std::uint64_t>& loads,
                                std::uint32_t cpu) {
  const auto domain = level.DomainOf(cpu);
  return domain ? loads[*domain] : 0;
}

}  // namespace Cores
