#include "cores/CoreManager.h"

#include <sched.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "cores/CommandCgroup.h"
#include "cores/CommandTree.h"
#include "cores/CpuBusyness.h"
#include "cores/LivenessCache.h"
#include "cores/ManagedProcessRegistry.h"
#include "cores/TieBreaks.h"
#include "cores/Topology.h"
#include "exceptions/RequireService.h"
#include "exceptions/XInvalidArgument.h"
#include "exceptions/XRuntimeError.h"
#include "registry/FileLock.h"
#include "registry/RegistryFile.h"

namespace Cores {

namespace {

static_assert(sizeof(cpu_set_t) * 8 == 1024, "affinity sets are built for 1024 CPUs");

// The candidate locks of one selection. Locks are taken one by one, so a failed lock still
// leaves this object alive to release the earlier ones, in the order they were taken.
class CandidateLocks final {
 public:
  CandidateLocks() = default;
  CandidateLocks(const CandidateLocks&) = delete;
  CandidateLocks& operator=(const CandidateLocks&) = delete;
  ~CandidateLocks() noexcept { ReleaseAll(); }

  void ReleaseAll() noexcept {
    for (auto& lock : locks) lock.Release();
    locks.clear();
    held.clear();
  }

  // Takes the lock of core. False when the deadline passed before it once the selection was
  // under way (a lock already taken, now or in an earlier pass): the selection then ran out of
  // time, where the file system's refusal of a past deadline would blame the caller's deadline.
  bool Take(const Interfaces::IFileSystem& fileSystem, const Interfaces::ILogger& logger,
            std::uint32_t core, Interfaces::Deadline deadline,
            const std::function<void()>& whileWaiting, bool& underWay) {
    if (underWay && std::chrono::steady_clock::now() >= deadline) return false;
    try {
      locks.emplace_back(fileSystem, logger, Registry::CoreFilePath(core), deadline, whileWaiting);
    } catch (const Exceptions::XInvalidArgument&) {
      // The deadline may pass between the look above and the file system's own.
      if (underWay && std::chrono::steady_clock::now() >= deadline) return false;
      throw;
    }
    held[core] = &locks.back();
    underWay = true;
    return true;
  }

  // The registries are read and written through these only.
  const Registry::LockedRegistries& Held() const { return held; }
  const Registry::FileLock& Of(std::uint32_t core) const { return *held.at(core); }

