/*
 * Turns the configuration file into the facts a report shows, in two steps. Loading runs the
 * Configuration constructor with a logger that keeps its records; describing copies the outcome
 * into plain values. LoadedSettings carries the outcome between the two, so a refusal travels as
 * text instead of as an exception.
 */
#include "status/Settings.h"

#include <exception>

namespace Status {

LoadedSettings LoadSettings(std::shared_ptr<Interfaces::IFileSystem> fileSystem,
                            const std::filesystem::path& path) {
  auto logger = std::make_shared<CapturingLogger>();
  LoadedSettings loaded;
  try {
    loaded.configuration = std::make_shared<Configuration::Configuration>(
        std::move(fileSystem), logger, path,
        [&logger](std::size_t lineNumber, const std::string&) { logger->SetLine(lineNumber); });
  } catch (const std::exception& error) {
    // Whatever escapes the constructor stops the launcher before it starts anything, and the
    // launcher records it as it stands.
    loaded.refusal = error.what();
    // Logged as well as kept, so the refusal is among the records taken below and counts in
    // facts.records.
    logger->Error(error.what());
  }
  loaded.records = logger->Records();
  return loaded;
}

SettingsFacts DescribeSettings(const Interfaces::IFileSystem& fileSystem,
                               const std::filesystem::path& path, const LoadedSettings& loaded) {
  SettingsFacts facts;
  facts.path = path.string();
  try {
    facts.fileExists = fileSystem.FileExists(path);
  } catch (const std::exception&) {
    // The refusal already tells why the file could not be looked at.
  }
  facts.refusal = loaded.refusal;
  facts.records = loaded.records.size();
  const auto* configuration = loaded.configuration.get();
  // Null means the constructor threw: mode, time-outs and maps keep their defaults, while path,
  // refusal and record count are already set.
  if (configuration == nullptr) return facts;
  facts.shareCore = configuration->ShareCore();
  facts.quotaPercentage = configuration->ManagedProcessCpuQuotaPercentage();
  facts.executionTimeoutSeconds = configuration->ProcessExecutionTimeout().count();
  facts.shutdownTimeoutSeconds = configuration->ProcessShutdownTimeout().count();
  facts.coreDistribution.insert(configuration->CoreDistribution().begin(),
                                configuration->CoreDistribution().end());
  facts.applicationGroups.insert(configuration->ApplicationGroups().begin(),
                                 configuration->ApplicationGroups().end());
  return facts;
}

}  // namespace Status
