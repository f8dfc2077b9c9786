#include <optional>
#include <unordered_set>

#include "configuration/Keys.h"
#include "cores/CommandCgroup.h"
#include "cores/CommandTree.h"
#include "cores/CoreManager.h"
#include "cores/ManagedProcessRegistry.h"
#include "exceptions/FailureKinds.h"
#include "exceptions/XInvalidArgument.h"
#include "registry/FileLock.h"
#include "registry/RegistryFile.h"

namespace Cores {

void CoreManager::AssignQuotaCgroupForProcess(const std::string& processName, int pid,
                                              std::uint64_t startTime,
                                              const std::string& parentCgroup,
                                              Interfaces::Deadline deadline) const {
  const std::uint32_t quota = configuration->ManagedProcessCpuQuotaPercentage();
  // The launcher only comes here with a quota, but the capacity arithmetic below divides by it.
  if (quota == 0) throw Exceptions::XInvalidArgument("quotaPercentage", "must be greater than 0");
  const std::uint64_t total =
      static_cast<std::uint64_t>(cgroupPaths->GetCgroupCpuCount(parentCgroup)) * 100;
  if (quota > total) {
    throw Exceptions::XQuotaBeyondCapacity(std::string(Configuration::Keys::CpuQuotaPercentage) +
                                           " (" + std::to_string(quota) +
                                           ") exceeds available capacity for cgroup '" +
                                           parentCgroup + "' (" + std::to_string(total) + ").");
  }
  const std::uint64_t maxActive = total / quota;
  const std::uint64_t unused = total % quota;
  if (unused != 0) {
    logger->Info("CPU quota capacity leaves unused capacity for cgroup '" + parentCgroup +
                 "'. Total capacity: " + std::to_string(total) +
                 "%, quota: " + std::to_string(quota) +
                 "%, max active managed processes: " + std::to_string(maxActive) +
                 ", unused capacity: " + std::to_string(unused) + "%. Consider fine-tuning " +
                 std::string(Configuration::Keys::CpuQuotaPercentage) + " if this is unexpected.");
  }
  const auto base = Registry::RegistryName(Registry::GetBasename(processName));

  // The allocation lock serialises every admission on the host. A launch waiting for capacity
  // lets go of it between passes, as one waiting for a core does: a waiter that is stopped
  // (Ctrl-Z) or slowed then holds up no other admission, and each pass locks the file the path
  // names then, however it was replaced meanwhile.
  std::optional<Registry::FileLock> lock;
  CommandTree tree(*managedCgroups, parentCgroup);
  const OrphanedJobs orphans(fileSystem, cgroupPaths, *processIdentity, *logger);
  std::vector<Registry::ManagedProcessInfo> active;
  const auto outOfTime = [&] {
    return Exceptions::XNoQuotaFree("Unable to allocate CPU quota for: " + processName);
  };
  for (bool firstPass = true;; firstPass = false) {
    // A deadline that passed during a wait ends the admission with its own failure, not the
    // lock's refusal of a past deadline.
    if (!firstPass && std::chrono::steady_clock::now() >= deadline) throw outOfTime();
    try {
      lock.emplace(*fileSystem, *logger, Registry::AllocationRegistryPath, deadline);
    } catch (const Exceptions::XInvalidArgument&) {
      // The deadline may also pass between the check above and the lock's own.
      if (!firstPass && std::chrono::steady_clock::now() >= deadline) throw outOfTime();
      throw;
    }
    if (std::chrono::steady_clock::now() >= deadline) throw outOfTime();
    // Someone who keeps no lines (a cleaner, an operator) may have deleted, emptied or replaced
    // the file while no lock was held: the holders seen before that still run are put back.
    // Every holder counts, whatever its name: the tree answers for those it has a cgroup of.
    tree.Refresh();
    // What a SIGKILLed launcher left of a holder's job is stopped under the allocation lock.
    tree.StopOrphans(CommandCgroup::QuotaPlacement, orphans);
    auto scan = Registry::ScanRegistryFile(*lock, *processIdentity, nullptr, nullptr, &active,
                                           &tree, CommandCgroup::QuotaPlacement);
    active = std::move(scan.active);
    std::unordered_set<std::string> live;
    for (const auto& entry : active)
      live.insert(Registry::CommandCgroupName(entry.pid, entry.startTime));
    // The cgroups of earlier launchers' holders, which the tree does not name.
    for (const auto& child : managedCgroups->ListManagedChildCgroups(parentCgroup)) {
      if (Registry::HasCommandCgroupShape(child) && live.count(child) == 0) {
        managedCgroups->RemoveCgroupForManagedProcess(parentCgroup, child);
      }
    }
    if ((active.size() + 1) * quota <= total) break;
    if (scan.dropped) {
      lock->Rewrite(Registry::ToLines(active));
    }
    lock.reset();
    // Any holder's end frees a slot.
    Registry::WaitBetweenPasses(*processControl, active);
  }

  const auto name = CommandCgroup::ForQuota(pid, startTime, base);
  // A holder placed by its own launch is supervised by that launch's launcher, its parent.
  const int launcherPid =
      pid == processControl->GetCurrentPid() ? processControl->GetParentPid() : 0;
  managedCgroups->AddCgroupForManagedProcess(pid, parentCgroup, name, quota, launcherPid);
  active.push_back(Registry::ManagedProcessInfo{pid, base, startTime});
  lock->Rewrite(Registry::ToLines(active));
  logger->Info("PID: " + std::to_string(pid) + " assigned to quota cgroup: " + name +
               " with quota: " + std::to_string(quota) + "%");
}

namespace {

// The name of the cgroup the placement made for the process, or nothing while there is none.
// In quota mode it is known; a core was chosen in the child, and the tree tells which.
std::optional<std::string> OwnCgroup(const Interfaces::IConfiguration& configuration,
                                     const Interfaces::IManagedCgroups& managedCgroups,
                                     const std::string& processName, int pid,
                                     std::uint64_t startTime, const std::string& parentCgroup) {
  const auto program =
      CommandCgroup::EncodeProgram(Registry::RegistryName(Registry::GetBasename(processName)));
  for (const auto& child : managedCgroups.ListCommandCgroups(parentCgroup)) {
    const auto name = CommandCgroup::Parse(child);
    if (name && name->IsQuota() == (configuration.ManagedProcessCpuQuotaPercentage() != 0) &&
        name->pid == pid && name->startTime == startTime && name->program == program) {
      return child;
    }
  }
  return std::nullopt;
}

}  // namespace

void CoreManager::RemoveCommandCgroupForProcess(const std::string& processName, int pid,
                                                std::uint64_t startTime,
                                                const std::string& parentCgroup) const {
  if (const auto child =
          OwnCgroup(*configuration, *managedCgroups, processName, pid, startTime, parentCgroup)) {
    managedCgroups->RemoveCgroupForManagedProcess(parentCgroup, *child);
  }
}

}  // namespace Cores
