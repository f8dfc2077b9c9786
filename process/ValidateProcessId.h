#pragma once

#include "exceptions/XInvalidArgument.h"

namespace Process {

// Shared by the process and cgroup services; pids below 1 address process groups in kill().
inline void ValidateProcessId(int pid) {
  if (pid <= 0) throw Exceptions::XInvalidArgument("pid", "must be greater than 0");
}

}  // namespace Process
