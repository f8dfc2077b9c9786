#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "interfaces/Types.h"

namespace Interfaces {

// Places the calling process on the CPUs: on one core shared through the core registries, or
// in a CPU-quota cgroup of its own.
class ICoreManager {
 public:
  ICoreManager() = default;
  ICoreManager(const ICoreManager&) = delete;
  ICoreManager& operator=(const ICoreManager&) = delete;
  virtual ~ICoreManager() = default;

  // Chooses a core for the calling process and registers it there; nothing when none could be
  // chosen by the deadline (or there is no candidate). Lock errors pass through.
  virtual std::optional<std::uint32_t> SelectCoreForProcess(const std::string& processName,
                                                            Deadline deadline) const = 0;
  // Returns once pid sits in a CPU-quota cgroup below parentCgroup; throws otherwise.
  virtual void AssignQuotaCgroupForProcess(const std::string& processName, int pid,
                                           std::uint64_t startTime, const std::string& parentCgroup,
                                           Deadline deadline) const = 0;
  // Removes the cgroup that the placement of processName made for the process pid started at
  // startTime (its core's or its quota's), once that process has ended. A cgroup still in use
  // or already gone stays as it is; a later placement there cleans up what is left.
  virtual void RemoveCommandCgroupForProcess(const std::string& processName, int pid,
                                             std::uint64_t startTime,
                                             const std::string& parentCgroup) const = 0;
};

}  // namespace Interfaces
