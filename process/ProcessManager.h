/*
 * Starts, waits for, signals and identifies processes, and places them in cgroups, behind one
 * interface. A pid can be handed out again, so identity is the pair of pid and start time: one
 * call reads the start time and a later one checks it. The two services are shared with the caller
 * and required to be present.
 */
#pragma once

#include <memory>

#include "interfaces/IFileSystem.h"
#include "interfaces/IProcessManager.h"
#include "interfaces/ISystemResources.h"

namespace Process {

// Process control (ProcessManager.cpp, jobs in JobControl.cpp), identity from /proc
// (ProcessIdentity.cpp) and managed cgroups (ManagedCgroups.cpp).
class ProcessManager final : public Interfaces::IProcessManager {
 public:
  // Throws through RequireService when either service is missing.
  ProcessManager(std::shared_ptr<Interfaces::IFileSystem> fileSystem,
                 std::shared_ptr<Interfaces::ISystemResources> systemResources);
  ~ProcessManager() override = default;

  // Sends signal 0, so an ended child that is not yet reaped still counts as alive.
  bool IsProcessAlive(int pid) const override;
  std::filesystem::path GetProcessExecutablePath(int pid) const override;
  std::uint64_t GetProcessStartTime(int pid) const override;
  // Empty when the stat file is absent, where GetProcessStartTime throws instead.
  std::optional<std::uint64_t> FindProcessStartTime(int pid) const override;
  bool IsProcessStartedAt(int pid, std::uint64_t startTime) const override;
  // A child killed by a signal yields 128 plus its number, so SIGKILL gives 137.
  Interfaces::WaitResult ProcessWait(int pid, Interfaces::Deadline deadline) const override;
  bool ProcessShutdown(int pid, Interfaces::Deadline deadline) const override;
  bool ProcessKill(int pid) const override;
  int Fork() const override;
  int ForkJob() const override;
  Interfaces::JobEvent WaitForJobEvent(int pid, Interfaces::Deadline deadline) const override;
  Interfaces::WaitResult StopJob(int pid, int signal, Interfaces::Deadline deadline) const override;
  bool AwaitJobGone(int pid, Interfaces::Deadline deadline) const override;
  void FollowJobStop(int pid) const override;
  void ReclaimTerminal(int pid) const override;
  // Call it in the child made by Fork, which records the parent that this compares against.
  void PreventOrphanProcess() const override;
  void MoveProcessToCgroup(int pid, const std::string& cgroupName) const override;
  void AddCgroupForManagedProcess(int pid, const std::string& parentCgroupName,
                                  const std::string& childCgroupName,
                                  std::uint32_t quotaPercentage) const override;
  void RemoveCgroupForManagedProcess(const std::string& parentCgroupName,
                                     const std::string& childCgroupName) const override;
  std::vector<std::string> ListManagedChildCgroups(
      const std::string& parentCgroupName) const override;
  void WaitForAnyEnd(const std::vector<int>& pids, Interfaces::Deadline until) const override;
  int GetCurrentPid() const override;
  // Returns only by throwing; command itself becomes argument zero.
  void Execute(const std::string& command,
               const std::vector<std::string>& arguments) const override;

 private:
  // Makes the /proc directory of a child just forked, so that it bears the time of its start
  // for IsProcessStartedAt.
  void LookUpAtStart(int pid) const noexcept;

  std::shared_ptr<Interfaces::IFileSystem> fileSystem;
  std::shared_ptr<Interfaces::ISystemResources> systemResources;
};

}  // namespace Process
