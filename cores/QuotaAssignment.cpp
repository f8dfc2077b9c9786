#include <unordered_set>

#include "configuration/Keys.h"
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

  // The allocation lock serialises every admission on the host and is kept for the whole wait,
  // so admissions are granted one at a time.
  Registry::FileLock lock(*fileSystem, *logger, Registry::AllocationRegistryPath, deadline);
  std::vector<Registry::ManagedProcessInfo> active;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Exceptions::XNoQuotaFree("Unable to allocate CPU quota for: " + processName);
    }
    // The lock is kept for the whole wait, and someone who keeps no lines (a cleaner, an
    // operator) may delete, empty or replace the file meanwhile: from the second pass on, the
    // wait goes on under the lock of the file at the path, and the holders of the last pass that
    // still run are put back.
    if (!active.empty() && !lock.StillNamesTheFile()) {
      lock.Release();
      lock = Registry::FileLock(*fileSystem, *logger, Registry::AllocationRegistryPath, deadline);
    }
    auto scan = Registry::ScanRegistryFile(lock, *processIdentity, nullptr, nullptr, &active);
    active = std::move(scan.active);
    std::unordered_set<std::string> live;
    for (const auto& entry : active)
      live.insert(Registry::CommandCgroupName(entry.pid, entry.startTime));
    for (const auto& child : managedCgroups->ListManagedChildCgroups(parentCgroup)) {
      if (Registry::HasCommandCgroupShape(child) && live.count(child) == 0) {
        managedCgroups->RemoveCgroupForManagedProcess(parentCgroup, child);
      }
    }
    if ((active.size() + 1) * quota <= total) break;
    if (scan.dropped) {
      lock.Rewrite(Registry::ToLines(active));
    }
    // Any holder's end frees a slot.
    Registry::WaitBetweenPasses(*processControl, active);
  }

  const auto name = Registry::CommandCgroupName(pid, startTime);
  managedCgroups->AddCgroupForManagedProcess(pid, parentCgroup, name, quota);
  active.push_back(Registry::ManagedProcessInfo{pid, base, startTime});
  lock.Rewrite(Registry::ToLines(active));
  logger->Info("PID: " + std::to_string(pid) + " assigned to quota cgroup: " + name +
               " with quota: " + std::to_string(quota) + "%");
}

void CoreManager::RemoveQuotaCgroupForProcess(int pid, std::uint64_t startTime,
                                              const std::string& parentCgroup) const {
  managedCgroups->RemoveCgroupForManagedProcess(parentCgroup,
                                                Registry::CommandCgroupName(pid, startTime));
}

}  // namespace Cores
