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
  // StopJob with SIGTERM: true when the job is over by the deadline.
  virtual bool ProcessShutdown(int pid, Deadline deadline) const = 0;
  // Sends SIGKILL to the process group that pid heads (to pid alone when it heads none); true
  // when the signal was delivered.
  virtual bool ProcessKill(int pid) const = 0;
  // The child's pid in the parent, 0 in the child. XSystemError "fork failed".
  virtual int Fork() const = 0;
  // Forks the child of a job. When the caller leads the foreground process group of its
  // controlling terminal (a shell's job), the child heads a group of its own, which takes that
  // foreground; when the caller runs in that foreground group without leading it (a pipeline, a
  // make recipe, a script), the child stays in it, so the terminal reaches it as any child; in
  // every other case (no terminal, a background group) the child heads a group of its own. The
  // command and what it starts inherit the group. The caller keeps the signals it handles
  // blocked from here on, to take them through WaitForJobEvent: SIGTERM always, SIGINT, SIGHUP,
  // SIGQUIT and every other signal whose default would end it (but SIGKILL and SIGSTOP) unless
  // its parent ignored them, and SIGCHLD, which it sets to its default action; it ignores
  // SIGPIPE. The child gets back the caller's signal mask and SIGPIPE action, with SIGTERM
  // unblocked at its default action. Returns as Fork.
  virtual int ForkJob() const = 0;
  // Waits until the child pid of ForkJob ends (exitCode and the signal that ended it, 0 when it
  // exited; the child is left unreaped, for ReapJob), a stop signal (SIGTERM, SIGINT, SIGHUP,
  // SIGQUIT) reaches the caller, the job is stopped from the terminal (Ctrl-Z, or a background read
  // or write on the caller's controlling terminal), or the deadline passes. Any other signal the
  // caller handles is passed on to the job meanwhile. A signal the terminal sent to a job that
  // shares the caller's group reached the job by itself, and is neither passed on nor returned.
  // XSystemError "waitpid failed" when pid is no child.
  virtual JobEvent WaitForJobEvent(int pid, Deadline deadline) const = 0;
  // After the job that pid heads was stopped from the terminal: takes back the terminal's
  // foreground and stops the caller too, so that the shell that started it regains the
  // terminal and can resume it (fg, bg). Once the caller runs again, it hands the foreground
  // back to the job when it holds it, and continues the job.
  virtual void FollowJobStop(int pid) const = 0;
  // Sends signal, then SIGCONT (so that a stopped job can act on it), to every member of the
  // job that pid heads, and waits as AwaitJobEnd.
  virtual JobEvent StopJob(int pid, int signal, Deadline deadline) const = 0;
  // Waits until the job that pid heads is over: pid has ended and no other member of its group
  // is left; the event tells how it ended (Ended), and pid is left unreaped, for ReapJob.
  // XSystemError "waitpid failed" when pid is no child.
  virtual JobEvent AwaitJobEnd(int pid, Deadline deadline) const = 0;
  // Reaps the child pid that WaitForJobEvent or AwaitJobEnd saw end, without waiting. Until then
  // its pid and start time stay taken, which tells a concurrent launch that the job's launcher
  // still attends to what is left in its cgroup: the job is no orphan.
  virtual void ReapJob(int pid) const = 0;
  // Takes back the terminal's foreground when the job that pid heads holds it.
  virtual void ReclaimTerminal(int pid) const = 0;
  // Ends the calling process by signal, with its default action and no core dump, as the
  // command it supervised ended; returns only where the signal does not end a process.
  virtual void EndBySignal(int signal) const = 0;
  // The calling process receives SIGTERM when its parent dies. XSystemError "prctl failed".
  virtual void PreventOrphanProcess() const = 0;
  // Returns once one of the processes pids has ended or at until, whichever comes first; never
  // much later than until. A process that cannot be watched is not waited for; with none to
  // watch this is a sleep until until.
  virtual void WaitForAnyEnd(const std::vector<int>& pids, Deadline until) const = 0;
  // The calling process's pid.
  virtual int GetCurrentPid() const = 0;
  // The calling process's parent's pid: in a child of ForkJob, its launcher's while it lives.
  virtual int GetParentPid() const = 0;
  // Replaces the calling process with the command (searched along PATH for a bare name);
  // returns only by throwing XSystemError "execvp failed".
  virtual void Execute(const std::string& command,
                       const std::vector<std::string>& arguments) const = 0;
};

}  // namespace Interfaces
