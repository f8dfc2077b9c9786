#include "cores/Topology.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string>

#include "cgroups/CpuList.h"

namespace Cores {

namespace {

const std::string CpuRoot = "/sys/devices/system/cpu/";
const std::string NodeRoot = "/sys/devices/system/node/";

// A kernel CPU list ("0-3,8", a line feed at the end) as its CPUs, ascending and each once;
// nothing for text that is no such list.
std::optional<std::vector<std::uint32_t>> CpuListOf(const std::string& text) {
  try {
    return Cgroups::ParseCpuList(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The file's text, or nothing when it is missing or cannot be read.
std::optional<std::string> ReadIfPresent(const Interfaces::IFileSystem& fileSystem,
                                         const std::string& path) {
  try {
    return fileSystem.ReadKernelFileIfPresent(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The CPU list of the first of paths that is present and a list.
std::optional<std::vector<std::uint32_t>> ReadCpuList(const Interfaces::IFileSystem& fileSystem,
                                                      const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (const auto text = ReadIfPresent(fileSystem, path)) return CpuListOf(*text);
  }
  return std::nullopt;
}

// Reads one per-CPU level for cpus: each read names the domain of the CPU it was read for and
// of every CPU in it, so those are not read again. A machine without the level has no domains.
void ReadPerCpuLevel(const Interfaces::IFileSystem& fileSystem,
                     const std::vector<std::uint32_t>& cpus,
                     const std::vector<std::string>& relativePaths, TopologyLevel& level) {
  for (const auto cpu : cpus) {
    if (level.DomainOf(cpu)) continue;
    std::vector<std::string> paths;
    const std::string directory = CpuRoot + "cpu" + std::to_string(cpu) + "/";
    for (const auto& relative : relativePaths) paths.push_back(directory + relative);
    auto domain = ReadCpuList(fileSystem, paths);
    // A CPU without its list has no domain of this level; one of its domain's other CPUs may
    // still name it.
    if (!domain) continue;
    if (!std::binary_search(domain->begin(), domain->end(), cpu)) {
      domain->insert(std::upper_bound(domain->begin(), domain->end(), cpu), cpu);
    }
    level.AddDomain(std::move(*domain));
  }
}

}  // namespace

std::optional<std::size_t> TopologyLevel::DomainOf(std::uint32_t cpu) const {
  const auto found = domainOf.find(cpu);
  if (found == domainOf.end()) return std::nullopt;
  return found->second;
}

void TopologyLevel::AddDomain(std::vector<std::uint32_t> cpus) {
  const std::size_t index = domains.size();
  for (const auto cpu : cpus) domainOf.try_emplace(cpu, index);
  domains.push_back(std::move(cpus));
}

std::vector<std::uint32_t> Topology::SiblingsOf(std::uint32_t cpu) const {
  std::vector<std::uint32_t> siblings;
  const auto core = cores.DomainOf(cpu);
  if (!core) return siblings;
  for (const auto sibling : cores.domains[*core]) {
    if (sibling != cpu) siblings.push_back(sibling);
  }
  return siblings;
}

bool Topology::Distinguishes(const std::vector<std::uint32_t>& cpus) const {
  for (const auto cpu : cpus) {
    if (!SiblingsOf(cpu).empty()) return true;
  }
  for (const TopologyLevel* level : {&packages, &nodes, &caches}) {
    std::set<std::optional<std::size_t>> seen;
    for (const auto cpu : cpus) seen.insert(level->DomainOf(cpu));
    if (seen.size() > 1) return true;
  }
  return false;
}

Topology ReadTopology(const Interfaces::IFileSystem& fileSystem,
                      const std::vector<std::uint32_t>& cpus) {
  Topology topology;
  std::vector<std::uint32_t> ascending = cpus;
  std::sort(ascending.begin(), ascending.end());
  ascending.erase(std::unique(ascending.begin(), ascending.end()), ascending.end());

  // A kernel that says SMT is not active has no siblings to read, which on most hosts without
  // SMT saves a read per CPU.
  const auto smt = ReadIfPresent(fileSystem, CpuRoot + "smt/active");
  if (!smt || smt->substr(0, 1) != "0") {
    ReadPerCpuLevel(fileSystem, ascending,
                    {"topology/core_cpus_list", "topology/thread_siblings_list"}, topology.cores);
    // A core of one CPU has no siblings; the level then holds only the cores that have some.
    TopologyLevel shared;
    for (auto& core : topology.cores.domains) {
      if (core.size() > 1) shared.AddDomain(std::move(core));
    }
    topology.cores = std::move(shared);
  }
  ReadPerCpuLevel(fileSystem, ascending,
                  {"topology/package_cpus_list", "topology/core_siblings_list"}, topology.packages);
  ReadPerCpuLevel(fileSystem, ascending, {"cache/index3/shared_cpu_list"}, topology.caches);

  if (const auto online = ReadCpuList(fileSystem, {NodeRoot + "online"})) {
    for (const auto node : *online) {
      auto nodeCpus =
          ReadCpuList(fileSystem, {NodeRoot + "node" + std::to_string(node) + "/cpulist"});
      // A node of memory alone has no CPUs to place on.
      if (!nodeCpus || nodeCpus->empty()) continue;
      topology.nodes.AddDomain(std::move(*nodeCpus));
      topology.nodeNumbers.push_back(node);
    }
  }

  if (const auto isolated = ReadCpuList(fileSystem, {CpuRoot + "isolated"})) {
    topology.isolated = *isolated;
  }
  return topology;
}

}  // namespace Cores
