#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/Types.h"

namespace Interfaces {

// What a job may use: nothing for a resource without a limit.
struct JobLimits {
  std::optional<std::uint64_t> memoryMegabytes;
  std::optional<std::uint64_t> tasks;
  bool operator==(const JobLimits&) const = default;
};

// What the kernel counts for a job's cgroup; nothing where the host does not count it.
struct JobUsage {
  std::size_t processes = 0;
  std::optional<std::uint64_t> cpuMicroseconds;
  std::optional<std::uint64_t> memoryBytes;
  std::optional<std::uint64_t> memoryLimitBytes;
  std::optional<std::uint64_t> taskLimit;
  // Whether the job's cgroup has the memory or the pids controller: with it, a limit of nothing
  // is no limit; without it, the host does not tell.
  bool memoryControlled = false;
  bool tasksControlled = false;
};

// The cgroup of one command's job, whatever its processes do with their process groups and
// sessions: what it holds, how all of it is stopped, and what it may use. A cgroup name is as
// for the cgroup paths ("vantrelset/<job>"). On cgroup version 1 the job's cgroup in the cpuset
// hierarchy holds every process of the job, so its members are the job's; the memory and pids
// hierarchies hold a cgroup of the same name only while the job has such a limit. Operations
// taking a cgroup name throw XInvalidArgument ("cgroupName", "cannot be empty") for an empty one.
class IJobCgroups {
 public:
  IJobCgroups() = default;
  IJobCgroups(const IJobCgroups&) = delete;
  IJobCgroups& operator=(const IJobCgroups&) = delete;
  virtual ~IJobCgroups() = default;

  // Whether a process of the job runs: "populated 1" in cgroup.events on version 2, a member in
  // cgroup.procs on version 1. An ended process that is not reaped yet is no member. False for
  // a cgroup that does not exist.
  virtual bool IsJobPopulated(const std::string& cgroupName) const = 0;
  // The pids of the job's processes, each once; empty for a cgroup that does not exist.
  virtual std::vector<int> ListJobProcesses(const std::string& cgroupName) const = 0;
  // Sends signal to every process of the job, listing its members again until a pass finds
  // none that has not had it, so that a process forked meanwhile gets it too. The number of
  // processes signalled.
  virtual std::size_t SignalJobProcesses(const std::string& cgroupName, int signal) const = 0;
  // Kills every process of the job and waits until none is left or the deadline: through
  // cgroup.kill where the kernel has it (version 2, Linux 5.14 on), otherwise by freezing the
  // cgroup where a freezer is at hand (cgroup.freeze on version 2) and sending SIGKILL to its
  // members until it is empty. True when it is empty.
  virtual bool KillJob(const std::string& cgroupName, Deadline deadline) const = 0;
  // Returns once the job has no process left, or at the deadline; true when it has none.
  virtual bool AwaitJobEmpty(const std::string& cgroupName, Deadline deadline) const = 0;
  // Holds the job to limits before its command runs: on version 2 the cgroup, which must exist,
  // gets memory.max with memory.oom.group (the job is killed whole when it runs out) and
  // pids.max; on version 1 pid, the job's first process, is moved into a cgroup of that name
  // in the memory and the pids hierarchy, made with its limit. Nothing for no limit. Throws
  // XRuntimeError "Unable to apply the <memory|task> limit to cgroup '<cgroupName>'. Reason:
  // <reason>" when a limit cannot be applied: the host offers no such controller there, or the
  // kernel refuses the value.
  virtual void ApplyJobLimits(const std::string& cgroupName, int pid,
                              const JobLimits& limits) const = 0;
  // Removes the cgroups ApplyJobLimits made on version 1 once they are empty; never throws.
  virtual void RemoveJobLimitCgroups(const std::string& cgroupName) const noexcept = 0;
  // The job's processes, CPU time, memory and limits as the kernel counts them.
  virtual JobUsage ReadJobUsage(const std::string& cgroupName) const = 0;
  // The managed cgroup the calling process runs in ("vantrelset" or a cgroup below it, as the
  // cgroup name from "vantrelset" on), when it runs in one: a launch from within a launched job.
  // Nothing otherwise. The cpuset hierarchy's cgroup on version 1.
  virtual std::optional<std::string> FindCallerJobCgroup() const = 0;
};

}  // namespace Interfaces
