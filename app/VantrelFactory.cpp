#include "app/VantrelFactory.h"

#include <memory>
#include <utility>

#include "app/Vantrel.h"
#include "configuration/Configuration.h"
#include "cores/CoreManager.h"
#include "filesystem/FileSystem.h"
#include "logging/Logger.h"
#include "process/ProcessManager.h"
#include "process/SystemResources.h"

namespace App {

std::unique_ptr<Interfaces::IVantrel> VantrelFactory::Create() {
  // The logger comes first so that the configuration can report the lines it rejects.
  auto logger = std::make_shared<Logging::Logger>("");
  auto fileSystem = std::make_shared<FileSystem::FileSystem>();
  auto systemResources = std::make_shared<Process::SystemResources>(fileSystem);
  auto configuration = std::make_shared<Configuration::Configuration>(fileSystem, logger);
  auto processManager = std::make_shared<Process::ProcessManager>(fileSystem, systemResources);
  auto coreManager = std::make_unique<Cores::CoreManager>(configuration, fileSystem, processManager,
                                                          systemResources, logger);
  return std::make_unique<Vantrel>(configuration, std::move(coreManager), fileSystem, logger,
                                   processManager);
}

void RecordAssemblyFailure(const std::string& text) {
  // The services are gone by now, so a logger of its own carries the one record.
  const Logging::Logger logger("");
  logger.Error(text);
}

}  // namespace App
