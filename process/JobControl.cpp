#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "base/SleepFully.h"
#include "exceptions/XSystemError.h"
#include "process/ChildWait.h"
#include "process/ForkRecord.h"
#include "process/ProcessControl.h"
#include "process/ValidateProcessId.h"

namespace Process {

namespace {

// The requests to stop that batch systems, CI runners, terminals and kill send; the launcher
// passes them on to the job instead of dying of them and leaving the job unsupervised.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&set, signal);
  return set;
}

// Handing the terminal's foreground to another group from outside the foreground raises
// SIGTTOU unless it is blocked.
sigset_t StopSignalsAndTerminalOutput() {
  sigset_t set = StopSignals();
  sigaddset(&set, SIGTTOU);
  return set;
}

bool HoldsTerminalForeground() {
  return ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

bool IsTerminalStop(int signal) {
  return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

// The signal that stopped the job that pid heads, when the terminal stopped it (Ctrl-Z, or a
// read or write from the background) and the launcher runs on that terminal, so that it takes
// part in the shell's job control; nothing otherwise. A stop by anyone else (SIGSTOP from an
// operator, a debugger) leaves the launcher waiting, as for a command that merely pauses.
std::optional<int> TerminalStopOf(int pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG) != 0) return std::nullopt;
  if (info.si_pid != pid || info.si_code != CLD_STOPPED) return std::nullopt;
  if (!IsTerminalStop(info.si_status) || ::isatty(STDIN_FILENO) != 1) return std::nullopt;
  return info.si_status;
}

// Gives the terminal on standard input to the process group; SIGTTOU is blocked meanwhile, as
// the caller may not hold the foreground itself.
void HandForegroundTo(pid_t group) {
  const sigset_t terminalOutput = StopSignalsAndTerminalOutput();
  sigset_t original;
  sigprocmask(SIG_BLOCK, &terminalOutput, &original);
  ::tcsetpgrp(STDIN_FILENO, group);
  sigprocmask(SIG_SETMASK, &original, nullptr);
}

// Owns a signalfd for the stop signals and SIGCHLD, which the caller keeps blocked: SIGCHLD wakes
// the wait when the job is stopped, which its pidfd does not tell.
class StopSignalDescriptor {
 public:
  StopSignalDescriptor() {
    sigset_t set = StopSignals();
    sigaddset(&set, SIGCHLD);
    fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
      const int savedErrno = errno;
      throw Exceptions::SystemErrorFromErrno(savedErrno, "signalfd failed");
    }
  }
  StopSignalDescriptor(const StopSignalDescriptor&) = delete;
  StopSignalDescriptor& operator=(const StopSignalDescriptor&) = delete;
  ~StopSignalDescriptor() noexcept { ::close(fd); }

  int Get() const { return fd; }

  // The next pending stop signal, or 0 when none is pending.
  int Take() const {
    signalfd_siginfo info{};
    if (::read(fd, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) return 0;
    return static_cast<int>(info.ssi_signo);
  }

 private:
  int fd;
};

// The members of a job that outlive its leader after a stop request are stopped with it. The
// leader is still unreaped here, so its pid cannot name another group yet.
void KillWhatIsLeftOfTheJob(int pid) {
  if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
}

}  // namespace

int ProcessControl::ForkJob() const {
  sigset_t held = StopSignalsAndTerminalOutput();
  sigaddset(&held, SIGCHLD);
  sigset_t original;
  sigprocmask(SIG_BLOCK, &held, &original);
  const bool foreground = HoldsTerminalForeground();
  const pid_t parentPid = ::getpid();
  const pid_t child = ::fork();
  if (child == -1) {
    const int savedErrno = errno;
    sigprocmask(SIG_SETMASK, &original, nullptr);
    throw Exceptions::SystemErrorFromErrno(savedErrno, "fork failed");
  }
  // Both sides set the group and the foreground, so whichever runs first, the command never
  // starts outside its group or behind the terminal. Failures are left alone: a child that has
  // already executed the command refuses setpgid, having done it itself.
  if (child == 0) {
    RecordFork(parentPid);
    ::setpgid(0, 0);
    if (foreground) ::tcsetpgrp(STDIN_FILENO, ::getpid());
    sigprocmask(SIG_SETMASK, &original, nullptr);
    return 0;
  }
  ::setpgid(child, child);
  if (foreground) ::tcsetpgrp(STDIN_FILENO, child);
  // Later launchers confirm the child's registry entry by when its /proc directory was made.
  LookUpAtStart(child);
  return child;
}