 private:
  // A deque keeps the locks where they are as more are taken, so held may point at them.
  std::deque<Registry::FileLock> locks;
  Registry::LockedRegistries held;
};

bool Contains(const std::vector<std::uint32_t>& cores, std::uint32_t core) {
  return std::find(cores.begin(), cores.end(), core) != cores.end();
}

// The CPUs of the managed cgroup, which every command's cgroup takes its core from: the CPUs
// the launcher itself may use when they cannot be read.
// The child no longer joins vantrelset before its core is chosen, so its own affinity is the
// launcher's, not vantrelset's.
std::vector<std::uint32_t> AvailableCores(const Interfaces::ICgroupPaths& cgroupPaths,
                                          const Interfaces::ICpuAffinity& cpuAffinity) {
  try {
    return cgroupPaths.GetCgroupCpus(ManagedCgroup);
  } catch (const Exceptions::XRuntimeError&) {
    return cpuAffinity.GetAvailableCores();
  } catch (const Exceptions::XInvalidArgument&) {
    return cpuAffinity.GetAvailableCores();
  }
}

// A caller bound to some of the CPUs (a batch system's step, taskset) is placed within them: the
// launcher narrows what it was given and never widens it. A binding that shares no CPU with the
// candidates leaves them as they are, so the launch still runs.
std::vector<std::uint32_t> WithinCallerCpus(std::vector<std::uint32_t> candidates,
                                            const Interfaces::ICpuAffinity& cpuAffinity) {
  const auto callerCpus = cpuAffinity.GetAvailableCores();
  std::vector<std::uint32_t> kept;
  for (const auto core : candidates) {
    if (Contains(callerCpus, core)) kept.push_back(core);
  }
  return kept.empty() ? candidates : kept;
}

std::vector<std::uint32_t> ConfiguredOrAvailableCores(
    const std::string& base, const std::string& processName,
    const Interfaces::IConfiguration& configuration, const Interfaces::ICgroupPaths& cgroupPaths,
    const Interfaces::ICpuAffinity& cpuAffinity, const Interfaces::ILogger& logger) {
  auto candidates = configuration.CoreAssignmentSchema(base);
  if (candidates.empty()) {
    logger.Info("No specific cores were assigned to " + base +
                " in the configuration file. Using all available cores.");
    return AvailableCores(cgroupPaths, cpuAffinity);
  }
  auto available = AvailableCores(cgroupPaths, cpuAffinity);
  for (const auto core : candidates) {
    if (!Contains(available, core)) {
      logger.Error("CoreAssignmentSchema contains invalid core ID: " + std::to_string(core));
      logger.Info("Ignoring CoreAssignmentSchema for process: " + processName +
                  " and using all available cores.");
      return available;
    }
  }
  return candidates;
}

std::vector<std::uint32_t> CandidateCores(const std::string& base, const std::string& processName,
                                          const Interfaces::IConfiguration& configuration,
                                          const Interfaces::ICgroupPaths& cgroupPaths,
                                          const Interfaces::ICpuAffinity& cpuAffinity,
                                          const Interfaces::ILogger& logger) {
  return WithinCallerCpus(ConfiguredOrAvailableCores(base, processName, configuration, cgroupPaths,
                                                     cpuAffinity, logger),
                          cpuAffinity);
}

// The candidates without the isolated CPUs that the core distribution does not name for the
// program: the kernel keeps those for work placed there by hand. When the caller's own CPUs are
// all isolated, it chose them, and they stay.
std::vector<std::uint32_t> WithoutIsolated(std::vector<std::uint32_t> candidates,
                                           const Topology& topology,
                                           const std::vector<std::uint32_t>& named) {
  std::vector<std::uint32_t> kept;
  for (const auto core : candidates) {
    if (!std::binary_search(topology.isolated.begin(), topology.isolated.end(), core) ||
        Contains(named, core)) {
      kept.push_back(core);
    }
  }
  return kept.empty() ? candidates : kept;
}

// The candidates, those the kernel found least busy first, in their own order among equals: the
// last tie-break, for load that no registry shows.
std::vector<std::uint32_t> ByBusyness(
    std::vector<std::uint32_t> candidates,
    const std::unordered_map<std::uint32_t, std::uint32_t>& busyness) {
  const auto of = [&](std::uint32_t core) {
    const auto found = busyness.find(core);
    return found == busyness.end() ? 0u : found->second;
  };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](std::uint32_t left, std::uint32_t right) { return of(left) < of(right); });
  return candidates;
}

// The programs a placement of name counts as load: name alone, or, when name belongs to
// application groups, every member of those groups (name among them). Found once per placement.
struct Relatives {
  std::string name;
  Registry::CountedNames names;
  bool grouped = false;
};

Relatives RelativesOf(const std::string& name, const Interfaces::IConfiguration& configuration) {
  Relatives relatives{name, {name}, false};
  for (const auto& [group, members] : configuration.ApplicationGroups()) {
    if (std::find(members.begin(), members.end(), name) != members.end()) {
      relatives.names.insert(members.begin(), members.end());
      relatives.grouped = true;
    }
  }
  return relatives;
}

// The entries of core that are load as seen by the placement: the processes of its own name,
// or, when it belongs to application groups, the members of those groups that may run on this
// core.
std::vector<Registry::ManagedProcessInfo> RelatedEntries(
    const Relatives& relatives, std::uint32_t core, const Registry::CoreScan& scan,
    const Interfaces::IConfiguration& configuration) {
  std::vector<Registry::ManagedProcessInfo> found;
  const auto entries = scan.find(core);
  if (entries == scan.end()) return found;
  std::set<std::string> countedHere;
  if (!relatives.grouped) {
    countedHere.insert(relatives.name);
  } else {
    for (const auto& member : relatives.names) {
      // A member with no configured cores is placed on any available core, so it is load
      // wherever it runs; otherwise a group without a core distribution would count as no load
      // at all and related programs would share cores even with sharing disabled.
      const auto memberCores = configuration.CoreAssignmentSchema(member);
      if (memberCores.empty() || Contains(memberCores, core)) countedHere.insert(member);
    }
  }
  for (const auto& entry : entries->second) {
    if (countedHere.count(entry.name) != 0) found.push_back(entry);
  }
  return found;
}

