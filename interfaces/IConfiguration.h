#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/Types.h"

namespace Interfaces {

// The settings of the agent configuration file, read once at start-up.
class IConfiguration {
 public:
  IConfiguration() = default;
  IConfiguration(const IConfiguration&) = delete;
  IConfiguration& operator=(const IConfiguration&) = delete;
  virtual ~IConfiguration() = default;

  // Whether children may share a core with related processes.
  virtual bool ShareCore() const = 0;
  // Whether the SMT siblings of a physical core count as one CPU for the placement rules, so
  // that related processes never run on two siblings of one core.
  virtual bool ReserveSmtSiblings() const = 0;
  // CPU quota per managed child in percent of one CPU; 0 when none is configured.
  virtual std::uint32_t ManagedProcessCpuQuotaPercentage() const = 0;
  // The cores configured for the process name, directly or through its groups, each once.
  virtual std::vector<std::uint32_t> CoreAssignmentSchema(
      const std::string& processName) const noexcept = 0;
  // How long a child may run.
  virtual Timeout ProcessExecutionTimeout() const = 0;
  // How long a child is given to stop after being asked to.
  virtual Timeout ProcessShutdownTimeout() const = 0;
  // The configured application groups; valid as long as the configuration lives.
  virtual const ApplicationGroupMap& ApplicationGroups() const = 0;
  // The memory a managed command's job may use, in megabytes; nothing for no limit.
  virtual std::optional<std::uint32_t> ManagedProcessMemoryLimitInMegabytes() const = 0;
  // How many tasks a managed command's job may have at once; nothing for no limit.
  virtual std::optional<std::uint32_t> ManagedProcessTaskLimit() const = 0;
};

}  // namespace Interfaces
