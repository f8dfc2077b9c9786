#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/ICgroupPaths.h"
#include "interfaces/ICpuAffinity.h"
#include "interfaces/IFileSystem.h"
#include "status/CapturingLogger.h"

namespace Status {

struct CheckResult {
  std::string path;
  bool fileExists = false;
  // Every record the launcher writes for the file at start-up, in order.
  std::vector<Record> records;
  // What the launcher accepts without a word but most likely does not mean.
  std::vector<std::string> hints;
  // Why the launcher would refuse to start; empty when it starts.
  std::string refusal;
};

// Reads the configuration file at path with the launcher's own code and adds hints about the
// lines and values it takes other than they read: a key of ours but for case or surrounding
// blanks, an unknown key with our prefix, a time-out read from its leading digits only, and a
// configured core that this host or the managed cgroup lacks.
CheckResult CheckConfiguration(std::shared_ptr<Interfaces::IFileSystem> fileSystem,
                               const Interfaces::ICgroupPaths& cgroupPaths,
                               const Interfaces::ICpuAffinity& cpuAffinity,
                               const std::filesystem::path& path);

// The result for a terminal: records, hints and the verdict, one per line.
std::string RenderCheck(const CheckResult& result);

}  // namespace Status
