#include "cores/CoreManager.h"

#include "exceptions/XRuntimeError.h"

namespace Cores {

CoreManager::CoreManager(std::shared_ptr<Interfaces::IConfiguration> configurationService,
                         std::shared_ptr<Interfaces::IFileSystem> fileSystemService,
                         std::shared_ptr<Interfaces::IProcessManager> processManagerService,
                         std::shared_ptr<Interfaces::ISystemResources> systemResourcesService,
                         std::shared_ptr<Interfaces::ILogger> loggerService)
    : configuration(std::move(configurationService)),
      fileSystem(std::move(fileSystemService)),
      processManager(std::move(processManagerService)),
      systemResources(std::move(systemResourcesService)),
      logger(std::move(loggerService)) {}

std::uint32_t CoreManager::SelectCoreForProcess(const std::string&, Interfaces::Deadline) const {
  throw Exceptions::XRuntimeError("CoreManager::SelectCoreForProcess is not built yet");
}

void CoreManager::AssignQuotaCgroupForProcess(const std::string&, int, std::uint64_t,
                                              const std::string&, Interfaces::Deadline) const {
  throw Exceptions::XRuntimeError("CoreManager::AssignQuotaCgroupForProcess is not built yet");
}

void CoreManager::SetAffinity(std::uint32_t) const {
  throw Exceptions::XRuntimeError("CoreManager::SetAffinity is not built yet");
}

}  // namespace Cores
