#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/Types.h"

namespace Interfaces {

// Process control, process identity from /proc and managed cgroups. Operations taking a pid
// throw XInvalidArgument ("pid", "must be greater than 0") for a pid below 1.
class IProcessManager {
 public:
  IProcessManager() = default;
  IProcessManager(const IProcessManager&) = delete;
  IProcessManager& operator=(const IProcessManager&) = delete;
  virtual ~IProcessManager() = default;

  // Whether a process with that pid exists and may be signalled (zombies included).
  virtual bool IsProcessAlive(int pid) const = 0;
  // The executable file of a live process. XInvalidArgument when it is not alive.
  virtual std::filesystem::path GetProcessExecutablePath(int pid) const = 0;
  // The start time of a live process in clock ticks after boot. XInvalidArgument when it is
  // not alive; XSystemError or XInvalidArgument when its stat line cannot be parsed.
  virtual std::uint64_t GetProcessStartTime(int pid) const = 0;
  // GetProcessStartTime, with nothing for a process that is not alive instead of the error: a
  // registry scan asks this of every entry it counts, many of them of ended processes, and an
  // exception costs more than the read.
  virtual std::optional<std::uint64_t> FindProcessStartTime(int pid) const = 0;
  // Whether pid is the process that started at startTime (clock ticks after boot, as
  // GetProcessStartTime gives it), zombies included: the identity of a registry entry. A start
  // within moments of startTime may count as the same, since a pid comes back far later. Errors
  // as FindProcessStartTime.
  virtual bool IsProcessStartedAt(int pid, std::uint64_t startTime) const = 0;
  // Waits for the child to end until the deadline: (false, 0) when the deadline came first.
  // XSystemError "waitpid failed" when pid is no child of the caller.
  virtual WaitResult ProcessWait(int pid, Deadline deadline) const = 0;
  // Sends SIGTERM to the process group that pid heads (to pid alone when it heads none) and
  // waits for pid until the deadline; true when it is gone. What is left of its group then is
  // killed.
  virtual bool ProcessShutdown(int pid, Deadline deadline) const = 0;
  // Sends SIGKILL to the process group that pid heads (to pid alone when it heads none); true
  // when the signal was delivered.
  virtual bool ProcessKill(int pid) const = 0;
  // The child's pid in the parent, 0 in the child. XSystemError "fork failed".
  virtual int Fork() const = 0;
  // Forks the child of a job: the child heads a process group of its own, which the command
  // and what it starts inherit. When the caller runs in the foreground of the terminal on its
  // standard input, the job's group takes that foreground. From here on the caller keeps
  // SIGTERM, SIGINT, SIGHUP, SIGQUIT and SIGCHLD blocked, to take them through WaitForJobEvent;
  // the child gets back the signal mask the caller had. Returns as Fork.
  virtual int ForkJob() const = 0;
  // Waits until the child pid of ForkJob ends (it is reaped then), a stop signal reaches the
  // caller, the job is stopped from the terminal (Ctrl-Z, or a background read or write on the
  // terminal of the caller's standard input), or the deadline passes. XSystemError "waitpid
  // failed" when pid is no child.
  virtual JobEvent WaitForJobEvent(int pid, Deadline deadline) const = 0;
  // After the job that pid heads was stopped from the terminal: takes back the terminal's
  // foreground and stops the caller too, so that the shell that started it regains the
  // terminal and can resume it (fg, bg). Once the caller runs again, it hands the foreground
  // back to the job when it holds it, and continues the job.
  virtual void FollowJobStop(int pid) const = 0;
  // Sends signal to the job that pid heads and waits for pid until the deadline: (true, its
  // exit code) when it ended, what was left of its group killed; (false, 0) otherwise.
  virtual WaitResult StopJob(int pid, int signal, Deadline deadline) const = 0;
  // After the job that pid headed was stopped and pid reaped: waits until no process of its
  // group is left, or the deadline; true when none is.
  virtual bool AwaitJobGone(int pid, Deadline deadline) const = 0;
  // Takes back the terminal's foreground when the job that pid heads holds it.
  virtual void ReclaimTerminal(int pid) const = 0;
  // The calling process receives SIGTERM when its parent dies. XSystemError "prctl failed".
  virtual void PreventOrphanProcess() const = 0;
  // Appends pid to the member list of an existing managed cgroup. XRuntimeError otherwise.
  virtual void MoveProcessToCgroup(int pid, const std::string& cgroupName) const = 0;
  // Creates parent/child with the CPU quota and moves pid into it. XRuntimeError on failure.
  virtual void AddCgroupForManagedProcess(int pid, const std::string& parentCgroupName,
                                          const std::string& childCgroupName,
                                          std::uint32_t quotaPercentage) const = 0;
  // Removes the child cgroup's directories when they are empty; absent ones are fine.
  virtual void RemoveCgroupForManagedProcess(const std::string& parentCgroupName,
                                             const std::string& childCgroupName) const = 0;
  // Names of the parent's child cgroups, each once.
  virtual std::vector<std::string> ListManagedChildCgroups(
      const std::string& parentCgroupName) const = 0;
  // Returns once one of the processes pids has ended or at until, whichever comes first; never
  // much later than until. A process that cannot be watched is not waited for; with none to
  // watch this is a sleep until until.
  virtual void WaitForAnyEnd(const std::vector<int>& pids, Deadline until) const = 0;
  // The calling process's pid.
  virtual int GetCurrentPid() const = 0;
  // Replaces the calling process with the command (searched along PATH for a bare name);
  // returns only by throwing XSystemError "execvp failed".
  virtual void Execute(const std::string& command,
                       const std::vector<std::string>& arguments) const = 0;
};

}  // namespace Interfaces
