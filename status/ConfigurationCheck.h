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

// One thing --check has to say about a configuration file.
struct Finding {
  // The line it is about, from 1; 0 for the file as a whole.
  std::size_t line = 0;
  // "error", "warning" or "info" for the launcher's own records, "note" for the form a bad
  // value should have, "hint" for what the launcher takes without a word.
  std::string level;
  std::string text;
  bool operator==(const Finding&) const = default;
};

struct CheckResult {
  std::string path;
  bool fileExists = false;
  // Every finding by line, those about the whole file first; on one line the launcher's
  // records in their order (each value error followed by its note), then the hints.
  std::vector<Finding> findings;
  // How many of the findings are the launcher's records and how many are hints.
  std::size_t records = 0;
  std::size_t hints = 0;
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

// Whether a check for a deployment fails: a finding at error level, or any hint.
bool FailsStrictCheck(const CheckResult& result);

// The result for a terminal and for scripts: "FILE:LINE: level: text" per finding ("FILE:
// level: text" for the whole file), then the verdict. Every byte of the file that is shown
// is escaped where it could act on the terminal.
std::string RenderCheck(const CheckResult& result);

}  // namespace Status
