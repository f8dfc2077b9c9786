/*
 * Builds the concrete objects behind ProgramServices, with one FileSystem shared by the cgroup,
 * identity, details and job services, so they all read through the same instance.
 */
#include <memory>

#include "cgroups/CgroupPaths.h"
#include "cgroups/JobCgroups.h"
#include "filesystem/FileSystem.h"
#include "process/CpuAffinity.h"
#include "process/ProcessDetails.h"
#include "process/ProcessIdentity.h"
#include "status/StatusProgram.h"

namespace Status {

ProgramServices CreateProgramServices() {
  auto fileSystem = std::make_shared<FileSystem::FileSystem>();
  auto cgroupPaths = std::make_shared<Cgroups::CgroupPaths>(fileSystem);
  auto cpuAffinity = std::make_shared<Process::CpuAffinity>();
  auto processIdentity = std::make_shared<Process::ProcessIdentity>(fileSystem);
  auto processDetails = std::make_shared<Process::ProcessDetails>(fileSystem);
  auto jobCgroups = std::make_shared<Cgroups::JobCgroups>(fileSystem, cgroupPaths);
  // The braces fill ProgramServices by position, so this order must follow its member
  // declarations.
  return {fileSystem, cgroupPaths, cpuAffinity, processIdentity, processDetails, jobCgroups};
}

}  // namespace Status