// The candidates that decide the choice once the cores scanned so far hold an idle one (no live
// entry of any name): those up to the first idle candidate, when every one before it has been
// scanned. No core can do better than an idle one, and of equals the first candidate wins, so
// the cores not yet scanned cannot change the choice. Nothing while the choice is still open.
// examined counts the leading candidates already found scanned and busy, so that a pass over
// many cores looks at each candidate once.
std::optional<std::vector<std::uint32_t>> DecidingCandidates(
    const std::vector<std::uint32_t>& candidates, const Registry::CoreScan& scan,
    std::size_t& examined) {
  for (; examined < candidates.size(); ++examined) {
    const auto entries = scan.find(candidates[examined]);
    if (entries == scan.end()) return std::nullopt;
    if (entries->second.empty()) {
      return std::vector<std::uint32_t>(
          candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(examined) + 1);
    }
  }
  return std::nullopt;
}

// What one pass over the candidates ended with: a core chosen and registered, the deadline
// reached, or (exclusive use) every candidate held by the related processes in blockers.
struct PassOutcome {
  std::optional<std::uint32_t> chosen;
  bool outOfTime = false;
  std::vector<Registry::ManagedProcessInfo> blockers;
};

// One placement of the calling process: what it looks for, and the passes that look.
class Selection {
 public:
  Selection(const Interfaces::IFileSystem& fileSystemService,
            const Interfaces::IProcessControl& processControlService,
            const Interfaces::IProcessIdentity& processIdentityService,
            const Interfaces::IManagedCgroups& managedCgroupsService,
            const Interfaces::IConfiguration& configurationService,
            const Interfaces::ILogger& loggerService, const OrphanedJobs& orphanedJobs,
            const std::string& base, std::vector<std::uint32_t> candidateCores,
            Interfaces::Deadline passDeadline)
      : fileSystem(fileSystemService),
        processControl(processControlService),
        processIdentity(processIdentityService),
        managedCgroups(managedCgroupsService),
        tree(managedCgroupsService, ManagedCgroup),
        configuration(configurationService),
        logger(loggerService),
        orphans(orphanedJobs),
        registryName(Registry::RegistryName(base)),
        relatives(RelativesOf(registryName, configurationService)),
        topology(ReadTopology(fileSystemService, candidateCores)),
        candidates(ByBusyness(WithoutIsolated(std::move(candidateCores), topology,
                                              configurationService.CoreAssignmentSchema(base)),
                              ReadCpuBusyness(fileSystemService))),
        deadline(passDeadline),
        share(configurationService.ShareCore()),
        reserveSiblings(configurationService.ReserveSmtSiblings()) {
    // Each pass holds the lock of every core it scanned from that scan to the registration,
    // which keeps any other launcher from counting these cores before this one's line is in the
    // file. The locks are taken in ascending core order, not in candidate order: a configured
    // list comes in the configuration's set order and the fallback list ascending, and two
    // launchers that lock shared cores in opposite orders would each hold what the other waits
    // for until their deadlines. The candidate order still breaks the last tie.
    // The siblings of the candidates are scanned too: whether they run a placed command is a
    // tie-break, and with reserved siblings their related processes are the candidate's load.
    lockOrder = candidates;
    for (const auto core : candidates) {
      const auto siblings = topology.SiblingsOf(core);
      lockOrder.insert(lockOrder.end(), siblings.begin(), siblings.end());
    }
    std::sort(lockOrder.begin(), lockOrder.end());
    lockOrder.erase(std::unique(lockOrder.begin(), lockOrder.end()), lockOrder.end());
    // An idle core is as good as a core gets only where the machine's make-up tells none of
    // the scanned cores apart; elsewhere every pass reads them all to balance over the domains.
    stopAtIdle = !topology.Distinguishes(lockOrder);
    // With sharing, a placement takes one pass and never waits for a process to end, so what it
    // learns of the registries while it waits for their locks holds for its scan under them.
    if (share) {
      learnt.emplace(processIdentity);
      std::vector<std::filesystem::path> paths;
      for (const auto core : lockOrder) paths.emplace_back(Registry::CoreFilePath(core));
      learnWhileWaiting = [this, paths] { learnt->LearnFrom(fileSystem, paths, relatives.names); };
    }
  }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

  bool Shares() const { return share; }

