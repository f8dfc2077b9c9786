/*
 * Declares the core manager that callers use through ICoreManager, built wholly from services
 * handed to its constructor. The object keeps no placement state: its fields are just those
 * services and its operations are const, so whatever one call leaves for a later one lives outside
 * the object. Quota assignment and cgroup removal take the same name, pid, start time and parent
 * cgroup, which lets both address one command.
 */
#pragma once

#include <memory>

#include "interfaces/ICgroupPaths.h"
#include "interfaces/IConfiguration.h"
#include "interfaces/ICoreManager.h"
#include "interfaces/ICpuAffinity.h"
#include "interfaces/IFileSystem.h"
#include "interfaces/ILogger.h"
#include "interfaces/IManagedCgroups.h"
#include "interfaces/IProcessControl.h"
#include "interfaces/IProcessIdentity.h"

namespace Cores {

// The cgroup the host's administrator prepares with its CPUs; every command's own cgroup is made
// below it.
inline constexpr const char* ManagedCgroup = "vantrelset";

// Core selection (CoreManager.cpp) and CPU-quota admission (QuotaAssignment.cpp),
// coordinated with other launchers only through the registry files under /tmp.
class CoreManager final : public Interfaces::ICoreManager {
 public:
  CoreManager(std::shared_ptr<Interfaces::IConfiguration> configuration,
              std::shared_ptr<Interfaces::IFileSystem> fileSystem,
              std::shared_ptr<Interfaces::IProcessControl> processControl,
              std::shared_ptr<Interfaces::IProcessIdentity> processIdentity,
              std::shared_ptr<Interfaces::IManagedCgroups> managedCgroups,
              std::shared_ptr<Interfaces::ICgroupPaths> cgroupPaths,
              std::shared_ptr<Interfaces::ICpuAffinity> cpuAffinity,
              std::shared_ptr<Interfaces::ILogger> logger);
  ~CoreManager() override = default;

  // The result can be empty, so a caller must check it before using a core number. The deadline is
  // a point in time, not a duration, so steps that share it also share the time left.
  std::optional<std::uint32_t> SelectCoreForProcess(const std::string& processName,
                                                    Interfaces::Deadline deadline) const override;
  // The start time goes with the pid because the system reuses pids; the pair names one process.
  void AssignQuotaCgroupForProcess(const std::string& processName, int pid, std::uint64_t startTime,
                                   const std::string& parentCgroup,
                                   Interfaces::Deadline deadline) const override;
  // Unlike the two operations above, this one takes no deadline.
  void RemoveCommandCgroupForProcess(const std::string& processName, int pid,
                                     std::uint64_t startTime,
                                     const std::string& parentCgroup) const override;

 private:
  // Shared ownership keeps the services alive as long as the manager.
  std::shared_ptr<Interfaces::IConfiguration> configuration;
  std::shared_ptr<Interfaces::IFileSystem> fileSystem;
  std::shared_ptr<Interfaces::IProcessControl> processControl;
  std::shared_ptr<Interfaces::IProcessIdentity> processIdentity;
  std::shared_ptr<Interfaces::IManagedCgroups> managedCgroups;
  std::shared_ptr<Interfaces::ICgroupPaths> cgroupPaths;
  std::shared_ptr<Interfaces::ICpuAffinity> cpuAffinity;
  std::shared_ptr<Interfaces::ILogger> logger;
};

}  // namespace Cores
