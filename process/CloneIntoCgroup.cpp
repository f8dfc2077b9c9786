#include "process/CloneIntoCgroup.h"

// Before <linux/sched.h>, whose clone flags then match glibc's own definitions.
#include <sched.h>
// clang-format off
#include <linux/sched.h>
// clang-format on
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "exceptions/XSystemError.h"

namespace Process {

namespace {

// The kernel's refusals of the call or its flags, as opposed to a failure of the fork: an older
// kernel (ENOSYS, E2BIG, EINVAL), a filter (EPERM, ENOSYS), or a descriptor it will not clone
// into (EBADF for anything but a cgroup version 2 directory, EOPNOTSUPP for a threaded cgroup,
// EBUSY for one with controllers of its children enabled, EACCES).
bool KernelRefuses(int error) {
  switch (error) {
    case ENOSYS:
    case E2BIG:
    case EINVAL:
    case EPERM:
    case EBADF:
    case EOPNOTSUPP:
    case EBUSY:
    case EACCES:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<ClonedChild> CloneIntoCgroup(int cgroupDescriptor) {
  if (cgroupDescriptor < 0) return std::nullopt;
  int pidDescriptor = -1;
  clone_args arguments{};
  arguments.flags = CLONE_INTO_CGROUP | CLONE_PIDFD;
  arguments.pidfd = reinterpret_cast<std::uintptr_t>(&pidDescriptor);
  arguments.exit_signal = SIGCHLD;
  arguments.cgroup = static_cast<std::uint64_t>(cgroupDescriptor);
  // glibc has no wrapper; the raw call returns in both processes like fork.
  const long child = ::syscall(SYS_clone3, &arguments, sizeof arguments);
  if (child == 0) return ClonedChild{0, -1};
  if (child > 0) return ClonedChild{static_cast<int>(child), pidDescriptor};
  const int savedErrno = errno;
  if (KernelRefuses(savedErrno)) return std::nullopt;
  throw Exceptions::SystemErrorFromErrno(savedErrno, "clone3 failed");
}

}  // namespace Process