  // Locks and scans the candidates' registries, chooses and registers. A waiting launcher lets
  // go of the locks when the pass ends, so launchers of unrelated programs, which may use these
  // cores at once, are not held up by its wait.
  PassOutcome Pass() {
    PassOutcome outcome;
    // The cores are locked and scanned one after the other, and the pass stops early once an
    // idle core settles the choice: a launch on a host with cores to spare locks one file, not
    // every candidate's.
    CandidateLocks locks;
    Registry::CoreScan scan;
    std::optional<std::vector<std::uint32_t>> deciding;
    std::size_t examined = 0;
    std::size_t next = 0;
    while (next < lockOrder.size()) {
      // The cores are locked in batches: each batch ends at the core the choice waits for (the
      // first candidate not yet scanned), as no choice can be settled before that one is
      // scanned. The tree is then listed once for the whole batch, after its locks: what it
      // shows of those cores stays true until the locks go, as a launcher places a command
      // there only under the core's lock. Listing it after each lock cost two directory
      // listings per core, and the candidates come in busyness order, not lock order, so a
      // launch often locked half the cores before its first choice.
      const auto until =
          stopAtIdle && examined < candidates.size() ? candidates[examined] : lockOrder.back();
      std::vector<std::uint32_t> batch;
      for (; next < lockOrder.size() && lockOrder[next] <= until; ++next) {
        const auto core = lockOrder[next];
        if (!locks.Take(fileSystem, logger, core, deadline, learnWhileWaiting, underWay) ||
            (!share && std::chrono::steady_clock::now() >= deadline)) {
          outcome.outOfTime = true;
          return outcome;
        }
        batch.push_back(core);
      }
      // A waiting launcher lets go of the locks between passes, and meanwhile the registry may
      // be deleted, emptied or replaced by someone who keeps no lines: the processes it saw on
      // the core earlier and that still run are put back, so that neither it nor a later launch
      // takes a core they use.
      tree.Refresh();
      for (const auto core : batch) {
        // What a SIGKILLed launcher left on the core is stopped under the core's lock.
        tree.StopOrphans(core, orphans, learnt ? &*learnt : nullptr, &relatives.names);
        scan.merge(Registry::ScanCoreManagedProcesses(processIdentity, {core}, locks.Held(),
                                                      learnt ? &*learnt : nullptr, &relatives.names,
                                                      share ? nullptr : &seen, &tree));
        if (!share) seen[core] = scan[core];
      }
      if (!stopAtIdle) continue;
      deciding = DecidingCandidates(candidates, scan, examined);
      if (deciding) break;
    }
    outcome.chosen = ChooseCore(deciding ? *deciding : candidates, scan);
    if (outcome.chosen) {
      Register(locks, *outcome.chosen);
      return outcome;
    }
    for (const auto core : candidates) {
      for (const auto held : HeldWith(core)) {
        const auto related = RelatedEntries(relatives, held, scan, configuration);
        outcome.blockers.insert(outcome.blockers.end(), related.begin(), related.end());
      }
    }
    return outcome;
  }

 private:
  // The CPUs whose related processes are core's load: core, and with reserved siblings every
  // CPU of its physical core.
  std::vector<std::uint32_t> HeldWith(std::uint32_t core) const {
    std::vector<std::uint32_t> held{core};
    if (reserveSiblings) {
      const auto siblings = topology.SiblingsOf(core);
      held.insert(held.end(), siblings.begin(), siblings.end());
    }
    return held;
  }

  // The candidate with the fewest related processes; in exclusive use, only one with none.
  // Ties go to the tie-breaks of the machine's make-up and the CPU's own entries of any name, so
  // unrelated programs spread instead of piling on the first candidate, and then to candidate
  // order.
  std::optional<std::uint32_t> ChooseCore(const std::vector<std::uint32_t>& choices,
                                          const Registry::CoreScan& scan) const {
    const TieBreaks tieBreaks(topology, scan);
    std::optional<std::uint32_t> chosen;
    std::pair<std::uint64_t, TieBreak> lowest{};
    for (const auto core : choices) {
      std::uint64_t related = 0;
      for (const auto held : HeldWith(core)) {
        related += RelatedEntries(relatives, held, scan, configuration).size();
      }
      if (!share && related != 0) continue;
      const std::pair load{related, tieBreaks.Of(core)};
      if (!chosen || load < lowest) {
        chosen = core;
        lowest = load;
      }
    }
    return chosen;
  }

