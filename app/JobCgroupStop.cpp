#include "app/JobCgroupStop.h"

#include <signal.h>

#include <chrono>
#include <exception>
#include <string_view>
#include <vector>

#include "base/SplitAt.h"
#include "registry/RegistryFile.h"

namespace App {

namespace {

// What SIGKILL cannot end within this time is stuck in the kernel (uninterruptible I/O); the
// launcher returns all the same.
constexpr std::chrono::seconds kKillTimeout{5};

// Whether the cgroup name holds "<pid>-<start time>" as two of its hyphen-separated parts, as
// the names of commands' cgroups do, whatever else they tell.
bool NamesProcess(const std::string& name, const std::string& pid, const std::string& start) {
  const auto parts = Base::SplitAt(std::string_view(name), '-');
  for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
    if (parts[index] == pid && parts[index + 1] == start) return true;
  }
  return false;
}

}  // namespace

JobCgroupStop::JobCgroupStop(const Interfaces::IJobCgroups& jobCgroupsService,
                             const Interfaces::IManagedCgroups& managedCgroupsService,
                             const Interfaces::ILogger& loggerService, int childPid,
                             std::optional<std::uint64_t> childStartTime,
                             Interfaces::Timeout shutdown)
    : jobCgroups(jobCgroupsService),
      managedCgroups(managedCgroupsService),
      logger(loggerService),
      pid(childPid),
      startTime(childStartTime),
      shutdownTimeout(shutdown) {}

std::optional<std::string> JobCgroupStop::Cgroup() const {
  if (cgroup || !startTime) return cgroup;
  const std::string pidText = std::to_string(pid);
  const std::string startText = std::to_string(*startTime);
  for (const auto& child : managedCgroups.ListCommandCgroups(Registry::ManagedCgroup)) {
    if (NamesProcess(child, pidText, startText)) {
      cgroup = std::string(Registry::ManagedCgroup) + "/" + child;
      break;
    }
  }
  return cgroup;
}

void JobCgroupStop::Signal(int signal) noexcept {
  if (!stopDeadline) stopDeadline = Interfaces::DeadlineAfter(shutdownTimeout);
  try {
    const auto name = Cgroup();
    if (!name) return;
    jobCgroups.SignalJobProcesses(*name, signal);
    jobCgroups.SignalJobProcesses(*name, SIGCONT);
  } catch (const std::exception&) {
    // The process group has the signal all the same; Finish kills what is left.
  }
}

void JobCgroupStop::Finish() noexcept {
  try {
    const auto name = Cgroup();
    if (!name || !jobCgroups.IsJobPopulated(*name)) return;
    if (!stopDeadline) {
      logger.Info("PID: " + std::to_string(pid) + " has ended; stopping the " +
                  std::to_string(jobCgroups.ListJobProcesses(*name).size()) +
                  " processes left in its cgroup " + *name);
      Signal(SIGTERM);
    }
    if (jobCgroups.AwaitJobEmpty(*name, *stopDeadline)) return;
    jobCgroups.KillJob(*name, Interfaces::DeadlineAfter(kKillTimeout));
  } catch (const std::exception&) {
    // What is left is stopped by the next launch that looks at the job's cgroup.
  }
}

}  // namespace App
