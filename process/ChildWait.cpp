#include "process/ChildWait.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/SleepFully.h"
#include "exceptions/XSystemError.h"

namespace Process {

Watch::Watch(std::chrono::milliseconds interval) : pollInterval(interval) {}

Watch::~Watch() noexcept {
  for (const int fd : processDescriptors) ::close(fd);
  if (signalDescriptor >= 0) ::close(signalDescriptor);
}

bool Watch::AddProcess(int pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    processDescriptors.push_back(fd);
    return true;
  }
  // Without a pidfd (an older kernel, a filtered system call) the interval stands in for it.
  return errno != ESRCH;
}

void Watch::AddSignals(const sigset_t& set) {
  signalDescriptor = ::signalfd(signalDescriptor, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalDescriptor < 0) {
    const int savedErrno = errno;
    throw Exceptions::SystemErrorFromErrno(savedErrno, "signalfd failed");
  }
}

std::optional<Watch::TakenSignal> Watch::TakeSignal() {
  if (signalDescriptor < 0) return std::nullopt;
  signalfd_siginfo info{};
  if (::read(signalDescriptor, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) {
    return std::nullopt;
  }
  return TakenSignal{static_cast<int>(info.ssi_signo), info.ssi_code == SI_KERNEL};
}

bool Watch::Wait(Interfaces::Deadline deadline, std::chrono::milliseconds interval) {
  const auto remaining = deadline - std::chrono::steady_clock::now();
  if (remaining <= std::chrono::nanoseconds::zero()) return false;
  // Rounded up, so the wait never ends just short of the deadline and spins.
  const auto timeout =
      std::min({std::chrono::ceil<std::chrono::milliseconds>(remaining), interval, pollInterval});
  if (pollFailed) {
    Base::SleepFully(timeout);
    return false;
  }
  std::vector<pollfd> entries;
  entries.reserve(processDescriptors.size() + 1);
  for (const int fd : processDescriptors) entries.push_back({fd, POLLIN, 0});
  if (signalDescriptor >= 0) entries.push_back({signalDescriptor, POLLIN, 0});
  const int ready = ::poll(entries.data(), entries.size(), static_cast<int>(timeout.count()));
  if (ready < 0) {
    if (errno != EINTR) pollFailed = true;
    return false;
  }
  if (ready == 0) return false;
  // An ended process's pidfd stays readable: it has told what it can.
  for (std::size_t index = 0; index < processDescriptors.size(); ++index) {
    if (entries[index].revents != 0) {
      ::close(processDescriptors[index]);
      processDescriptors[index] = -1;
    }
  }
  processDescriptors.erase(std::remove(processDescriptors.begin(), processDescriptors.end(), -1),
                           processDescriptors.end());
  return true;
}

std::optional<ChildEnd> ObserveEnd(int pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == 0) return std::nullopt;
      if (info.si_code == CLD_EXITED) return ChildEnd{info.si_status, 0};
      return ChildEnd{128 + info.si_status, info.si_status};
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

bool SignalJob(int pid, int signal) {
  if (::kill(-pid, signal) == 0) return true;
  // Only a missing group falls back to the pid; StopJob reads the errno left here.
  if (errno != ESRCH) return false;
  return ::kill(pid, signal) == 0;
}

namespace {

// The process group in a /proc/<pid>/stat line: the third field after the command name, which
// ends at the last ')'. Nothing for a zombie: it has ended, and only waits for its reaper.
std::optional<long> GroupInStatLine(const char* line) {
  const char* close = std::strrchr(line, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == 'Z') return std::nullopt;
  // ") S <ppid> <pgrp>"
  const char* field = close + 1;
  for (int blanks = 0; blanks < 2; ++blanks) {
    field = std::strchr(field + 1, ' ');
    if (field == nullptr) return std::nullopt;
  }
  return std::strtol(field + 1, nullptr, 10);
}

}  // namespace

bool JobHasOtherMembers(int pid) {
  // kill(-pid, 0) cannot tell: an unreaped leader keeps its group in existence by itself.
  if (::getpgid(pid) != pid) return false;
  DIR* proc = ::opendir("/proc");
  // Without /proc the members cannot be seen; they are taken as gone rather than waited for.
  if (proc == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long other = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || other == pid) continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char line[512];
    const ssize_t count = ::read(fd, line, sizeof(line) - 1);
    ::close(fd);
    if (count <= 0) continue;
    line[count] = '\0';
    if (GroupInStatLine(line) == pid) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace Process
