#include "app/Vantrel.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/FailureReport.h"
#include "app/JobCgroupStop.h"
#include "exceptions/FailureKinds.h"
#include "exceptions/RequireService.h"
#include "exceptions/XInvalidArgument.h"
#include "exceptions/XRuntimeError.h"
#include "exceptions/XSystemError.h"
#include "registry/RegistryFile.h"

namespace App {

namespace {

// The managed cgroup that the host administrator prepares; every child is placed below it.
constexpr const char* kManagedCgroup = Registry::ManagedCgroup;
constexpr int kLauncherFailure = 1;
constexpr int kStoppedAfterTimeout = 124;
// A killed job is over within this time unless the kernel cannot end it (stuck in I/O).
constexpr Interfaces::Timeout kReapAfterKillTimeout{5};
constexpr int kKilledStatus = 128 + 9;
// The child's waits for a lock, a core or quota capacity end at the execution deadline too, one
// retry pause (at most 50 ms) after it at the latest; this leaves ample room for a loaded host.
constexpr std::chrono::milliseconds kPlacementGivingUpTime{1000};
// How soon a child that starts its command in that moment gets the stop request all the same.
constexpr std::chrono::milliseconds kPlacementCheckInterval{10};

// The cgroup of a job whose child has none of its own below the managed cgroup, for the limits'
// cgroups on cgroup v1, named as a quota holder's.
std::string JobCgroupName(int pid, std::uint64_t startTime) {
  return std::string(kManagedCgroup) + "/" + std::to_string(pid) + "-" + std::to_string(startTime);
}

// Records the failure that ends the run with the launcher's own status 1 and shows it where the
// user is as well: on a host without a system-log daemon the record would reach no one. The
// child shares the launcher's standard error until it executes the command.
void RecordFailure(const Interfaces::ILogger& logger, const std::string& record,
                   const std::vector<std::string>& hints = {}) {
  logger.Error(record);
  ReportFailure(record, hints);
}

HintSettings HintSettingsOf(const Interfaces::IConfiguration& configuration) noexcept {
  try {
    return {configuration.ReserveSmtSiblings()};
  } catch (...) {
    return {};
  }
}

}  // namespace

Vantrel::Vantrel(std::shared_ptr<Interfaces::IConfiguration> configurationService,
                 std::unique_ptr<Interfaces::ICoreManager> coreManagerService,
                 std::shared_ptr<Interfaces::IFileSystem> fileSystemService,
                 std::shared_ptr<Interfaces::ILogger> loggerService,
                 std::shared_ptr<Interfaces::IProcessControl> processControlService,
                 std::shared_ptr<Interfaces::IProcessIdentity> processIdentityService,
                 std::shared_ptr<Interfaces::IManagedCgroups> managedCgroupsService,
                 std::shared_ptr<Interfaces::ICpuAffinity> cpuAffinityService,
                 std::shared_ptr<Interfaces::IJobCgroups> jobCgroupsService)
    : configuration(std::move(configurationService)),
      coreManager(std::move(coreManagerService)),
      fileSystem(std::move(fileSystemService)),
      logger(std::move(loggerService)),
      processControl(std::move(processControlService)),
      processIdentity(std::move(processIdentityService)),
      managedCgroups(std::move(managedCgroupsService)),
      cpuAffinity(std::move(cpuAffinityService)),
      jobCgroups(std::move(jobCgroupsService)) {
  Exceptions::RequireService(configuration, "configuration");
  Exceptions::RequireService(coreManager, "coreManager");
  Exceptions::RequireService(fileSystem, "fileSystem");
  Exceptions::RequireService(logger, "logger");
  Exceptions::RequireService(processControl, "processControl");
  Exceptions::RequireService(processIdentity, "processIdentity");
  Exceptions::RequireService(managedCgroups, "managedCgroups");
  Exceptions::RequireService(cpuAffinity, "cpuAffinity");
  Exceptions::RequireService(jobCgroups, "jobCgroups");
}

int Vantrel::RunApplication(int argc, const char* const* argv) {
  if (argc < 2) {
    const std::string programName = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    logger->Error("Usage: " + programName + " <command> [args...]");
    return kLauncherFailure;
  }
  const std::string command = argv[1];
  const std::vector<std::string> arguments(argv + 2, argv + argc);

  try {
    if (!fileSystem->ValidateExecutable(command)) {
      RecordFailure(*logger, "Executable is not a valid file: " + command);
      return kLauncherFailure;
    }
    // One budget covers the child's waits for locks, cores and quota as well as the run itself.
    const auto executionDeadline =
        Interfaces::DeadlineAfter(configuration->ProcessExecutionTimeout());
    const int pid = processControl->ForkJob();
    if (pid != 0) {
      const auto childStartTime = ChildStartTime(pid);
      JobCgroupStop jobStop(*jobCgroups, *managedCgroups, *logger, pid, childStartTime,
                            configuration->ProcessShutdownTimeout());
      const Outcome outcome = Supervise(command, pid, executionDeadline, jobStop);
      // The job is over only when its cgroup is empty: nothing of it outlives the launcher. The
      // command is reaped only then, so that a concurrent launch sees its pid taken meanwhile
      // and leaves what is left of the job to this launcher.
      jobStop.Finish();
      processControl->ReapJob(pid);
      if (childStartTime && ConfiguredLimits() != Interfaces::JobLimits{}) {
        jobCgroups->RemoveJobLimitCgroups(
            jobStop.Cgroup().value_or(JobCgroupName(pid, *childStartTime)));
      }
      // The command's cgroup is empty now; removing it keeps finished commands from piling up
      // until the next placement there.
      if (childStartTime) RemoveCommandCgroup(command, pid, *childStartTime, jobStop.Cgroup());
      // A command ended by a signal that was no time-out's ends the launcher the same way, so
      // that the caller sees what a plain command's end shows: a shell's loop stops at Ctrl-C.
      if (outcome.endSignal != 0) processControl->EndBySignal(outcome.endSignal);
      return outcome.status;
    }
    PlaceAndExecute(command, arguments, executionDeadline);
  } catch (const Exceptions::XInvalidArgument& error) {
    RecordFailure(*logger, error.what(), HintsFor(error, HintSettingsOf(*configuration)));
  } catch (const Exceptions::XRuntimeError& error) {
    RecordFailure(*logger, error.what(), HintsFor(error, HintSettingsOf(*configuration)));
  } catch (const Exceptions::XSystemError& error) {
    RecordFailure(*logger, error.what(), HintsFor(error, HintSettingsOf(*configuration)));
  } catch (const std::exception& error) {
    RecordFailure(*logger, std::string("Unexpected error: ") + error.what(),
                  HintsFor(error, HintSettingsOf(*configuration)));
  }
  // Also reached by a child whose command could not be started: it ends with this status.
  return kLauncherFailure;
}

Vantrel::Outcome Vantrel::Supervise(const std::string& command, int pid,
                                    Interfaces::Deadline executionDeadline,
                                    JobCgroupStop& jobStop) {
  const std::string pidText = std::to_string(pid);
  logger->Info(command + " with PID: " + pidText + " requesting execution");
  // Whatever ends the job, the terminal goes back to the launcher's group before it returns.
  struct TerminalReturn {
    const Interfaces::IProcessControl& processControl;
    int pid;
    ~TerminalReturn() {
      try {
        processControl.ReclaimTerminal(pid);
      } catch (...) {
      }
    }
  } terminalReturn{*processControl, pid};

  auto event = AwaitJobEvent(pid, executionDeadline);
  // A child that never got its core, lock or quota ends itself at this deadline and says why,
  // which tells the user more than a time-out would: it never ran the command.
  if (event.kind == Interfaces::JobEventKind::DeadlinePassed) {
    if (const auto placementEnd = AwaitPlacementGivingUp(pid)) event = *placementEnd;
  }
  switch (event.kind) {
    case Interfaces::JobEventKind::Ended:
      return {ReportExit(command, pid, event.exitCode), event.signal};
    case Interfaces::JobEventKind::StopRequested:
      return StopOnRequest(command, pid, event.signal, jobStop);
    case Interfaces::JobEventKind::Stopped:  // followed in AwaitJobEvent, never returned
    case Interfaces::JobEventKind::DeadlinePassed:
      break;
  }
  logger->Error("PID: " + pidText + " exceeded timeout, requesting a graceful shutdown...");
  // The status tells of the time-out, however the job answered it.
  if (!StopJob(pid, SIGTERM, jobStop)) return {kLauncherFailure, 0};
  return {kStoppedAfterTimeout, 0};
}

Interfaces::JobEvent Vantrel::AwaitJobEvent(int pid, Interfaces::Deadline until) {
  for (;;) {
    const auto event = processControl->WaitForJobEvent(pid, until);
    if (event.kind != Interfaces::JobEventKind::Stopped) return event;
    // Ctrl-Z: the launcher stops with its job and resumes it when the shell resumes the launcher.
    processControl->FollowJobStop(pid);
  }
}

std::optional<Interfaces::JobEvent> Vantrel::AwaitPlacementGivingUp(int pid) {
  // With a time-out of 0 the child had no time to wait for anything: it is stopped at once.
  if (configuration->ProcessExecutionTimeout() == Interfaces::Timeout{0}) return std::nullopt;
  const auto givingUpEnd = std::chrono::steady_clock::now() + kPlacementGivingUpTime;
  const auto launcherProgram = OwnExecutable();
  // The first look only asks whether the child has ended already.
  auto lookUntil = std::chrono::steady_clock::now();
  for (;;) {
    const auto event = AwaitJobEvent(pid, lookUntil);
    if (event.kind != Interfaces::JobEventKind::DeadlinePassed) return event;
    const auto now = std::chrono::steady_clock::now();
    if (now >= givingUpEnd || RunsTheCommand(pid, launcherProgram)) return std::nullopt;
    lookUntil = std::min(givingUpEnd, now + kPlacementCheckInterval);
  }
}

std::optional<std::filesystem::path> Vantrel::OwnExecutable() const noexcept {
  try {
    return processIdentity->GetProcessExecutablePath(processControl->GetCurrentPid());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool Vantrel::RunsTheCommand(
    int pid, const std::optional<std::filesystem::path>& launcherProgram) const noexcept {
  // Without the launcher's own program to compare with, nothing tells that the child has
  // started the command, so it is given the moment as any child still placing itself.
  if (!launcherProgram) return false;
  try {
    return processIdentity->GetProcessExecutablePath(pid) != *launcherProgram;
  } catch (const std::exception&) {
    // A child on its way out has no executable any more; it is not reaped yet, so the pid is
    // still its own, and its end is what comes next.
    return false;
  }
}

void Vantrel::RemoveCommandCgroup(const std::string& command, int pid, std::uint64_t startTime,
                                  const std::optional<std::string>& jobCgroup) noexcept {
  try {
    // The job's cgroup, as its stop found it, is named for the command's pid and start time: it
    // is the command's own, and the tree need not be listed again to find it.
    if (jobCgroup) {
      managedCgroups->RemoveCgroupForManagedProcess(
          kManagedCgroup, std::filesystem::path(*jobCgroup).filename().string());
      return;
    }
    coreManager->RemoveCommandCgroupForProcess(command, pid, startTime, kManagedCgroup);
  } catch (const std::exception&) {
    // The command's status is what the caller needs; the next placement removes the cgroup.
  }
}

Interfaces::JobLimits Vantrel::ConfiguredLimits() const {
  Interfaces::JobLimits limits;
  if (const auto megabytes = configuration->ManagedProcessMemoryLimitInMegabytes()) {
    limits.memoryMegabytes = *megabytes;
  }
  if (const auto tasks = configuration->ManagedProcessTaskLimit()) limits.tasks = *tasks;
  return limits;
}

std::optional<std::uint64_t> Vantrel::ChildStartTime(int pid) noexcept {
  try {
    // The child exists until it is reaped, so its identity can be read now.
    return processIdentity->GetProcessStartTime(pid);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int Vantrel::ReportExit(const std::string& command, int pid, int exitCode) {
  logger->Info(command + " with PID: " + std::to_string(pid) +
               ", exited. Exit code: " + std::to_string(exitCode));
  return exitCode;
}

// The launcher was asked to stop: the job is asked the same way, and the launcher ends with the
// job's own status, so the caller sees how the command ended.
Vantrel::Outcome Vantrel::StopOnRequest(const std::string& command, int pid, int signal,
                                        JobCgroupStop& jobStop) {
  logger->Info("PID: " + std::to_string(pid) + " received signal " + std::to_string(signal) +
               ", stopping the command");
  const auto end = StopJob(pid, signal, jobStop);
  if (!end) return {kLauncherFailure, 0};
  return {ReportExit(command, pid, end->exitCode), end->signal};
}

// The one escalation: the signal (with SIGCONT, so a stopped job can act on it), the shutdown
// time-out for every member of the job to finish, then SIGKILL for what is left.
std::optional<Interfaces::JobEvent> Vantrel::StopJob(int pid, int signal, JobCgroupStop& jobStop) {
  const std::string pidText = std::to_string(pid);
  const auto shutdownDeadline = Interfaces::DeadlineAfter(configuration->ProcessShutdownTimeout());
  // What left the process group (setsid, a double fork) is reached through the job's cgroup.
  jobStop.Signal(signal);
  const auto answer = processControl->StopJob(pid, signal, shutdownDeadline);
  if (answer.kind == Interfaces::JobEventKind::Ended) return answer;

  logger->Warning("PID: " + pidText + " did not exit gracefully, sending SIGKILL...");
  if (!processControl->ProcessKill(pid)) {
    RecordFailure(*logger, "Failed to kill PID: " + pidText);
    return std::nullopt;
  }
  // Awaited so that nothing of the job outlives the launcher; the status stands either way.
  try {
    const auto killed =
        processControl->AwaitJobEnd(pid, Interfaces::DeadlineAfter(kReapAfterKillTimeout));
    if (killed.kind == Interfaces::JobEventKind::Ended) return killed;
  } catch (const std::exception&) {
  }
  return Interfaces::JobEvent{Interfaces::JobEventKind::Ended, kKilledStatus, SIGKILL};
}

void Vantrel::PlaceAndExecute(const std::string& command, const std::vector<std::string>& arguments,
                              Interfaces::Deadline executionDeadline) {
  processControl->PreventOrphanProcess();
  const int ownPid = processControl->GetCurrentPid();
  const std::string pidText = std::to_string(ownPid);

  // A launch from within a launched job belongs to that job's allocation: it runs at once on
  // the CPUs and in the cgroup it inherited, so that it never waits for what its own ancestor
  // holds, and it is stopped with that job.
  if (const auto enclosing = jobCgroups->FindCallerJobCgroup()) {
    logger->Info("Executing: " + command + ", PID: " + pidText +
                 ". Within the job of cgroup: " + *enclosing);
    ExecuteCommand(command, arguments);
    return;
  }

  if (configuration->ManagedProcessCpuQuotaPercentage() != 0) {
    const auto startTime = processIdentity->GetProcessStartTime(ownPid);
    coreManager->AssignQuotaCgroupForProcess(command, ownPid, startTime, kManagedCgroup,
                                             executionDeadline);
    logger->Info("Executing: " + command + " with PID: " + pidText + ". Quota: " +
                 std::to_string(configuration->ManagedProcessCpuQuotaPercentage()) + "%");
  } else {
    // The core's selection puts the child in a cgroup of its own below the managed cgroup.
    const auto chosen = coreManager->SelectCoreForProcess(command, executionDeadline);
    if (!chosen) {
      throw Exceptions::XNoCoreFree("Unable to select a core for the child process with PID: " +
                                    pidText);
    }
    const std::uint32_t core = *chosen;
    const std::string coreText = std::to_string(core);
    logger->Info("Executing: " + command + ", PID: " + pidText + ". Selected core: " + coreText);
    logger->Info("PID: " + pidText + " running on core: " + coreText);
    cpuAffinity->SetAffinity(core);
  }
  // Before the command runs: a limit that cannot be applied fails the launch instead of
  // running the command without it.
  const auto limits = ConfiguredLimits();
  if (limits != Interfaces::JobLimits{}) {
    // The cgroup the placement gave the child, where it has one of its own.
    auto own = jobCgroups->FindCallerJobCgroup();
    if (!own || *own == kManagedCgroup) {
      own = JobCgroupName(ownPid, processIdentity->GetProcessStartTime(ownPid));
    }
    jobCgroups->ApplyJobLimits(*own, ownPid, limits);
  }

  ExecuteCommand(command, arguments);
}

void Vantrel::ExecuteCommand(const std::string& command,
                             const std::vector<std::string>& arguments) {
  try {
    processControl->Execute(command, arguments);
  } catch (const Exceptions::XSystemError& error) {
    // The record keeps the system call's words; the user is told which command did not start.
    logger->Error(error.what());
    ReportFailure("cannot run '" + command + "': " + error.code().message(), {});
  }
}

}  // namespace App
