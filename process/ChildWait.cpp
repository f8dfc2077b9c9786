#include "process/ChildWait.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "base/SleepFully.h"
#include "exceptions/XSystemError.h"

namespace Process {

PidDescriptor::PidDescriptor(int pid) : fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}

void PidDescriptor::Close() noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::optional<std::int32_t> EndedExitCode(int pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == 0) return std::nullopt;
      if (info.si_code == CLD_EXITED) return info.si_status;
      return 128 + info.si_status;
    }
    if (errno != EINTR) {
      const int savedErrno = errno;
      throw Exceptions::SystemErrorFromErrno(savedErrno, "waitpid failed");
    }
  }
}

void Reap(int pid) {
  while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
  }
}

PollOutcome AwaitReadable(int first, int second, Interfaces::Deadline deadline) {
  const auto remaining = deadline - std::chrono::steady_clock::now();
  // Rounded up, so the wait never ends just short of the deadline and spins.
  const auto timeout =
      std::min(std::chrono::ceil<std::chrono::milliseconds>(remaining),
               std::chrono::duration_cast<std::chrono::milliseconds>(PollInterval));
  pollfd entries[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
  const int ready =
      ::poll(entries, 2, static_cast<int>(std::max<std::int64_t>(timeout.count(), 0)));
  if (ready > 0) return PollOutcome::Ready;
  if (ready == 0 || errno == EINTR) return PollOutcome::TimedOut;
  return PollOutcome::Failed;
}

void GiveUpOnPoll(PidDescriptor& pidDescriptor) {
  if (pidDescriptor.IsOpen()) {
    pidDescriptor.Close();
  } else {
    Base::SleepFully(PollInterval);
  }
}

bool SignalJob(int pid, int signal) {
  if (::kill(-pid, signal) == 0) return true;
  if (errno != ESRCH) return false;
  return ::kill(pid, signal) == 0;
}

}  // namespace Process
