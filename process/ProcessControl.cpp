#include "process/ProcessControl.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "exceptions/RequireService.h"
#include "exceptions/XSystemError.h"
#include "process/ChildWait.h"
#include "process/ForkRecord.h"
#include "process/ValidateProcessId.h"

namespace Process {

namespace {

using std::chrono::steady_clock;

Interfaces::WaitResult EndedResult(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {true, 128 + WTERMSIG(status)};
  return {true, 1};
}

}  // namespace

ProcessControl::ProcessControl(std::shared_ptr<Interfaces::IFileSystem> fileSystemService,
                               std::chrono::milliseconds interval)
    : fileSystem(std::move(fileSystemService)), pollInterval(interval) {
  Exceptions::RequireService(fileSystem, "fileSystem");
}

Interfaces::WaitResult ProcessControl::ProcessWait(int pid, Interfaces::Deadline deadline) const {
  ValidateProcessId(pid);
  Watch watch(pollInterval);
  watch.AddProcess(pid);
  for (;;) {
    if (steady_clock::now() >= deadline) return {false, 0};
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) return EndedResult(status);
    if (waited < 0 && errno != EINTR) {
      const int savedErrno = errno;
      throw Exceptions::SystemErrorFromErrno(savedErrno, "waitpid failed");
    }
    watch.Wait(deadline);
  }
}

bool ProcessControl::ProcessShutdown(int pid, Interfaces::Deadline deadline) const {
  ValidateProcessId(pid);
  // Gone, or another user's: nothing to send.
  if (::kill(pid, 0) != 0) return true;
  if (StopJob(pid, SIGTERM, deadline).kind != Interfaces::JobEventKind::Ended) return false;
  Reap(pid);
  return true;
}

bool ProcessControl::ProcessKill(int pid) const {
  // kill() reads 0 and -1 as process groups: -1 would reach every process we may signal.
  ValidateProcessId(pid);
  return SignalJob(pid, SIGKILL);
}

int ProcessControl::Fork() const {
  const pid_t parentPid = ::getpid();
  const pid_t child = ::fork();
  if (child == -1) {
    const int savedErrno = errno;
    throw Exceptions::SystemErrorFromErrno(savedErrno, "fork failed");
  }
  if (child == 0) RecordFork(parentPid);
  return child;
}

void ProcessControl::PreventOrphanProcess() const {
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) == -1) {
    const int savedErrno = errno;
    throw Exceptions::SystemErrorFromErrno(savedErrno, "prctl failed");
  }
  // The death signal covers only a parent that dies from now on; one that died before prctl
  // took effect has already left us with another parent and would never send it.
  if (ParentDiedSinceFork()) ::raise(SIGTERM);
}

// The directory of a process made now bears the time of this look-up, which ProcessIdentity
// compares with the start time a registry entry records.
void ProcessControl::LookUpAtStart(int pid) const noexcept {
  try {
    fileSystem->FindStatusChangeTime(std::filesystem::path("/proc") / std::to_string(pid));
  } catch (const std::exception&) {
    // Without it the child's identity is confirmed by its stat line instead.
  }
}

namespace {

// Whether pid names no process, or one that has ended and is not reaped yet.
bool HasEnded(int pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd entry{fd, POLLIN, 0};
  const bool ended = ::poll(&entry, 1, 0) > 0;
  ::close(fd);
  return ended;
}

}  // namespace

void ProcessControl::WaitForAnyEnd(const std::vector<int>& pids, Interfaces::Deadline until) const {
  // Enough to wake on the first of many ends without running into the descriptor limit; the
  // wait is bounded by until either way.
  constexpr std::size_t kMostWatched = 256;
  Watch watch(pollInterval);
  std::size_t watched = 0;
  for (const int pid : pids) {
    if (pid <= 0) continue;
    if (watched == kMostWatched) break;
    // A process that has ended already (gone, or a zombie, whose descriptor is readable at once)
    // is still what the caller waits for when something else keeps its place (its cgroup holds
    // what it started): watching it would only make every wait return at once.
    if (HasEnded(pid) || !watch.AddProcess(pid)) continue;
    ++watched;
  }
  while (steady_clock::now() < until) {
    if (watch.Wait(until)) return;
  }
}

int ProcessControl::GetCurrentPid() const { return ::getpid(); }

int ProcessControl::GetParentPid() const { return ::getppid(); }

void ProcessControl::Execute(const std::string& command,
                             const std::vector<std::string>& arguments) const {
  std::vector<std::vector<char>> copies;
  copies.reserve(arguments.size() + 1);
  copies.emplace_back(command.begin(), command.end());
  for (const auto& argument : arguments) copies.emplace_back(argument.begin(), argument.end());
  std::vector<char*> argumentVector;
  argumentVector.reserve(copies.size() + 1);
  for (auto& copy : copies) {
    copy.push_back('\0');
    argumentVector.push_back(copy.data());
  }
  argumentVector.push_back(nullptr);
  ::execvp(argumentVector[0], argumentVector.data());
  const int savedErrno = errno;
  throw Exceptions::SystemErrorFromErrno(savedErrno, "execvp failed");
}

}  // namespace Process
