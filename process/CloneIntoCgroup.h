#pragma once

#include <optional>

namespace Process {

// A child made by CloneIntoCgroup: its pid (0 in the child) and, in the parent, a pidfd of it.
struct ClonedChild {
  int pid = 0;
  int pidDescriptor = -1;
};

// Forks the caller into the cgroup version 2 directory open at cgroupDescriptor, the child
// starting there, so that no move of it ever happens, and with a pidfd of it (clone3 with
// CLONE_INTO_CGROUP and CLONE_PIDFD, Linux 5.7 and later). Nothing when the kernel offers no
// such fork here (an older kernel, a system call filter, a directory that is no cgroup version 2
// one): the caller then forks and moves the child as before. Throws XSystemError "clone3
// failed" when the fork itself fails (no memory, the task limit reached). Like fork, for a
// caller with one thread.
std::optional<ClonedChild> CloneIntoCgroup(int cgroupDescriptor);

}  // namespace Process
