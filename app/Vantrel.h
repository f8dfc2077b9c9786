#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/JobCgroupStop.h"
#include "interfaces/IConfiguration.h"
#include "interfaces/ICoreManager.h"
#include "interfaces/ICpuAffinity.h"
#include "interfaces/IFileSystem.h"
#include "interfaces/IJobCgroups.h"
#include "interfaces/ILogger.h"
#include "interfaces/IManagedCgroups.h"
#include "interfaces/IProcessControl.h"
#include "interfaces/IProcessIdentity.h"
#include "interfaces/IVantrel.h"

namespace App {

// The launcher: validates the command, forks, places the child on the CPUs and supervises it.
class Vantrel final : public Interfaces::IVantrel {
 public:
  // Throws XNullArgument naming the first empty collaborator.
  Vantrel(std::shared_ptr<Interfaces::IConfiguration> configuration,
          std::unique_ptr<Interfaces::ICoreManager> coreManager,
          std::shared_ptr<Interfaces::IFileSystem> fileSystem,
          std::shared_ptr<Interfaces::ILogger> logger,
          std::shared_ptr<Interfaces::IProcessControl> processControl,
          std::shared_ptr<Interfaces::IProcessIdentity> processIdentity,
          std::shared_ptr<Interfaces::IManagedCgroups> managedCgroups,
          std::shared_ptr<Interfaces::ICpuAffinity> cpuAffinity,
          std::shared_ptr<Interfaces::IJobCgroups> jobCgroups);
  ~Vantrel() override = default;

  int RunApplication(int argc, const char* const* argv) override;

 private:
  // How a supervised run ends: the launcher's status, and the signal it ends itself by (0 for
  // none) when a signal that was no time-out's ended the command.
  struct Outcome {
    int status = 0;
    int endSignal = 0;
  };
  Outcome Supervise(const std::string& command, int pid, Interfaces::Deadline executionDeadline,
                    JobCgroupStop& jobStop);
  int ReportExit(const std::string& command, int pid, int exitCode);
  Outcome StopOnRequest(const std::string& command, int pid, int signal, JobCgroupStop& jobStop);
  // The one escalation: signal and SIGCONT to the job (its process group and its cgroup), the
  // shutdown time-out for every member, then SIGKILL. How the job's command ended (SIGKILL when
  // its end was not seen); nothing when the kill failed, which is recorded.
  std::optional<Interfaces::JobEvent> StopJob(int pid, int signal, JobCgroupStop& jobStop);
  // The job's next event before until; a stop from the terminal is followed, not returned.
  Interfaces::JobEvent AwaitJobEvent(int pid, Interfaces::Deadline until);
  // At the execution deadline, a child that is still placing itself is given the moment its
  // own waits take to give up: its end, or a stop request meanwhile; nothing when it runs the
  // command, or still waits, once that moment is over.
  std::optional<Interfaces::JobEvent> AwaitPlacementGivingUp(int pid);
  // The launcher's own program, to tell a child that has not executed the command yet.
  std::optional<std::filesystem::path> OwnExecutable() const noexcept;
  // Whether the child has started the command: it runs another program than launcherProgram.
  // False for a child that is still placing itself or is ending.
  bool RunsTheCommand(int pid,
                      const std::optional<std::filesystem::path>& launcherProgram) const noexcept;
  // The child's start time, which names its cgroup; nothing when it cannot be read.
  std::optional<std::uint64_t> ChildStartTime(int pid) noexcept;
  // Removes the command's cgroup once it has ended.
  void RemoveCommandCgroup(const std::string& command, int pid, std::uint64_t startTime,
                           const std::optional<std::string>& jobCgroup) noexcept;
  // The configured limits of a job; none when neither is set.
  Interfaces::JobLimits ConfiguredLimits() const;
  // Replaces the child with the command; returns after recording why it could not start.
  void ExecuteCommand(const std::string& command, const std::vector<std::string>& arguments);
  void PlaceAndExecute(const std::string& command, const std::vector<std::string>& arguments,
                       Interfaces::Deadline executionDeadline);

  std::shared_ptr<Interfaces::IConfiguration> configuration;
  std::unique_ptr<Interfaces::ICoreManager> coreManager;
  std::shared_ptr<Interfaces::IFileSystem> fileSystem;
  std::shared_ptr<Interfaces::ILogger> logger;
  std::shared_ptr<Interfaces::IProcessControl> processControl;
  std::shared_ptr<Interfaces::IProcessIdentity> processIdentity;
  std::shared_ptr<Interfaces::IManagedCgroups> managedCgroups;
  std::shared_ptr<Interfaces::ICpuAffinity> cpuAffinity;
  std::shared_ptr<Interfaces::IJobCgroups> jobCgroups;
};

}  // namespace App
