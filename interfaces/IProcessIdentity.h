#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace Interfaces {

// Who a pid is, from /proc: whether it exists, its program and when it started. Operations
// taking a pid throw XInvalidArgument ("pid", "must be greater than 0") for a pid below 1.
class IProcessIdentity {
 public:
  IProcessIdentity() = default;
  IProcessIdentity(const IProcessIdentity&) = delete;
  IProcessIdentity& operator=(const IProcessIdentity&) = delete;
  virtual ~IProcessIdentity() = default;

  // Whether a process with that pid exists and may be signalled (zombies included).
  virtual bool IsProcessAlive(int pid) const = 0;
  // The executable file of a live process. XInvalidArgument when it is not alive.
  virtual std::filesystem::path GetProcessExecutablePath(int pid) const = 0;
  // The start time of a live process in clock ticks after boot. XInvalidArgument when it is
  // not alive; XSystemError or XInvalidArgument when its stat line cannot be parsed.
  virtual std::uint64_t GetProcessStartTime(int pid) const = 0;
  // GetProcessStartTime, with nothing for a process that is not alive instead of the error: a
  // registry scan asks this of every entry it counts, many of them of ended processes, and an
  // exception costs more than the read.
  virtual std::optional<std::uint64_t> FindProcessStartTime(int pid) const = 0;
  // Whether pid is the process that started at startTime (clock ticks after boot, as
  // GetProcessStartTime gives it) and still runs: the identity of a registry entry. A zombie has
  // ended and is not. A process that took the pid within the clock tick of startTime is
  // indistinguishable and counts as the same. Errors as FindProcessStartTime.
  virtual bool IsProcessStartedAt(int pid, std::uint64_t startTime) const = 0;
};

}  // namespace Interfaces