  void Register(const CandidateLocks& locks, std::uint32_t core) const {
    const int pid = processControl.GetCurrentPid();
    const auto startTime = processIdentity.GetProcessStartTime(pid);
    // In its cgroup before the locks go: from then on every launch sees it run there, in any
    // pid namespace and whatever becomes of the registry file.
    managedCgroups.AddCoreCgroupForManagedProcess(
        pid, ManagedCgroup, CommandCgroup::ForCore(core, pid, startTime, registryName), core,
        processControl.GetParentPid());
    locks.Of(core).Append(
        {Registry::ToLine(Registry::ManagedProcessInfo{pid, registryName, startTime})});
  }

  const Interfaces::IFileSystem& fileSystem;
  const Interfaces::IProcessControl& processControl;
  const Interfaces::IProcessIdentity& processIdentity;
  const Interfaces::IManagedCgroups& managedCgroups;
  CommandTree tree;
  const Interfaces::IConfiguration& configuration;
  const Interfaces::ILogger& logger;
  const OrphanedJobs& orphans;
  const std::string registryName;
  const Relatives relatives;
  // Declared before candidates: it is read for the candidate list before that moves in.
  const Topology topology;
  const std::vector<std::uint32_t> candidates;
  std::vector<std::uint32_t> lockOrder;
  bool stopAtIdle = true;
  const Interfaces::Deadline deadline;
  const bool share;
  const bool reserveSiblings;
  std::optional<LivenessCache> learnt;
  std::function<void()> learnWhileWaiting;
  // Whether a lock was taken, in this pass or an earlier one (see CandidateLocks::Take).
  bool underWay = false;
  // The live entries of each core in the last pass that scanned it (exclusive use only).
  Registry::CoreScan seen;
};

}  // namespace

CoreManager::CoreManager(std::shared_ptr<Interfaces::IConfiguration> configurationService,
                         std::shared_ptr<Interfaces::IFileSystem> fileSystemService,
                         std::shared_ptr<Interfaces::IProcessControl> processControlService,
                         std::shared_ptr<Interfaces::IProcessIdentity> processIdentityService,
                         std::shared_ptr<Interfaces::IManagedCgroups> managedCgroupsService,
                         std::shared_ptr<Interfaces::ICgroupPaths> cgroupPathsService,
                         std::shared_ptr<Interfaces::ICpuAffinity> cpuAffinityService,
                         std::shared_ptr<Interfaces::ILogger> loggerService)
    : configuration(std::move(configurationService)),
      fileSystem(std::move(fileSystemService)),
      processControl(std::move(processControlService)),
      processIdentity(std::move(processIdentityService)),
      managedCgroups(std::move(managedCgroupsService)),
      cgroupPaths(std::move(cgroupPathsService)),
      cpuAffinity(std::move(cpuAffinityService)),
      logger(std::move(loggerService)) {
  Exceptions::RequireService(configuration, "configuration");
  Exceptions::RequireService(fileSystem, "fileSystem");
  Exceptions::RequireService(processControl, "processControl");
  Exceptions::RequireService(processIdentity, "processIdentity");
  Exceptions::RequireService(managedCgroups, "managedCgroups");
  Exceptions::RequireService(cgroupPaths, "cgroupPaths");
  Exceptions::RequireService(cpuAffinity, "cpuAffinity");
  Exceptions::RequireService(logger, "logger");
}

std::optional<std::uint32_t> CoreManager::SelectCoreForProcess(
    const std::string& processName, Interfaces::Deadline deadline) const {
  const auto base = Registry::GetBasename(processName);
  const OrphanedJobs orphans(fileSystem, cgroupPaths, *processIdentity, *logger);
  Selection selection(
      *fileSystem, *processControl, *processIdentity, *managedCgroups, *configuration, *logger,
      orphans, base,
      CandidateCores(base, processName, *configuration, *cgroupPaths, *cpuAffinity, *logger),
      deadline);
  for (;;) {
    auto pass = selection.Pass();
    if (pass.chosen) return pass.chosen;
    if (pass.outOfTime || selection.Shares()) break;
    Registry::WaitBetweenPasses(*processControl, pass.blockers);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  logger->Error("Unable to select a core for: " + processName);
  return std::nullopt;
}

}  // namespace Cores
