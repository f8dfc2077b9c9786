#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "exceptions/XSystemError.h"
#include "process/ChildWait.h"
#include "process/ForkRecord.h"
#include "process/ProcessControl.h"
#include "process/ValidateProcessId.h"

namespace Process {

namespace {

// Once the command has ended, its group's other members are looked for this often: no
// descriptor tells of their end, and the look reads /proc.
constexpr std::chrono::milliseconds kMemberCheckInterval{10};

// The requests to stop that batch systems, CI runners, terminals and kill send.
bool IsStopSignal(int signal) {
  return signal == SIGTERM || signal == SIGINT || signal == SIGHUP || signal == SIGQUIT;
}

// Signals whose default action ends a process, besides the stop signals: batch systems send
// SIGUSR1, SIGUSR2 or SIGALRM as warnings, and none of them may end the launcher and leave the
// job unsupervised. SIGKILL and SIGSTOP cannot be taken; SIGPIPE is ignored instead (a closed
// log socket must not end supervision).
bool IsRelayedSignal(int signal) {
  switch (signal) {
    case SIGKILL:
    case SIGSTOP:
    case SIGPIPE:
    case SIGCHLD:
    case SIGCONT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
    case SIGWINCH:
      return false;
    default:
      return !IsStopSignal(signal);
  }
}

bool IgnoredByTheParent(int signal) {
  struct sigaction action {};
  return ::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// What the launcher takes through its signal descriptor: SIGTERM, its own stop signal, always;
// the others unless the parent ignored them (nohup, a script's background job), which leaves
// them ignored for the launcher and the command alike. The real-time signals glibc keeps for
// itself are left out.
const sigset_t& HandledSignals() {
  static const sigset_t handled = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGCHLD);
    for (int signal = 1; signal < NSIG; ++signal) {
      if (signal == SIGTERM || (signal >= 32 && signal < SIGRTMIN)) continue;
      if (!IsStopSignal(signal) && !IsRelayedSignal(signal)) continue;
      if (!IgnoredByTheParent(signal)) sigaddset(&set, signal);
    }
    return set;
  }();
  return handled;
}

// The controlling terminal, opened once; -1 without one. Not inherited by the command.
int ControllingTerminal() {
  static const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  return terminal;
}

bool InTerminalForeground() {
  const int terminal = ControllingTerminal();
  return terminal >= 0 && ::tcgetpgrp(terminal) == ::getpgrp();
}

// A shell's job: the launcher leads the foreground process group of its controlling terminal.
bool LeadsTerminalForeground() { return ::getpgrp() == ::getpid() && InTerminalForeground(); }

bool IsTerminalStop(int signal) {
  return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

bool HeadsItsGroup(int pid) { return ::getpgid(pid) == pid; }

// The signal that stopped the job that pid heads, when the terminal stopped it (Ctrl-Z, or a
// read or write from the background) and the job has a group of its own on the launcher's
// terminal, so that the launcher takes part in the shell's job control; nothing otherwise. A
// stop by anyone else (SIGSTOP from an operator, a debugger) leaves the launcher waiting, as
// for a command that merely pauses; a job in the launcher's own group stops with it.
std::optional<int> TerminalStopOf(int pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG) != 0) return std::nullopt;
  if (info.si_pid != pid || info.si_code != CLD_STOPPED) return std::nullopt;
  if (!IsTerminalStop(info.si_status) || ControllingTerminal() < 0 || !HeadsItsGroup(pid)) {
    return std::nullopt;
  }
  return info.si_status;
}

// Gives the controlling terminal to the process group; SIGTTOU is blocked meanwhile, as the
// caller may not hold the foreground itself.
void HandForegroundTo(pid_t group) {
  sigset_t terminalOutput;
  sigemptyset(&terminalOutput);
  sigaddset(&terminalOutput, SIGTTOU);
  sigset_t original;
  sigprocmask(SIG_BLOCK, &terminalOutput, &original);
  ::tcsetpgrp(ControllingTerminal(), group);
  sigprocmask(SIG_SETMASK, &original, nullptr);
}

Interfaces::JobEvent EndedEvent(const ChildEnd& end) {
  return {Interfaces::JobEventKind::Ended, end.exitCode, end.signal};
}

}  // namespace