Interfaces::JobEvent ProcessControl::WaitForJobEvent(int pid, Interfaces::Deadline deadline) const {
  ValidateProcessId(pid);
  const StopSignalDescriptor stopSignals;
  PidDescriptor pidDescriptor(pid);
  for (;;) {
    if (const auto exitCode = EndedExitCode(pid)) {
      Reap(pid);
      return {Interfaces::JobEventKind::Ended, *exitCode, 0};
    }
    if (const auto stop = TerminalStopOf(pid)) {
      return {Interfaces::JobEventKind::Stopped, 0, *stop};
    }
    if (const int signal = stopSignals.Take(); signal != 0) {
      // A child's change of state: the checks above tell what it was.
      if (signal == SIGCHLD) continue;
      return {Interfaces::JobEventKind::StopRequested, 0, signal};
    }
    if (std::chrono::steady_clock::now() >= deadline) return {};
    // Without a pidfd the signal descriptor still wakes the wait; a child's end is then
    // noticed within PollInterval.
    if (AwaitReadable(pidDescriptor.Get(), stopSignals.Get(), deadline) == PollOutcome::Failed) {
      GiveUpOnPoll(pidDescriptor);
    }
  }
}

Interfaces::WaitResult ProcessControl::StopJob(int pid, int signal,
                                               Interfaces::Deadline deadline) const {
  ValidateProcessId(pid);
  if (!SignalJob(pid, signal)) return {errno == ESRCH, 0};
  PidDescriptor pidDescriptor(pid);
  for (;;) {
    if (const auto exitCode = EndedExitCode(pid)) {
      KillWhatIsLeftOfTheJob(pid);
      Reap(pid);
      return {true, *exitCode};
    }
    if (std::chrono::steady_clock::now() >= deadline) return {false, 0};
    if (AwaitReadable(pidDescriptor.Get(), -1, deadline) == PollOutcome::Failed) {
      GiveUpOnPoll(pidDescriptor);
    }
  }
}

bool ProcessControl::AwaitJobGone(int pid, Interfaces::Deadline deadline) const {
  ValidateProcessId(pid);
  // Signal 0 only asks: the group exists while any member does, zombies included, so its
  // number cannot have passed to another group yet.
  constexpr std::chrono::milliseconds kCheckInterval{2};
  while (::kill(-pid, 0) == 0 || errno != ESRCH) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Base::SleepFully(kCheckInterval);
  }
  return true;
}

void ProcessControl::WaitForAnyEnd(const std::vector<int>& pids, Interfaces::Deadline until) const {
  // Enough to wake on the first of many ends without running into the descriptor limit; the
  // wait is bounded by until either way.
  constexpr std::size_t kMostWatched = 256;
  std::vector<std::unique_ptr<PidDescriptor>> watched;
  std::vector<pollfd> entries;
  for (const int pid : pids) {
    if (pid <= 0) continue;
    if (watched.size() == kMostWatched) break;
    auto descriptor = std::make_unique<PidDescriptor>(pid);
    // No such process: it has ended already, which is what the caller waits for.
    if (!descriptor->IsOpen() && errno == ESRCH) return;
    if (!descriptor->IsOpen()) continue;
    entries.push_back({descriptor->Get(), POLLIN, 0});
    watched.push_back(std::move(descriptor));
  }
  for (auto now = std::chrono::steady_clock::now(); now < until;
       now = std::chrono::steady_clock::now()) {
    const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    const int ready = ::poll(entries.data(), entries.size(), static_cast<int>(timeout.count()));
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) {
      Base::SleepFully(until - std::chrono::steady_clock::now());
      return;
    }
  }
}

void ProcessControl::FollowJobStop(int pid) const {
  ValidateProcessId(pid);
  ReclaimTerminal(pid);
  // Stopped as the shell expects of a job stopped from the terminal; where SIGTSTP is ignored
  // (a shell without job control started us), SIGSTOP still stops, and the shell's SIGCONT
  // resumes us.
  struct sigaction terminalStop {};
  const bool stopsOnTstp =
      ::sigaction(SIGTSTP, nullptr, &terminalStop) == 0 && terminalStop.sa_handler == SIG_DFL;
  ::kill(::getpid(), stopsOnTstp ? SIGTSTP : SIGSTOP);
  // Running again: in the foreground (fg) the job gets the terminal back; in the background (bg)
  // it stays with the shell.
  if (HoldsTerminalForeground()) HandForegroundTo(pid);
  SignalJob(pid, SIGCONT);
}

void ProcessControl::ReclaimTerminal(int pid) const {
  if (::isatty(STDIN_FILENO) != 1 || ::tcgetpgrp(STDIN_FILENO) != pid) return;
  HandForegroundTo(::getpgrp());
}

}  // namespace Process
