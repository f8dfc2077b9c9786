#pragma once

#include "interfaces/ICgroupPaths.h"
#include "interfaces/ICpuAffinity.h"
#include "interfaces/IFileSystem.h"
#include "interfaces/IJobCgroups.h"
#include "interfaces/IProcessDetails.h"
#include "interfaces/IProcessIdentity.h"
#include "status/Facts.h"
#include "status/Settings.h"

namespace Status {

// The services a report reads through; it never writes through any of them.
struct StatusServices {
  const Interfaces::IFileSystem& fileSystem;
  const Interfaces::ICgroupPaths& cgroupPaths;
  const Interfaces::ICpuAffinity& cpuAffinity;
  const Interfaces::IProcessIdentity& processIdentity;
  const Interfaces::IProcessDetails& processDetails;
  // What each command's cgroup holds and may use, read as the launcher reads it.
  const Interfaces::IJobCgroups& jobCgroups;
};

// The managed cgroup as the launcher finds it.
CgroupFacts DescribeCgroup(const StatusServices& services);

// Everything vantrel-status shows, for the settings the launcher would run with.
StatusFacts GatherFacts(const StatusServices& services, const SettingsFacts& settings);

}  // namespace Status
