#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "interfaces/IJobCgroups.h"
#include "interfaces/ILogger.h"
#include "interfaces/IManagedCgroups.h"
#include "interfaces/Types.h"

namespace App {

// The stop of a job through its cgroup, beside the stop of its process group: a process that
// left the group (setsid, a daemon's double fork) is still in the cgroup, so it is stopped with
// the rest, and the launcher returns only once the cgroup is empty. A job whose child never got
// a cgroup of its own below the managed cgroup has nothing here to stop.
class JobCgroupStop {
 public:
  // pid and startTime are the launcher's child's, whose cgroup names them.
  JobCgroupStop(const Interfaces::IJobCgroups& jobCgroups,
                const Interfaces::IManagedCgroups& managedCgroups,
                const Interfaces::ILogger& logger, int pid, std::optional<std::uint64_t> startTime,
                Interfaces::Timeout shutdownTimeout);

  // At a stop of the job (the time-out, a relayed signal): signal, then SIGCONT so that a
  // stopped member can act on it, to every process of the job's cgroup. The first call starts
  // the shutdown time-out that Finish keeps to.
  void Signal(int signal) noexcept;
  // Once the launcher is done with the command: what is left of its job gets SIGTERM and SIGCONT
  // (unless a stop came before), the rest of the shutdown time-out, then SIGKILL; returns once
  // the cgroup is empty or the kill gives up. One info record when there was anything left.
  void Finish() noexcept;
  // The job's cgroup below the managed cgroup, found by the child's pid and start time.
  std::optional<std::string> Cgroup() const;

 private:
  const Interfaces::IJobCgroups& jobCgroups;
  const Interfaces::IManagedCgroups& managedCgroups;
  const Interfaces::ILogger& logger;
  const int pid;
  const std::optional<std::uint64_t> startTime;
  const Interfaces::Timeout shutdownTimeout;
  mutable std::optional<std::string> cgroup;
  std::optional<Interfaces::Deadline> stopDeadline;
};

}  // namespace App
