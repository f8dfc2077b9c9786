#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Interfaces {

// A point of the monotonic clock; every waiting operation gives up once it has passed.
using Deadline = std::chrono::steady_clock::time_point;
static_assert(std::is_same_v<Deadline::duration, std::chrono::nanoseconds>);

// A duration in whole seconds.
using Timeout = std::chrono::seconds;

// (the child ended before the deadline, its exit code or 128 plus the signal number).
using WaitResult = std::pair<bool, std::int32_t>;

// What ended a wait for a job: the command's end, a stop request that reached the launcher, the
// deadline, or the job stopped from the terminal.
enum class JobEventKind { Ended, StopRequested, DeadlinePassed, Stopped };

struct JobEvent {
  JobEventKind kind = JobEventKind::DeadlinePassed;
  // Ended: the command's exit code, or 128 plus the signal number that ended it.
  std::int32_t exitCode = 0;
  // StopRequested: the signal the launcher received. Stopped: the signal that stopped the job.
  // Ended: the signal that ended the command, 0 when it exited.
  int signal = 0;
};

// Group name to the names of the applications in that group.
using ApplicationGroupMap = std::unordered_map<std::string, std::vector<std::string>>;

// The timeout is taken as an argument, so it is read before the clock.
inline Deadline DeadlineAfter(Timeout timeout) {
  return std::chrono::steady_clock::now() + timeout;
}

}  // namespace Interfaces
