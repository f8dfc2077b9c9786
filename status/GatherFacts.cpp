#include "status/GatherFacts.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <set>
#include <sstream>
#include <system_error>

#include "cgroups/CpuList.h"
#include "cores/CommandCgroup.h"
#include "cores/OrphanedJobs.h"
#include "cores/Topology.h"
#include "registry/RegistryFile.h"
#include "status/RegistryReader.h"
#include "status/TreeReader.h"

namespace Status {

namespace {

using Registry::ManagedCgroup;
// The kernel's host name, of the UTS namespace the report runs in.
constexpr const char* HostNamePath = "/proc/sys/kernel/hostname";

// An empty file gives an empty string and an unreadable one gives nothing, so callers can tell an
// empty CPU list from an unknown one. The reason for a failure goes to problems; callers that do
// not report it pass a throwaway vector.
std::optional<std::string> FirstLineOf(const Interfaces::IFileSystem& fileSystem,
                                       const std::filesystem::path& path,
                                       std::vector<std::string>& problems) {
  try {
    const auto lines = fileSystem.ReadLines(path);
    return lines.empty() ? std::string() : lines.front();
  } catch (const std::exception& error) {
    problems.push_back(std::string("cannot read ") + path.string() + ": " + error.what());
    return std::nullopt;
  }
}

// A check that throws counts as absent, so the answer false does not prove that the path is
// missing.
bool Exists(const Interfaces::IFileSystem& fileSystem, const std::filesystem::path& path) {
  try {
    return fileSystem.FileExists(path);
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> MissingQuotaControllers(const StatusServices& services,
                                                 const CgroupFacts& cgroup) {
  const auto& fileSystem = services.fileSystem;
  std::vector<std::string> missing;
  if (cgroup.version == 2) {
    // Children get their own cpuset and cpu.max only when the parent hands both controllers
    // down to them.
    const auto controlFile = std::filesystem::path(cgroup.cpusetPath) / "cgroup.subtree_control";
    std::vector<std::string> ignored;
    std::istringstream words(FirstLineOf(fileSystem, controlFile, ignored).value_or(""));
    std::set<std::string> enabled;
    for (std::string word; words >> word;) enabled.insert(word);
    for (const char* controller : {"cpuset", "cpu"}) {
      if (enabled.count(controller) == 0) missing.emplace_back(controller);
    }
    return missing;
  }
  const auto& resources = services.cgroupPaths;
  if (!Exists(fileSystem, resources.GetCpusetCpusPath(ManagedCgroup)))
    missing.emplace_back("cpuset");
  if (!Exists(fileSystem, resources.GetCpuCfsQuotaPath(ManagedCgroup)) ||
      !Exists(fileSystem, resources.GetCpuCfsPeriodPath(ManagedCgroup))) {
    missing.emplace_back("cpu");
  }
  return missing;
}

// The number at the start of text, when there is one.
std::optional<std::uint64_t> LeadingNumber(const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  return value;
}

// The holder's CPU bandwidth in percent of one CPU, from its cgroup's files.
std::optional<std::uint64_t> HolderQuota(const StatusServices& services, int version,
                                         const std::string& cgroupName) {
  const auto& fileSystem = services.fileSystem;
  const auto& resources = services.cgroupPaths;
  std::vector<std::string> ignored;
  std::optional<std::uint64_t> quota;
  std::optional<std::uint64_t> period;
  if (version == 2) {
    // "<quota> <period>", or "max <period>" for no limit.
    const auto line = FirstLineOf(fileSystem, resources.GetCpuMaxPath(cgroupName), ignored);
    if (!line) return std::nullopt;
    const auto blank = line->find(' ');
    quota = LeadingNumber(line->substr(0, blank));
    if (blank != std::string::npos) period = LeadingNumber(line->substr(blank + 1));
  } else {
    const auto quotaLine =
        FirstLineOf(fileSystem, resources.GetCpuCfsQuotaPath(cgroupName), ignored);
    const auto periodLine =
        FirstLineOf(fileSystem, resources.GetCpuCfsPeriodPath(cgroupName), ignored);
    if (quotaLine) quota = LeadingNumber(*quotaLine);
    if (periodLine) period = LeadingNumber(*periodLine);
  }
  if (!quota || !period || *period == 0) return std::nullopt;
  return *quota * 100 / *period;
}

// The figures of a command's cgroup, by the launcher's own reading of them; nothing when the
// cgroup went while it was read, as it does when its command ends.
std::optional<Interfaces::JobUsage> UsageOf(const StatusServices& services,
                                            const std::string& cgroup) {
  try {
    return services.jobCgroups.ReadJobUsage(cgroup);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const PlacementTree& PlacementOf(const CommandTreeFacts& tree, std::uint32_t placement) {
  static const PlacementTree none;
  const auto here = tree.find(placement);
  return here == tree.end() ? none : here->second;
}

// The commands of one placement: the registry's live lines, each with its cgroup where the tree
// has one, then what the tree shows running without a line.
std::vector<CommandFacts> CommandsOf(const StatusServices& services, const RegistryFacts& registry,
                                     const PlacementTree& tree) {
  std::vector<CommandFacts> commands;
  std::set<std::pair<std::int32_t, std::uint64_t>> lined;
  for (const auto& process : registry.live) {
    CommandFacts command{process, "", false, true};
    const auto found = tree.find({process.pid, process.startTime});
    // A live line with a cgroup has a populated one: an empty cgroup makes its line stale.
    if (found != tree.end()) {
      command.cgroup = found->second.cgroup;
      command.inTree = true;
      command.orphaned =
          Cores::IsOrphanedJob(services.fileSystem, services.cgroupPaths, services.processIdentity,
                               found->second.name, found->second.cgroup);
      command.usage = UsageOf(services, found->second.cgroup);
    }
    lined.insert({process.pid, process.startTime});
    commands.push_back(std::move(command));
  }
  const bool read = registry.state == RegistryState::Read;
  const bool missing = registry.state == RegistryState::Missing;
  for (const auto& [identity, found] : tree) {
    if (!found.populated || lined.count(identity) != 0) continue;
    const auto& name = found.name;
    auto process =
        DescribeProcess(services.processDetails, name.pid,
                        Cores::CommandCgroup::DecodeProgram(name.program), name.startTime);
    // The pid is its launcher's, maybe of another pid namespace; a command line of whatever
    // holds that pid here would be a wrong one.
    try {
      if (!services.processIdentity.IsProcessStartedAt(name.pid, name.startTime)) {
        process.commandLine.clear();
      }
    } catch (const std::exception&) {
      process.commandLine.clear();
    }
    commands.push_back({std::move(process), found.cgroup, true,
                        read || missing ? std::optional<bool>(false) : std::nullopt,
                        Cores::IsOrphanedJob(services.fileSystem, services.cgroupPaths,
                                             services.processIdentity, name, found.cgroup),
                        UsageOf(services, found.cgroup)});
  }
  return commands;
}

// The cgroup of an earlier launcher's quota holder, "vantrelset/<pid>-<start time>", when it
// exists; the tree does not name those.
std::string EarlierHolderCgroup(const StatusServices& services, const ProcessFacts& process) {
  const auto earlier = std::string(ManagedCgroup) + "/" + std::to_string(process.pid) + "-" +
                       std::to_string(process.startTime);
  return Exists(services.fileSystem, services.cgroupPaths.GetManagedCpuCgroupPath(earlier))
             ? earlier
             : std::string();
}

QuotaFacts DescribeQuota(const StatusServices& services, const CgroupFacts& cgroup,
                         const CommandTreeFacts& tree) {
  const auto& holders = PlacementOf(tree, Cores::CommandCgroup::QuotaPlacement);
  QuotaFacts quota;
  quota.registry =
      ReadRegistry(services.fileSystem, services.processIdentity, services.processDetails,
                   Registry::AllocationRegistryPath, AnswerFrom(holders));
  for (auto& command : CommandsOf(services, quota.registry, holders)) {
    QuotaHolderFacts holder;
    if (!command.inTree) command.cgroup = EarlierHolderCgroup(services, command.process);
    if (!command.cgroup.empty()) {
      holder.quotaPercentage = HolderQuota(services, cgroup.version, command.cgroup);
    }
    holder.command = std::move(command);
    quota.usedPercentage += holder.quotaPercentage.value_or(0);
    quota.holders.push_back(std::move(holder));
  }
  try {
    quota.totalPercentage =
        std::uint64_t{services.cgroupPaths.GetCgroupCpuCount(ManagedCgroup)} * 100;
  } catch (const std::exception&) {
    // The cgroup facts already say why its CPU list could not be read.
  }
  return quota;
}

// The cores a launcher may pin to: those it may run on, the managed cgroup's, the configured,
// and those the tree shows commands on.
std::vector<std::uint32_t> CoresToShow(const StatusServices& services, const CgroupFacts& cgroup,
                                       const SettingsFacts& settings,
                                       const CommandTreeFacts& tree) {
  std::set<std::uint32_t> cores;
  // A command's core even where vantrelset has lost it since.
  for (const auto& [placement, commands] : tree) {
    if (placement != Cores::CommandCgroup::QuotaPlacement) cores.insert(placement);
  }
  for (const auto core : services.cpuAffinity.GetAvailableCores()) cores.insert(core);
  if (cgroup.cpus) {
    try {
      for (const auto core : Cgroups::ParseCpuList(*cgroup.cpus)) cores.insert(core);
    } catch (const std::exception&) {
      // A list the kernel would refuse adds no cores; the cgroup's facts show the text itself.
    }
  }
  for (const auto& [name, configured] : settings.coreDistribution) {
    cores.insert(configured.begin(), configured.end());
  }
  return {cores.begin(), cores.end()};
}

// The make-up of the machine around the cores shown, and the live entries per package and node.
TopologyFacts DescribeTopology(const Interfaces::IFileSystem& fileSystem,
                               const std::vector<CoreFacts>& cores) {
  std::vector<std::uint32_t> cpus;
  for (const auto& core : cores) cpus.push_back(core.core);
  const auto topology = Cores::ReadTopology(fileSystem, cpus);
  const auto placed = [&](const std::vector<std::uint32_t>& domain) {
    std::uint64_t count = 0;
    for (const auto& core : cores) {
      if (std::binary_search(domain.begin(), domain.end(), core.core)) {
        count += core.commands.size();
      }
    }
    return count;
  };
  TopologyFacts facts;
  for (const auto& siblings : topology.cores.domains) {
    facts.smtSiblings.push_back(Cgroups::FormatCpuList(siblings));
  }
  for (const auto& package : topology.packages.domains) {
    facts.packages.push_back({Cgroups::FormatCpuList(package), placed(package)});
  }
  for (std::size_t index = 0; index < topology.nodes.domains.size(); ++index) {
    const auto& node = topology.nodes.domains[index];
    facts.nodes[topology.nodeNumbers[index]] = {Cgroups::FormatCpuList(node), placed(node)};
  }
  for (const auto& cache : topology.caches.domains) {
    facts.lastLevelCaches.push_back(Cgroups::FormatCpuList(cache));
  }
  facts.isolated = Cgroups::FormatCpuList(topology.isolated);
  return facts;
}

}  // namespace

CgroupFacts DescribeCgroup(const StatusServices& services) {
  const auto& fileSystem = services.fileSystem;
  const auto& resources = services.cgroupPaths;
  CgroupFacts cgroup;
  cgroup.name = ManagedCgroup;
  cgroup.version = resources.IsCgroupV2() ? 2 : 1;
  cgroup.cpusetPath = resources.GetManagedCpusetCgroupPath(ManagedCgroup).string();
  cgroup.cpuPath = resources.GetManagedCpuCgroupPath(ManagedCgroup).string();
  // Without the v2 marker the paths are those of v1, whose hierarchies must be there too: a
  // container or a host without cgroups mounted is not a v1 host.
  if (cgroup.version == 1 &&
      !Exists(fileSystem, std::filesystem::path(cgroup.cpusetPath).parent_path()) &&
      !Exists(fileSystem, std::filesystem::path(cgroup.cpuPath).parent_path())) {
    cgroup.version = NoCgroupFileSystem;
    cgroup.problems.push_back(
        "no cgroup file system: neither cgroup v2 nor a cpuset or cpu hierarchy of cgroup v1 "
        "is mounted below " +
        std::filesystem::path(cgroup.cpusetPath).parent_path().parent_path().string());
    cgroup.missingQuotaControllers = {"cpuset", "cpu"};
    return cgroup;
  }
  cgroup.exists = Exists(fileSystem, cgroup.cpusetPath);
  if (!cgroup.exists) {
    cgroup.problems.push_back(
        cgroup.cpusetPath +
        " does not exist: run vantrel-setup (scripts/setup-vantrelset.sh in a checkout) as root");
    cgroup.missingQuotaControllers = {"cpuset", "cpu"};
    return cgroup;
  }
  cgroup.cpus =
      FirstLineOf(fileSystem, resources.GetCpusetCpusPath(ManagedCgroup), cgroup.problems);
  cgroup.mems =
      FirstLineOf(fileSystem, resources.GetCpusetMemsPath(ManagedCgroup), cgroup.problems);
  cgroup.missingQuotaControllers = MissingQuotaControllers(services, cgroup);
  return cgroup;
}

StatusFacts GatherFacts(const StatusServices& services, const SettingsFacts& settings) {
  StatusFacts facts;
  facts.generatedAt = std::chrono::system_clock::now();
  std::vector<std::string> ignored;
  facts.host = FirstLineOf(services.fileSystem, HostNamePath, ignored);
  facts.runsAsRoot = services.processDetails.RunsAsRoot();
  facts.cgroup = DescribeCgroup(services);
  facts.settings = settings;
  const auto tree = facts.cgroup.exists ? ReadCommandTree(services.fileSystem, services.cgroupPaths)
                                        : CommandTreeFacts{};
  for (const auto core : CoresToShow(services, facts.cgroup, settings, tree)) {
    const auto& commands = PlacementOf(tree, core);
    CoreFacts coreFacts{
        core,
        ReadRegistry(services.fileSystem, services.processIdentity, services.processDetails,
                     Registry::CoreFilePath(core), AnswerFrom(commands)),
        {}};
    coreFacts.commands = CommandsOf(services, coreFacts.registry, commands);
    facts.cores.push_back(std::move(coreFacts));
  }
  facts.topology = DescribeTopology(services.fileSystem, facts.cores);
  facts.quota = DescribeQuota(services, facts.cgroup, tree);
  return facts;
}

}  // namespace Status