int ProcessControl::ForkJob() const {
  sigset_t held = HandledSignals();
  sigaddset(&held, SIGTTOU);
  sigset_t original;
  sigprocmask(SIG_BLOCK, &held, &original);
  // An ignored SIGCHLD would have the kernel reap the child before the launcher could wait.
  ::signal(SIGCHLD, SIG_DFL);
  struct sigaction callersPipe {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &callersPipe);
  const bool foreground = LeadsTerminalForeground();
  const bool ownGroup = foreground || !InTerminalForeground();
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
    if (ownGroup) ::setpgid(0, 0);
    if (foreground) ::tcsetpgrp(ControllingTerminal(), ::getpid());
    ::sigaction(SIGPIPE, &callersPipe, nullptr);
    // The time-out's SIGTERM reaches the command at its default action, whatever the caller set.
    ::signal(SIGTERM, SIG_DFL);
    sigdelset(&original, SIGTERM);
    sigprocmask(SIG_SETMASK, &original, nullptr);
    return 0;
  }
  // A new child waits on its parent's CPU until the parent sleeps, and its placement is what
  // stands between the launch and its command: it goes first, and this side's bookkeeping
  // follows once the child moves to its core or waits, instead of adding to every launch.
  ::sched_yield();
  if (ownGroup) ::setpgid(child, child);
  if (foreground) ::tcsetpgrp(ControllingTerminal(), child);
  // Later launchers confirm the child's registry entry by when its /proc directory was made.
  LookUpAtStart(child);
  return child;
}

Interfaces::JobEvent ProcessControl::WaitForJobEvent(int pid, Interfaces::Deadline deadline) const {
  ValidateProcessId(pid);
  Watch watch(pollInterval);
  // SIGCHLD wakes the wait when the job is stopped, which its pidfd does not tell.
  watch.AddSignals(HandledSignals());
  watch.AddProcess(pid);
  const bool sharesOurGroup = !HeadsItsGroup(pid);
  for (;;) {
    if (const auto end = ObserveEnd(pid)) return EndedEvent(*end);
    if (const auto stop = TerminalStopOf(pid)) {
      return {Interfaces::JobEventKind::Stopped, 0, *stop};
    }
    if (const auto taken = watch.TakeSignal()) {
      // A child's change of state: the checks above tell what it was.
      if (taken->number == SIGCHLD) continue;
      // Ctrl-C, Ctrl-\ or a hang-up of the terminal reached the job in our group as well; the
      // job decides what they mean, as under a shell.
      if (sharesOurGroup && taken->fromKernel) continue;
      if (IsStopSignal(taken->number)) {
        return {Interfaces::JobEventKind::StopRequested, 0, taken->number};
      }
      SignalJob(pid, taken->number);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return {};
    watch.Wait(deadline);
  }
}

Interfaces::JobEvent ProcessControl::StopJob(int pid, int signal,
                                             Interfaces::Deadline deadline) const {
  ValidateProcessId(pid);
  SignalJob(pid, signal);
  SignalJob(pid, SIGCONT);
  return AwaitJobEnd(pid, deadline);
}

Interfaces::JobEvent ProcessControl::AwaitJobEnd(int pid, Interfaces::Deadline deadline) const {
  ValidateProcessId(pid);
  Watch watch(pollInterval);
  watch.AddProcess(pid);
  for (;;) {
    const auto end = ObserveEnd(pid);
    // The command is left unreaped while its group's members finish, so that its pid, and the
    // group's number with it, passes to no other process meanwhile.
    if (end && !JobHasOtherMembers(pid)) return EndedEvent(*end);
    if (std::chrono::steady_clock::now() >= deadline) return {};
    watch.Wait(deadline, end ? kMemberCheckInterval : pollInterval);
  }
}

void ProcessControl::ReapJob(int pid) const {
  ValidateProcessId(pid);
  // Never waits: a child the kill could not end (stuck in the kernel) is left to init.
  while (::waitpid(pid, nullptr, WNOHANG) == -1 && errno == EINTR) {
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
  if (LeadsTerminalForeground()) HandForegroundTo(pid);
  SignalJob(pid, SIGCONT);
}

void ProcessControl::ReclaimTerminal(int pid) const {
  const int terminal = ControllingTerminal();
  if (terminal < 0 || ::tcgetpgrp(terminal) != pid) return;
  HandForegroundTo(::getpgrp());
}

void ProcessControl::EndBySignal(int signal) const {
  // The command's core, if any, is its own; the launcher's would only litter the directory.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::raise(signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

}  // namespace Process
