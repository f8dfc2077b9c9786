#pragma once

#include <chrono>
#include <memory>

#include "interfaces/IFileSystem.h"
#include "interfaces/IProcessControl.h"

namespace Process {

// Forks, waits and signals (ProcessControl.cpp); jobs, their stop and the terminal
// (JobControl.cpp).
class ProcessControl final : public Interfaces::IProcessControl {
 public:
  // pollInterval: the longest wait between checks where no descriptor tells of a child's end.
  explicit ProcessControl(std::shared_ptr<Interfaces::IFileSystem> fileSystem,
                          std::chrono::milliseconds pollInterval = std::chrono::seconds(1));
  ~ProcessControl() override = default;

  Interfaces::WaitResult ProcessWait(int pid, Interfaces::Deadline deadline) const override;
  bool ProcessShutdown(int pid, Interfaces::Deadline deadline) const override;
  bool ProcessKill(int pid) const override;
  int Fork() const override;
  int ForkJob() const override;
  Interfaces::JobEvent WaitForJobEvent(int pid, Interfaces::Deadline deadline) const override;
  void FollowJobStop(int pid) const override;
  Interfaces::JobEvent StopJob(int pid, int signal, Interfaces::Deadline deadline) const override;
  Interfaces::JobEvent AwaitJobEnd(int pid, Interfaces::Deadline deadline) const override;
  void ReapJob(int pid) const override;
  void ReclaimTerminal(int pid) const override;
  void EndBySignal(int signal) const override;
  void PreventOrphanProcess() const override;
  void WaitForAnyEnd(const std::vector<int>& pids, Interfaces::Deadline until) const override;
  int GetCurrentPid() const override;
  int GetParentPid() const override;
  void Execute(const std::string& command,
               const std::vector<std::string>& arguments) const override;

 private:
  // Makes the /proc directory of a child just forked, so that it bears the time of its start
  // for ProcessIdentity::IsProcessStartedAt.
  void LookUpAtStart(int pid) const noexcept;

  std::shared_ptr<Interfaces::IFileSystem> fileSystem;
  std::chrono::milliseconds pollInterval;
};

}  // namespace Process
