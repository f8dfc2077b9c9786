#pragma once

#include <memory>

#include "interfaces/IFileSystem.h"
#include "interfaces/IProcessDetails.h"

namespace Process {

// Command lines and ages from /proc, read through the file-system service.
class ProcessDetails final : public Interfaces::IProcessDetails {
 public:
  explicit ProcessDetails(std::shared_ptr<Interfaces::IFileSystem> fileSystem);
  ~ProcessDetails() override = default;

  std::vector<std::string> GetProcessCommandLine(int pid) const override;
  std::chrono::seconds GetTimeSinceStart(std::uint64_t startTime) const override;
  bool RunsAsRoot() const override;

 private:
  std::shared_ptr<Interfaces::IFileSystem> fileSystem;
};

}  // namespace Process
