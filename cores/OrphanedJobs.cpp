#include "cores/OrphanedJobs.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <sstream>

#include "cgroups/JobCgroups.h"

namespace Cores {

namespace {

// SIGKILL ends a job within this time unless the kernel holds a member (uninterruptible I/O);
// the launch goes on then, and a later one tries again.
constexpr std::chrono::seconds kOrphanKillTimeout{1};

}  // namespace

OrphanedJobs::OrphanedJobs(std::shared_ptr<Interfaces::IFileSystem> fileSystemService,
                           std::shared_ptr<Interfaces::ICgroupPaths> cgroupPaths,
                           const Interfaces::IProcessIdentity& processIdentityService,
                           const Interfaces::ILogger& loggerService)
    : fileSystem(fileSystemService),
      jobCgroups(std::make_unique<Cgroups::JobCgroups>(std::move(fileSystemService),
                                                       std::move(cgroupPaths))),
      processIdentity(processIdentityService),
      logger(loggerService) {}

bool OrphanedJobs::InOurPidNamespace(int pid, const std::string& ours) const {
  return fileSystem->ReadSymlink("/proc/" + std::to_string(pid) + "/ns/pid").string() == ours;
}

std::optional<std::string> OrphanedJobs::StatLine(const std::string& process) const {
  return fileSystem->ReadKernelFileIfPresent("/proc/" + process + "/stat");
}

bool OrphanedJobs::ZombieOfALauncher(int pid) const {
  const auto line = StatLine(std::to_string(pid));
  if (!line) return false;
  // "<pid> (<name>) Z <ppid> ...": the command name ends at the last ')'.
  const auto close = line->rfind(')');
  if (close == std::string::npos) return true;
  std::istringstream fields(line->substr(close + 1));
  std::string state;
  int parent = 0;
  if (!(fields >> state >> parent) || parent < 1) return true;
  // Every user may read a stat line, not every process's executable: the parent's name tells.
  const auto name = [](const std::optional<std::string>& stat) -> std::optional<std::string> {
    if (!stat) return std::nullopt;
    const auto open = stat->find('(');
    const auto end = stat->rfind(')');
    if (open == std::string::npos || end == std::string::npos || end < open) return std::nullopt;
    return stat->substr(open + 1, end - open - 1);
  };
  const auto parentName = name(StatLine(std::to_string(parent)));
  // A parent that is gone meanwhile has handed the zombie on; the next look judges it.
  return !parentName || parentName == name(StatLine("self"));
}

bool OrphanedJobs::IsOrphaned(const CommandCgroup::Name& name, const std::string& cgroup) const {
  try {
    // The kernel lists only the members this pid namespace can see: a job of a launcher in an
    // enclosing namespace shows none.
    const auto members = jobCgroups->ListJobProcesses(cgroup);
    if (members.empty()) return false;
    // The command runs: the job is its launcher's. Told by the cgroup, without a look at /proc,
    // for every job that runs as it should.
    if (std::find(members.begin(), members.end(), name.pid) != members.end()) return false;
    // The name's pid is the one the command had in its launcher's pid namespace: it can be
    // judged here only when the job's members are of this namespace, not of a nested one (a
    // container's launcher).
    const std::string ours = fileSystem->ReadSymlink("/proc/self/ns/pid").string();
    for (const int member : members) {
      if (!InOurPidNamespace(member, ours)) return false;
    }
    if (processIdentity.IsProcessStartedAt(name.pid, name.startTime)) return false;
    // A zombie: a live launcher keeps its command so until the job's cgroup is empty. After a
    // SIGKILL of the launcher the command's parent is the reaper it passed to (init, a
    // subreaper), which may take its time.
    if (processIdentity.FindProcessStartTime(name.pid) == name.startTime &&
        ZombieOfALauncher(name.pid)) {
      return false;
    }
    return true;
  } catch (const std::exception&) {
    // A member that ended meanwhile, a /proc that does not tell: the job is left as it is.
    return false;
  }
}

bool OrphanedJobs::StopIfOrphaned(const CommandCgroup::Name& name,
                                  const std::string& cgroup) const {
  if (!IsOrphaned(name, cgroup)) return false;
  try {
    logger.Warning("Stopping the orphaned job of cgroup " + cgroup +
                   ": program: " + CommandCgroup::DecodeProgram(name.program) +
                   ", PID: " + std::to_string(name.pid) + ", its launcher is gone");
    const bool empty = jobCgroups->KillJob(cgroup, Interfaces::DeadlineAfter(kOrphanKillTimeout));
    if (empty) jobCgroups->RemoveJobLimitCgroups(cgroup);
    return empty;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace Cores
