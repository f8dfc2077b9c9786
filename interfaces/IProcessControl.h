#pragma once

#include <string>
#include <vector>

#include "interfaces/Types.h"

namespace Interfaces {

// Starting, waiting for, signalling and stopping processes and the jobs they head. Operations
// taking a pid throw XInvalidArgument ("pid", "must be greater than 0") for a pid below 1.
class IProcessControl {
 public:
  IProcessControl() = default;
  IProcessControl(const IProcessControl&) = delete;
  IProcessControl& operator=(const IProcessControl&) = delete;
  virtual ~IProcessControl() = default;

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
