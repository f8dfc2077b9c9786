#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "interfaces/IConfiguration.h"
#include "interfaces/IFileSystem.h"
#include "interfaces/ILogger.h"

namespace Configuration {

// The agent configuration file, read and checked once in the constructor, immutable after.
class Configuration final : public Interfaces::IConfiguration {
 public:
  // Throws XNullArgument for an empty service, XRuntimeError for an invalid CPU quota or an
  // agent file (or folder) that a user other than root may write or that root does not own
  // (AgentFileDistrust), and lets errors of the file system pass while the file is read.
  Configuration(std::shared_ptr<Interfaces::IFileSystem> fileSystem,
                std::shared_ptr<Interfaces::ILogger> logger);
  // Told each line of the file, numbered from 1, just before the line is read, so that a
  // checker can tie each record to its line. Must not throw.
  using LineListener = std::function<void(std::size_t lineNumber, const std::string& line)>;
  // The same, for the file at path instead of the agent file, so that a file can be checked
  // before it is put in place.
  Configuration(std::shared_ptr<Interfaces::IFileSystem> fileSystem,
                std::shared_ptr<Interfaces::ILogger> logger, std::filesystem::path path,
                LineListener lineListener = {});
  ~Configuration() override = default;

  bool ShareCore() const override;
  bool ReserveSmtSiblings() const override;
  std::uint32_t ManagedProcessCpuQuotaPercentage() const override;
  std::vector<std::uint32_t> CoreAssignmentSchema(
      const std::string& processName) const noexcept override;
  Interfaces::Timeout ProcessExecutionTimeout() const override;
  Interfaces::Timeout ProcessShutdownTimeout() const override;
  const Interfaces::ApplicationGroupMap& ApplicationGroups() const override;
  std::optional<std::uint32_t> ManagedProcessMemoryLimitInMegabytes() const override;
  std::optional<std::uint32_t> ManagedProcessTaskLimit() const override;

  // The agent file that the launcher reads.
  static constexpr const char* DefaultPath = "/etc/quorvane.d/agent.conf";
  // Process or group name to its configured cores, as read; the launcher asks only through
  // CoreAssignmentSchema, a report shows the map itself.
  const std::unordered_map<std::string, std::vector<std::uint32_t>>& CoreDistribution() const;

 private:
  // Reads the file, if there is one, line by line into the members.
  void Load();
  // Interprets the value of a key that passed the line rules; other keys are ignored.
  void Apply(const std::string& key, std::string& value);

  std::shared_ptr<Interfaces::IFileSystem> fileSystem;
  std::shared_ptr<Interfaces::ILogger> logger;
  std::filesystem::path path;
  LineListener lineListener;
  bool shareCore = false;
  bool reserveSmtSiblings = false;
  std::uint32_t managedProcessCpuQuotaPercentage = 0;
  std::unordered_map<std::string, std::vector<std::uint32_t>> coreDistribution;
  // The defaults also stand in for a bad value, so both uses read them from here.
  static constexpr Interfaces::Timeout DefaultExecutionTimeout{900};
  static constexpr Interfaces::Timeout DefaultShutdownTimeout{5};

  Interfaces::Timeout processExecutionTimeout = DefaultExecutionTimeout;
  Interfaces::Timeout processShutdownTimeout = DefaultShutdownTimeout;
  Interfaces::ApplicationGroupMap applicationGroups;
  std::optional<std::uint32_t> managedProcessMemoryLimitInMegabytes;
  std::optional<std::uint32_t> managedProcessTaskLimit;
};

}  // namespace Configuration
