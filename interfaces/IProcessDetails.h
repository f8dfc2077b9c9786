#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Interfaces {

// What a report shows about a process beyond its identity: how it was invoked and how long it
// has run. Abstract so tests can describe processes that do not exist.
class IProcessDetails {
 public:
  IProcessDetails() = default;
  IProcessDetails(const IProcessDetails&) = delete;
  IProcessDetails& operator=(const IProcessDetails&) = delete;
  virtual ~IProcessDetails() = default;

  // The process's argument vector as the kernel keeps it; empty for a process without one (a
  // kernel thread, a zombie). XInvalidArgument ("pid", "must be greater than 0") for a pid
  // below 1; XInvalidArgument or XRuntimeError when the process is gone or may not be read.
  virtual std::vector<std::string> GetProcessCommandLine(int pid) const = 0;
  // How long ago a process with this start time (clock ticks after boot) started; zero for a
  // start time after now. XInvalidArgument or XRuntimeError when the clock cannot be read.
  virtual std::chrono::seconds GetTimeSinceStart(std::uint64_t startTime) const = 0;
  // Whether this process runs as root, which may see every user's processes and files.
  virtual bool RunsAsRoot() const = 0;
};

}  // namespace Interfaces
