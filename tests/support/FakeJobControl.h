#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/IProcessControl.h"

namespace Testing {

// A job as the launcher meets it through process control, without a process: a command that
// ends with a code or a signal, or runs on; that answers each stop signal by ending (by that
// signal, or with a code of its own) or by ignoring it; that may leave members behind which
// only a kill ends; and whose kill may fail. Scripted events (a stop request to the launcher, a
// stop from the terminal, the deadline) come first, in order. What the launcher does to the job
// and in its child is written to the journal.
class FakeJobControl : public Interfaces::IProcessControl {
 public:
  struct End {
    std::int32_t exitCode = 0;
    int signal = 0;
  };
  // How the command answers a stop signal; by default it ends by that signal.
  struct Answer {
    bool ignores = false;
    std::optional<std::int32_t> exitCode;
  };

  // Test setup.
  int childPid = 4242;
  int ownPid = 77;
  int parentPid = 76;
  // ForkJob returns 0: the run takes the child's side.
  bool childSide = false;
  std::function<void()> onFork;
  // The command's end when nothing scripted comes first; nothing: it runs until stopped.
  std::optional<End> endsOnItsOwn;
  mutable std::deque<Interfaces::JobEvent> events;
  std::map<int, Answer> answers;
  // Members of the job outlive the command's answer to a stop signal until they are killed.
  bool membersNeedKill = false;
  bool killFails = false;
  std::exception_ptr executeError;

  // What happened: "fork", "signal SIGTERM", "follow stop", "reclaim terminal",
  // "prevent orphan", "execute <command> <argument>|<argument>...", "end by SIGINT".
  mutable std::vector<std::string> journal;
  mutable std::vector<Interfaces::Deadline> waitDeadlines;
  mutable std::vector<Interfaces::Deadline> stopDeadlines;
  // When each StopJob came.
  mutable std::vector<Interfaces::Deadline> stopTimes;
  // The journal's "signal ..." entries alone.
  std::vector<std::string> Signals() const;
  int Count(const std::string& entry) const;

  Interfaces::WaitResult ProcessWait(int pid, Interfaces::Deadline deadline) const override;
  bool ProcessShutdown(int pid, Interfaces::Deadline deadline) const override;
  bool ProcessKill(int pid) const override;
  int Fork() const override;
  int ForkJob() const override;
  Interfaces::JobEvent WaitForJobEvent(int pid, Interfaces::Deadline deadline) const override;
  void FollowJobStop(int pid) const override;
  Interfaces::JobEvent StopJob(int pid, int signal, Interfaces::Deadline deadline) const override;
  Interfaces::JobEvent AwaitJobEnd(int pid, Interfaces::Deadline deadline) const override;
  void ReapJob(int) const override {}
  void ReclaimTerminal(int pid) const override;
  void EndBySignal(int signal) const override;
  void PreventOrphanProcess() const override;
  void WaitForAnyEnd(const std::vector<int>& pids, Interfaces::Deadline until) const override;
  int GetCurrentPid() const override;
  int GetParentPid() const override;
  void Execute(const std::string& command,
               const std::vector<std::string>& arguments) const override;

 private:
  Interfaces::JobEvent Over() const;

  mutable std::optional<End> ended;
  mutable bool membersLeft = false;
};

// "SIGTERM" for 15.
std::string SignalName(int signal);

}  // namespace Testing
