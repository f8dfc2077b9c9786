/*
 * Tells a process from a later one that was given the same pid, by pairing the pid with the start
 * time in its stat line.
 */
#pragma once

#include <memory>

#include "interfaces/IFileSystem.h"
#include "interfaces/IProcessIdentity.h"

namespace Process {

// The identity of processes from /proc: their existence, program and start time.
class ProcessIdentity final : public Interfaces::IProcessIdentity {
 public:
  explicit ProcessIdentity(std::shared_ptr<Interfaces::IFileSystem> fileSystem);
  ~ProcessIdentity() override = default;

  // A signal 0 probe, so a zombie still counts as alive, while a process we may not signal does
  // not.
  bool IsProcessAlive(int pid) const override;
  std::filesystem::path GetProcessExecutablePath(int pid) const override;
  std::uint64_t GetProcessStartTime(int pid) const override;
  std::optional<std::uint64_t> FindProcessStartTime(int pid) const override;
  bool IsProcessStartedAt(int pid, std::uint64_t startTime) const override;

 private:
  std::shared_ptr<Interfaces::IFileSystem> fileSystem;
};

}  // namespace Process
