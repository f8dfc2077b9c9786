/*
 * Wires the concrete services into a launcher by passing each one to the constructors that need
 * it, so the order of construction follows the dependencies. The core manager and the launcher
 * receive the same configuration, logger and process services through shared pointers. An
 * exception from a constructor leaves Create without a launcher, and the services built so far are
 * released as it unwinds.
 */
#include "app/VantrelFactory.h"

#include <memory>
#include <utility>

#include "app/Vantrel.h"
#include "cgroups/CgroupPaths.h"
#include "cgroups/JobCgroups.h"
#include "cgroups/ManagedCgroups.h"
#include "configuration/Configuration.h"
#include "cores/CoreManager.h"
#include "filesystem/FileSystem.h"
#include "logging/Logger.h"
#include "process/CpuAffinity.h"
#include "process/ProcessControl.h"
#include "process/ProcessIdentity.h"

namespace App {

std::unique_ptr<Interfaces::IVantrel> VantrelFactory::Create() {
  // The logger comes first so that the configuration can report the lines it rejects.
  auto logger = std::make_shared<Logging::Logger>("");
  auto fileSystem = std::make_shared<FileSystem::FileSystem>();
  // This one instance serves managedCgroups, jobCgroups and the core manager; the launcher is not
  // given it.
  auto cgroupPaths = std::make_shared<Cgroups::CgroupPaths>(fileSystem);
  auto configuration = std::make_shared<Configuration::Configuration>(fileSystem, logger);
  auto processControl = std::make_shared<Process::ProcessControl>(fileSystem);
  auto processIdentity = std::make_shared<Process::ProcessIdentity>(fileSystem);
  auto managedCgroups = std::make_shared<Cgroups::ManagedCgroups>(fileSystem, cgroupPaths);
  auto cpuAffinity = std::make_shared<Process::CpuAffinity>();
  auto jobCgroups = std::make_shared<Cgroups::JobCgroups>(fileSystem, cgroupPaths);
  auto coreManager = std::make_unique<Cores::CoreManager>(configuration, fileSystem, processControl,
                                                          processIdentity, managedCgroups,
                                                          cgroupPaths, cpuAffinity, logger);
  // The core manager is held by unique_ptr, so it must be moved and the launcher becomes its only
  // owner.
  return std::make_unique<Vantrel>(configuration, std::move(coreManager), fileSystem, logger,
                                   processControl, processIdentity, managedCgroups, cpuAffinity,
                                   jobCgroups);
}

void RecordAssemblyFailure(const std::string& text) {
  // The services are gone by now, so a logger of its own carries the one record.
  const Logging::Logger logger("");
  logger.Error(text);
}

}  // namespace App
