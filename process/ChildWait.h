#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "interfaces/Types.h"

// The one wait of supervision and what its callers check between waits, shared by the
// ProcessControl source files.
namespace Process {

// The longest single wait where no descriptor can tell of an end: without a pidfd the end of a
// process is noticed this late.
inline constexpr std::chrono::milliseconds DefaultPollInterval{1000};

// Waits for the end of processes (their pidfds), for signals the caller keeps blocked (a
// signalfd) and for a deadline, whichever comes first. A process whose end was reported is
// watched no further, since its pidfd stays readable; where no pidfd can be had, or poll
// fails, the wait wakes every interval instead, so that the caller's own check sees the end.
class Watch {
 public:
  explicit Watch(std::chrono::milliseconds pollInterval);
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() noexcept;

  // Watches the end of pid. False when there is no such process: it has ended and was reaped.
  bool AddProcess(int pid);
  // Takes the signals of set, which the caller keeps blocked, through a signalfd.
  // XSystemError "signalfd failed".
  void AddSignals(const sigset_t& set);
  // The next pending signal of that set, with its origin; nothing when none is pending.
  struct TakenSignal {
    int number = 0;
    // The kernel sent it (the terminal's keys, a hang-up), not a process.
    bool fromKernel = false;
  };
  std::optional<TakenSignal> TakeSignal();
  // Waits until a watched descriptor turns readable, the deadline comes or the interval (at
  // most the poll interval) has passed. True when a descriptor turned readable.
  bool Wait(Interfaces::Deadline deadline, std::chrono::milliseconds interval);
  bool Wait(Interfaces::Deadline deadline) { return Wait(deadline, pollInterval); }

 private:
  std::chrono::milliseconds pollInterval;
  std::vector<int> processDescriptors;
  int signalDescriptor = -1;
  bool pollFailed = false;
};

// How a child ended, once it has: its exit code (128 plus the signal number for a signal) and
// the signal, 0 when it exited. The child is left unreaped, so its pid and process group stay
// reserved; nothing while it runs. XSystemError "waitpid failed" when pid is no child.
struct ChildEnd {
  std::int32_t exitCode = 0;
  int signal = 0;
};
std::optional<ChildEnd> ObserveEnd(int pid);

// Reaps a child that ObserveEnd saw end.
void Reap(int pid);

// Sends signal to the process group that pid heads, or to pid alone when it heads none.
bool SignalJob(int pid, int signal);

// Whether the job that pid heads has running members left besides pid itself, which may be an
// unreaped child that has ended; a member that has ended and waits for its reaper does not
// count. Always false for a pid that heads no process group of its own.
bool JobHasOtherMembers(int pid);

}  // namespace Process
