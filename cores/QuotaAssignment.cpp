#include <cctype>
#include <unordered_set>

#include "cores/CoreManager.h"
#include "cores/FileLock.h"
#include "cores/ManagedProcessRegistry.h"
#include "exceptions/XInvalidArgument.h"
#include "exceptions/XRuntimeError.h"

namespace Cores {

namespace {

std::string QuotaCgroupName(int pid, std::uint64_t startTime) {
  return std::to_string(pid) + "-" + std::to_string(startTime);
}

// Only names this component could have created are ever removed: digits, one hyphen, digits.
// The parent may hold cgroups of other owners.
bool HasQuotaCgroupShape(const std::string& name) {
  const auto hyphen = name.find('-');
  if (hyphen == std::string::npos || hyphen == 0 || hyphen + 1 == name.size()) return false;
  for (std::size_t index = 0; index < name.size(); ++index) {
    if (index != hyphen && std::isdigit(static_cast<unsigned char>(name[index])) == 0) return false;
  }
  return true;
}

}  // namespace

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
    throw Exceptions::XRuntimeError("Vantrel_ManagedProcessCpuQuotaPercentage (" +
                                    std::to_string(quota) +
                                    ") exceeds available capacity for cgroup '" + parentCgroup +
                                    "' (" + std::to_string(total) + ").");
  }
  const std::uint64_t maxActive = total / quota;
  const std::uint64_t unused = total % quota;
  if (unused != 0) {
    logger->Info("CPU quota capacity leaves unused capacity for cgroup '" + parentCgroup +
                 "'. Total capacity: " + std::to_string(total) +
                 "%, quota: " + std::to_string(quota) + "%, max active managed processes: " +
                 std::to_string(maxActive) + ", unused capacity: " + std::to_string(unused) +
                 "%. Consider fine-tuning Vantrel_ManagedProcessCpuQuotaPercentage if this is "
                 "unexpected.");
  }
  const auto base = Registry::RegistryName(Registry::GetBasename(processName));

  // The allocation lock serialises every admission on the host and is kept for the whole wait,
  // so admissions are granted one at a time.
  FileLock lock(*fileSystem, *logger, Registry::AllocationRegistryPath, deadline);
  std::vector<Registry::ManagedProcessInfo> active;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Exceptions::XRuntimeError("Unable to allocate CPU quota for: " + processName);
    }
    auto scan = Registry::ScanRegistryFile(*fileSystem, *processIdentity,
                                           Registry::AllocationRegistryPath, lock.Descriptor());
    active = std::move(scan.active);
    std::unordered_set<std::string> live;
    for (const auto& entry : active) live.insert(QuotaCgroupName(entry.pid, entry.startTime));
    for (const auto& child : managedCgroups->ListManagedChildCgroups(parentCgroup)) {
      if (HasQuotaCgroupShape(child) && live.count(child) == 0) {
        managedCgroups->RemoveCgroupForManagedProcess(parentCgroup, child);
      }
    }
    if ((active.size() + 1) * quota <= total) break;
    if (scan.dropped) {
      fileSystem->WriteLines(Registry::AllocationRegistryPath, Registry::ToLines(active));
    }
    // Any holder's end frees a slot.
    Registry::WaitBetweenPasses(*processControl, active);
  }

  const auto name = QuotaCgroupName(pid, startTime);
  managedCgroups->AddCgroupForManagedProcess(pid, parentCgroup, name, quota);
  active.push_back(Registry::ManagedProcessInfo{pid, base, startTime});
  fileSystem->WriteLines(Registry::AllocationRegistryPath, Registry::ToLines(active));
  logger->Info("PID: " + std::to_string(pid) + " assigned to quota cgroup: " + name +
               " with quota: " + std::to_string(quota) + "%");
}

void CoreManager::RemoveQuotaCgroupForProcess(int pid, std::uint64_t startTime,
                                              const std::string& parentCgroup) const {
  managedCgroups->RemoveCgroupForManagedProcess(parentCgroup, QuotaCgroupName(pid, startTime));
}

}  // namespace Cores
