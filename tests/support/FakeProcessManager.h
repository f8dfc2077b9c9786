#pragma once

#include <climits>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/IManagedCgroups.h"
#include "interfaces/IProcessControl.h"
#include "interfaces/IProcessIdentity.h"

namespace Testing {

// A table of processes (pid -> alive, executable, start time) and of managed child cgroups that
// answers like the real process control, process identity and managed cgroups together: pids
// below 1 are rejected, the identity of a process that is not alive is refused with
// XInvalidArgument. Cgroup changes are logged in order.
// It runs nothing: Fork, ForkJob, the waits and Execute throw std::logic_error.
class FakeProcessManager : public Interfaces::IProcessControl,
                           public Interfaces::IProcessIdentity,
                           public Interfaces::IManagedCgroups {
 public:
  struct Process {
    bool alive = true;
    std::filesystem::path executable;
    std::uint64_t startTime = 0;
  };

  // Matches every pid in FailOn, and stands for the cgroup operations that take none.
  static constexpr int AnyPid = INT_MIN;

  // Test setup.
  void AddProcess(int pid, const std::filesystem::path& executable, std::uint64_t startTime);
  void EndProcess(int pid);
  // The process answers `probes` more IsProcessAlive calls with true and has ended after that.
  // Only IsProcessAlive counts; the identity queries do not.
  void EndAfterProbes(int pid, int probes);
  void SetCurrentPid(int pid) { currentPid = pid; }
  void SetParentPid(int pid) { parentPid = pid; }
  // Makes every later call of `kind` for pid throw error. Kinds: "alive", "executable",
  // "startTime", "move", "add" (by pid); "remove", "list" (AnyPid).
  void FailOn(const std::string& kind, int pid, std::exception_ptr error);
  // A child cgroup as the tree shows it; populated, it holds a process and cannot be removed.
  void AddChildCgroup(const std::string& parent, const std::string& child, bool populated = false);
  void SetCgroupPopulated(const std::string& parent, const std::string& child, bool populated);
  std::set<std::string> ChildCgroups(const std::string& parent) const;

  // "move <pid> <cgroup>", "add <pid> <parent> <child> <quota>", "core <pid> <parent> <child>
  // <core>", "remove <parent> <child>"; a removal refused for a populated cgroup is logged too.
  mutable std::vector<std::string> cgroupCalls;
  // The pid lists WaitForAnyEnd was given, in order.
  mutable std::vector<std::vector<int>> waits;
  // Number of IsProcessAlive calls per pid.
  mutable std::map<int, int> probes;

  bool IsProcessAlive(int pid) const override;
  std::filesystem::path GetProcessExecutablePath(int pid) const override;
  std::uint64_t GetProcessStartTime(int pid) const override;
  std::optional<std::uint64_t> FindProcessStartTime(int pid) const override;
  bool IsProcessStartedAt(int pid, std::uint64_t startTime) const override;
  Interfaces::WaitResult ProcessWait(int pid, Interfaces::Deadline deadline) const override;
  bool ProcessShutdown(int pid, Interfaces::Deadline deadline) const override;
  bool ProcessKill(int pid) const override;
  int Fork() const override;
  int ForkJob() const override;
  Interfaces::JobEvent WaitForJobEvent(int pid, Interfaces::Deadline deadline) const override;
  void FollowJobStop(int pid) const override;
  Interfaces::JobEvent StopJob(int pid, int signal, Interfaces::Deadline deadline) const override;
  Interfaces::JobEvent AwaitJobEnd(int pid, Interfaces::Deadline deadline) const override;
  void ReapJob(int) const override {}
  void ReclaimTerminal(int pid) const override;
  void EndBySignal(int signal) const override;
  void PreventOrphanProcess() const override;
  void MoveProcessToCgroup(int pid, const std::string& cgroupName) const override;
  void AddCgroupForManagedProcess(int pid, const std::string& parentCgroupName,
                                  const std::string& childCgroupName, std::uint32_t quotaPercentage,
                                  int launcherPid) const override;
  void AddCoreCgroupForManagedProcess(int pid, const std::string& parentCgroupName,
                                      const std::string& childCgroupName, std::uint32_t core,
                                      int launcherPid) const override;
  // The launcher pid that each cgroup "parent/child" was made with (0 for none).
  const std::map<std::string, int>& LauncherMarks() const { return launcherMarks; }
  std::optional<bool> IsCgroupPopulated(const std::string& parentCgroupName,
                                        const std::string& childCgroupName) const override;
  void RemoveCgroupForManagedProcess(const std::string& parentCgroupName,
                                     const std::string& childCgroupName) const override;
  std::vector<std::string> ListManagedChildCgroups(
      const std::string& parentCgroupName) const override;
  std::vector<std::string> ListCommandCgroups(const std::string& parentCgroupName) const override;
  // Returns at once when one of the processes has ended, else sleeps until until.
  void WaitForAnyEnd(const std::vector<int>& pids, Interfaces::Deadline until) const override;
  int GetCurrentPid() const override;
  int GetParentPid() const override;
  void Execute(const std::string& command,
               const std::vector<std::string>& arguments) const override;

 private:
  void ThrowIfFailing(const std::string& kind, int pid) const;
  // The liveness test behind the identity queries; it neither counts nor ends a process.
  const Process& RequireAlive(int pid) const;

  mutable std::map<int, Process> processes;
  mutable std::map<int, int> probesLeft;
  std::map<std::pair<std::string, int>, std::exception_ptr> failures;
  mutable std::map<std::string, std::set<std::string>> childCgroups;
  // "parent/child" of the cgroups that hold a process.
  mutable std::set<std::string> populatedCgroups;
  // "parent/child" of the cgroups made for a pid: they empty when it ends.
  mutable std::map<std::string, int> cgroupHolders;
  int currentPid = 1;
  int parentPid = 0;
  mutable std::map<std::string, int> launcherMarks;
};

}  // namespace Testing
