#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "configuration/Configuration.h"
#include "interfaces/IFileSystem.h"
#include "status/CapturingLogger.h"
#include "status/Facts.h"

namespace Status {

// The configuration file at path read by the launcher's own code, with the records it writes
// on the way, each with the line it was read from. configuration is empty when the launcher
// would refuse to start; refusal then holds the text the launcher records.
struct LoadedSettings {
  std::shared_ptr<const Configuration::Configuration> configuration;
  std::string refusal;
  std::vector<Record> records;
};

LoadedSettings LoadSettings(std::shared_ptr<Interfaces::IFileSystem> fileSystem,
                            const std::filesystem::path& path);

// The facts of loaded; the defaults where the launcher would refuse to start.
SettingsFacts DescribeSettings(const Interfaces::IFileSystem& fileSystem,
                               const std::filesystem::path& path, const LoadedSettings& loaded);

}  // namespace Status
