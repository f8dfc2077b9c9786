#pragma once

#include <memory>

#include "interfaces/IConfiguration.h"
#include "interfaces/ICoreManager.h"
#include "interfaces/IFileSystem.h"
#include "interfaces/ILogger.h"
#include "interfaces/IProcessManager.h"
#include "interfaces/ISystemResources.h"

namespace Cores {

// Core selection and pinning (CoreManager.cpp) and CPU-quota admission (QuotaAssignment.cpp),
// coordinated with other launchers only through the registry files under /tmp.
class CoreManager final : public Interfaces::ICoreManager {
 public:
  CoreManager(std::shared_ptr<Interfaces::IConfiguration> configuration,
              std::shared_ptr<Interfaces::IFileSystem> fileSystem,
              std::shared_ptr<Interfaces::IProcessManager> processManager,
              std::shared_ptr<Interfaces::ISystemResources> systemResources,
              std::shared_ptr<Interfaces::ILogger> logger);
  ~CoreManager() override = default;

  std::optional<std::uint32_t> SelectCoreForProcess(const std::string& processName,
                                                    Interfaces::Deadline deadline) const override;
  void AssignQuotaCgroupForProcess(const std::string& processName, int pid, std::uint64_t startTime,
                                   const std::string& parentCgroup,
                                   Interfaces::Deadline deadline) const override;
  void RemoveQuotaCgroupForProcess(int pid, std::uint64_t startTime,
                                   const std::string& parentCgroup) const override;
  void SetAffinity(std::uint32_t core) const override;

 private:
  std::shared_ptr<Interfaces::IConfiguration> configuration;
  std::shared_ptr<Interfaces::IFileSystem> fileSystem;
  std::shared_ptr<Interfaces::IProcessManager> processManager;
  std::shared_ptr<Interfaces::ISystemResources> systemResources;
  std::shared_ptr<Interfaces::ILogger> logger;
};

}  // namespace Cores
