#pragma once

#include <memory>
#include <ostream>

#include "interfaces/ICgroupPaths.h"
#include "interfaces/ICpuAffinity.h"
#include "interfaces/IFileSystem.h"
#include "interfaces/IJobCgroups.h"
#include "interfaces/IProcessDetails.h"
#include "interfaces/IProcessIdentity.h"

namespace Status {

// The services vantrel-status reads through, shared like the launcher's.
struct ProgramServices {
  std::shared_ptr<Interfaces::IFileSystem> fileSystem;
  std::shared_ptr<Interfaces::ICgroupPaths> cgroupPaths;
  std::shared_ptr<Interfaces::ICpuAffinity> cpuAffinity;
  std::shared_ptr<Interfaces::IProcessIdentity> processIdentity;
  std::shared_ptr<Interfaces::IProcessDetails> processDetails;
  std::shared_ptr<Interfaces::IJobCgroups> jobCgroups;
};

// Exit statuses of vantrel-status.
inline constexpr int StatusOk = 0;
// --check: the launcher would refuse to start with the file; with --strict, the file has an
// error or a hint.
inline constexpr int StatusRefused = 1;
// A wrong command line, or something the program itself could not do.
inline constexpr int StatusUsage = 2;
// The report: the host is not ready for launches (no cgroup file system, no vantrelset or one
// that could not be read, settings the launcher refuses, a registry that could not be read).
inline constexpr int StatusNotReady = 3;

// Runs vantrel-status with its command line: the report (text or --json), --check [--strict]
// [FILE], --help or --version. Writes results to out and failures to err; returns the exit
// status.
int RunStatus(int argc, const char* const* argv, const ProgramServices& services, std::ostream& out,
              std::ostream& err);

// The real services: the same classes the launcher is assembled from.
ProgramServices CreateProgramServices();

}  // namespace Status
