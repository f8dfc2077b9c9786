#include "process/ProcessManager.h"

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
#include "process/ValidateProcessId.h"

namespace Process {

namespace {

using std::chrono::steady_clock;

// Who forked this process through Fork(): getppid() cannot tell, as it already names the reaper
// when the parent died before the child asked. The child's own pid is kept too, so a process
// forked from it by other means does not take its grandparent for its parent.
struct ForkRecord {
  pid_t child = 0;
  pid_t parent = 0;
};
ForkRecord forkRecord;

constexpr std::chrono::milliseconds PollInterval{1000};

Interfaces::WaitResult EndedResult(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {true, 128 + WTERMSIG(status)};
  return {true, 1};
}

// Owns a pidfd; closing it never throws, and a failed close leaves nothing to release.
class PidDescriptor {
 public:
  explicit PidDescriptor(int pid) : fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
  PidDescriptor(const PidDescriptor&) = delete;
  PidDescriptor& operator=(const PidDescriptor&) = delete;
  ~PidDescriptor() noexcept { Close(); }

  bool IsOpen() const { return fd >= 0; }
  int Get() const { return fd; }
  void Close() noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

 private:
  int fd;
};

// A signal does not shorten the interval: the sleep resumes for the time that is left.
void SleepFully(std::chrono::nanoseconds interval) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval);
  timespec request{static_cast<time_t>(seconds.count()),
                   static_cast<long>((interval - seconds).count())};
  timespec remaining{};
  while (nanosleep(&request, &remaining) == -1 && errno == EINTR) request = remaining;
}

enum class PollOutcome { Ready, TimedOut, Failed };

// Waits until the child becomes waitable, the deadline comes or one interval has passed,
// whichever is first.
PollOutcome AwaitChildEnd(const PidDescriptor& pidDescriptor, Interfaces::Deadline deadline) {
  const auto remaining = deadline - steady_clock::now();
  // Rounded up, so the wait never ends just short of the deadline and spins.
  const auto timeout =
      std::min(std::chrono::ceil<std::chrono::milliseconds>(remaining), PollInterval);
  pollfd entry{pidDescriptor.Get(), POLLIN, 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(timeout.count(), 0)));
  if (ready > 0) return PollOutcome::Ready;
  if (ready == 0 || errno == EINTR) return PollOutcome::TimedOut;
  return PollOutcome::Failed;
}

}  // namespace

ProcessManager::ProcessManager(std::shared_ptr<Interfaces::IFileSystem> fileSystemService,
                               std::shared_ptr<Interfaces::ISystemResources> systemResourcesService)
    : fileSystem(std::move(fileSystemService)), systemResources(std::move(systemResourcesService)) {
  Exceptions::RequireService(fileSystem, "fileSystem");
  Exceptions::RequireService(systemResources, "systemResources");
}

bool ProcessManager::IsProcessAlive(int pid) const {
  ValidateProcessId(pid);
  return ::kill(pid, 0) == 0;
}

Interfaces::WaitResult ProcessManager::ProcessWait(int pid, Interfaces::Deadline deadline) const {
  ValidateProcessId(pid);
  if (steady_clock::now() >= deadline) return {false, 0};
  // The pidfd turns readable the moment the child ends; without one (older kernels, filtered
  // system calls) the loop falls back to checking once a second.
  PidDescriptor pidDescriptor(pid);
  bool reportedReady = false;
  for (;;) {
    if (steady_clock::now() >= deadline) return {false, 0};
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) return EndedResult(status);
    if (waited < 0 && errno != EINTR) {
      const int savedErrno = errno;
      throw Exceptions::SystemErrorFromErrno(savedErrno, "waitpid failed");
    }
    // A descriptor that reports an end waitpid cannot see would make this loop spin.
    if (reportedReady && waited == 0) pidDescriptor.Close();
    reportedReady = false;
    if (pidDescriptor.IsOpen()) {
      const PollOutcome outcome = AwaitChildEnd(pidDescriptor, deadline);
      if (outcome != PollOutcome::Failed) {
        reportedReady = outcome == PollOutcome::Ready;
        continue;
      }
      pidDescriptor.Close();
    }
    SleepFully(PollInterval);
  }
}

bool ProcessManager::ProcessShutdown(int pid, Interfaces::Deadline deadline) const {
  if (!IsProcessAlive(pid)) return true;
  if (::kill(pid, SIGTERM) == -1) return errno == ESRCH;
  return ProcessWait(pid, deadline).first;
}

bool ProcessManager::ProcessKill(int pid) const {
  // kill() reads 0 and -1 as process groups: -1 would reach every process we may signal.
  ValidateProcessId(pid);
  return ::kill(pid, SIGKILL) == 0;
}

int ProcessManager::Fork() const {
  const pid_t parentPid = ::getpid();
  const pid_t child = ::fork();
  if (child == -1) {
    const int savedErrno = errno;
    throw Exceptions::SystemErrorFromErrno(savedErrno, "fork failed");
  }
  if (child == 0) forkRecord = ForkRecord{::getpid(), parentPid};
  return child;
}

void ProcessManager::PreventOrphanProcess() const {
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) == -1) {
    const int savedErrno = errno;
    throw Exceptions::SystemErrorFromErrno(savedErrno, "prctl failed");
  }
  // The death signal covers only a parent that dies from now on; one that died before prctl
  // took effect has already left us with another parent and would never send it.
  if (forkRecord.child == ::getpid() && ::getppid() != forkRecord.parent) ::raise(SIGTERM);
}

int ProcessManager::GetCurrentPid() const { return ::getpid(); }

void ProcessManager::Execute(const std::string& command,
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
