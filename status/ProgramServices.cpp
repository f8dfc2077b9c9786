/*
 * Builds the set of services one run works with: the file system object is made first, and the
 * resource and process services are then constructed on that same shared instance.
 */
#include <memory>

#include "filesystem/FileSystem.h"
#include "process/ProcessDetails.h"
#include "process/ProcessManager.h"
#include "process/SystemResources.h"
#include "status/StatusProgram.h"

namespace Status {

ProgramServices CreateProgramServices() {
  auto fileSystem = std::make_shared<FileSystem::FileSystem>();
  auto systemResources = std::make_shared<Process::SystemResources>(fileSystem);
  auto processManager = std::make_shared<Process::ProcessManager>(fileSystem, systemResources);
  auto processDetails = std::make_shared<Process::ProcessDetails>(fileSystem);
  return {fileSystem, systemResources, processManager, processDetails};
}

}  // namespace Status
