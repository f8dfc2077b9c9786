#include "configuration/Configuration.h"

#include "exceptions/XRuntimeError.h"

namespace Configuration {

Configuration::Configuration(std::shared_ptr<Interfaces::IFileSystem> fileSystemService,
                             std::shared_ptr<Interfaces::ILogger> loggerService)
    : fileSystem(std::move(fileSystemService)), logger(std::move(loggerService)) {}

bool Configuration::ShareCore() const {
  throw Exceptions::XRuntimeError("Configuration::ShareCore is not built yet");
}

std::uint32_t Configuration::ManagedProcessCpuQuotaPercentage() const {
  throw Exceptions::XRuntimeError(
      "Configuration::ManagedProcessCpuQuotaPercentage is not built yet");
}

std::vector<std::uint32_t> Configuration::CoreAssignmentSchema(const std::string&) const noexcept {
  return {};
}

Interfaces::Timeout Configuration::ProcessExecutionTimeout() const {
  throw Exceptions::XRuntimeError("Configuration::ProcessExecutionTimeout is not built yet");
}

Interfaces::Timeout Configuration::ProcessShutdownTimeout() const {
  throw Exceptions::XRuntimeError("Configuration::ProcessShutdownTimeout is not built yet");
}

const Interfaces::ApplicationGroupMap& Configuration::ApplicationGroups() const {
  return applicationGroups;
}

}  // namespace Configuration
