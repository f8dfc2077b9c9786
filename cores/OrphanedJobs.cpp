#include "cores/OrphanedJobs.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>
#include <system_error>

#include "cgroups/JobCgroups.h"
#include "interfaces/IManagedCgroups.h"
#include "registry/RegistryFile.h"

namespace Cores {

namespace {

// SIGKILL ends a job within this time unless the kernel holds a member (uninterruptible I/O);
// the launch goes on then, and a later one tries again.
constexpr std::chrono::seconds kOrphanKillTimeout{1};
constexpr const char* kLauncherName = "vantrel";

std::optional<std::string> StatLine(const Interfaces::IFileSystem& fileSystem,
                                    const std::string& process) {
  return fileSystem.ReadKernelFileIfPresent("/proc/" + process + "/stat");
}

// The process name of a stat line, "<pid> (<name>) ...", which ends at the last ')'.
std::optional<std::string> NameIn(const std::optional<std::string>& stat) {
  if (!stat) return std::nullopt;
  const auto open = stat->find('(');
  const auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  return stat->substr(open + 1, close - open - 1);
}

// The parent's pid of a stat line, "<pid> (<name>) <state> <ppid> ...".
std::optional<int> ParentIn(const std::optional<std::string>& stat) {
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string state;
  int parent = 0;
  if (!(fields >> state >> parent) || parent < 1) return std::nullopt;
  return parent;
}

// The launcher that the cgroup's launcher mark names; nothing for a cgroup without one (an
// earlier launcher's, a kernel without the attribute).
std::optional<int> MarkedLauncher(const Interfaces::IFileSystem& fileSystem,
                                  const std::filesystem::path& directory) {
  const auto mark = fileSystem.FindExtendedAttribute(directory, Interfaces::LauncherMark);
  if (!mark) return std::nullopt;
  int pid = 0;
  const auto [end, error] = std::from_chars(mark->data(), mark->data() + mark->size(), pid);
  if (error != std::errc() || end != mark->data() + mark->size() || pid < 1) return std::nullopt;
  return pid;
}

// The pid namespace of process ("self" or a pid), as its /proc link names it.
std::filesystem::path PidNamespaceOf(const Interfaces::IFileSystem& fileSystem,
                                     const std::string& process) {
  return fileSystem.ReadSymlink("/proc/" + process + "/ns/pid");
}

bool InThisPidNamespace(const Interfaces::IFileSystem& fileSystem, int pid) {
  return PidNamespaceOf(fileSystem, std::to_string(pid)) == PidNamespaceOf(fileSystem, "self");
}

// Whether the command named runs on without the launcher its cgroup's mark names: it is the
// recorded process, of this pid namespace, and its parent is another (the kernel hands a
// process on to a reaper only when its parent dies). False wherever that cannot be told.
bool LostItsLauncher(const Interfaces::IFileSystem& fileSystem,
                     const Interfaces::IProcessIdentity& processIdentity,
                     const CommandCgroup::Name& name, std::optional<int> launcher) {
  if (!launcher) return false;
  const auto parent = ParentIn(StatLine(fileSystem, std::to_string(name.pid)));
  if (!parent || *parent == *launcher) return false;
  return processIdentity.IsProcessStartedAt(name.pid, name.startTime) &&
         InThisPidNamespace(fileSystem, name.pid);
}

// Whether the ended process pid (a zombie) waits for a launcher to reap it: the one its cgroup's
// mark names or, without a mark, a process of the name this one has; true where that cannot be
// told.
bool ZombieOfALauncher(const Interfaces::IFileSystem& fileSystem, int pid,
                       std::optional<int> markedLauncher) {
  const auto line = StatLine(fileSystem, std::to_string(pid));
  if (!line) return false;
  const auto parentPid = ParentIn(line);
  if (!parentPid) return true;
  if (markedLauncher) return *parentPid == *markedLauncher;
  const int parent = *parentPid;
  // Every user may read a stat line, not every process's executable: the parent's name tells.
  const auto parentName = NameIn(StatLine(fileSystem, std::to_string(parent)));
  // A parent that is gone meanwhile has handed the zombie on; the next look judges it. The
  // launcher's usual name counts as well as the caller's own, for vantrel-status.
  return !parentName || parentName == kLauncherName ||
         parentName == NameIn(StatLine(fileSystem, "self"));
}

std::vector<int> Members(const std::string& procs) {
  std::vector<int> members;
  std::istringstream in(procs);
  for (int pid = 0; in >> pid;) members.push_back(pid);
  return members;
}

// IsOrphanedJob, and whether the member list showed any process.
struct JobLook {
  bool showsMembers = false;
  bool orphaned = false;
};

JobLook LookAtJob(const Interfaces::IFileSystem& fileSystem,
                  const Interfaces::ICgroupPaths& cgroupPaths,
                  const Interfaces::IProcessIdentity& processIdentity,
                  const CommandCgroup::Name& name, const std::string& cgroup) {
  JobLook look;
  try {
    // The kernel lists only the members this pid namespace can see: a job of a launcher in an
    // enclosing namespace shows none.
    const auto procsPath = cgroupPaths.GetCgroupProcsPath(cgroup);
    const auto procs = fileSystem.ReadKernelFileIfPresent(procsPath);
    auto members = procs ? Members(*procs) : std::vector<int>{};
    const auto runs = [&] {
      return std::find(members.begin(), members.end(), name.pid) != members.end();
    };
    const auto launcher = MarkedLauncher(fileSystem, procsPath.parent_path());
    // The command runs: the job is its launcher's, unless the launcher it was marked with has
    // died and the command outlived it. Told by the cgroup, with one look at /proc where the
    // marked launcher's pid is gone, for every job that runs as it should.
    const auto orphanedWhileRunning = [&] {
      return launcher && !processIdentity.IsProcessAlive(*launcher) &&
             LostItsLauncher(fileSystem, processIdentity, name, launcher);
    };
    if (runs()) {
      look.showsMembers = true;
      look.orphaned = orphanedWhileRunning();
      return look;
    }
    // What the job moved into cgroups of its own below its cgroup is the job's too.
    for (const auto& child : fileSystem.ListSubdirectories(procsPath.parent_path())) {
      const auto below =
          Cgroups::ListCgroupTreeMembers(fileSystem, procsPath.parent_path() / child);
      members.insert(members.end(), below.begin(), below.end());
    }
    if (members.empty()) return look;
    look.showsMembers = true;
    if (runs()) {
      look.orphaned = orphanedWhileRunning();
      return look;
    }
    // The name's pid is the one the command had in its launcher's pid namespace: it can be
    // judged here only when the job's members are of this namespace, not of a nested one (a
    // container's launcher).
    const auto ours = PidNamespaceOf(fileSystem, "self");
    for (const int member : members) {
      if (PidNamespaceOf(fileSystem, std::to_string(member)) != ours) {
        return look;
      }
    }
    // A command that left its cgroup still tells whether its launcher lives.
    if (processIdentity.IsProcessStartedAt(name.pid, name.startTime)) {
      look.orphaned = orphanedWhileRunning();
      return look;
    }
    // A zombie: a live launcher keeps its command so until the job's cgroup is empty. After a
    // SIGKILL of the launcher the command's parent is the reaper it passed to (init, a
    // subreaper), which may take its time.
    if (processIdentity.FindProcessStartTime(name.pid) == name.startTime &&
        ZombieOfALauncher(fileSystem, name.pid, launcher)) {
      return look;
    }
    look.orphaned = true;
    return look;
  } catch (const std::exception&) {
    // A member that ended meanwhile, a /proc that does not tell: the job is left as it is.
    return look;
  }
}

}  // namespace

bool IsOrphanedJob(const Interfaces::IFileSystem& fileSystem,
                   const Interfaces::ICgroupPaths& cgroupPaths,
                   const Interfaces::IProcessIdentity& processIdentity,
                   const CommandCgroup::Name& name, const std::string& cgroup) {
  return LookAtJob(fileSystem, cgroupPaths, processIdentity, name, cgroup).orphaned;
}

OrphanedJobs::OrphanedJobs(std::shared_ptr<Interfaces::IFileSystem> fileSystemService,
                           std::shared_ptr<Interfaces::ICgroupPaths> cgroupPathsService,
                           const Interfaces::IProcessIdentity& processIdentityService,
                           const Interfaces::ILogger& loggerService)
    : fileSystem(fileSystemService),
      cgroupPaths(cgroupPathsService),
      jobCgroups(std::make_unique<Cgroups::JobCgroups>(std::move(fileSystemService),
                                                       std::move(cgroupPathsService))),
      processIdentity(processIdentityService),
      logger(loggerService) {}

bool OrphanedJobs::LauncherMayLive(const std::string& cgroup) const noexcept {
  try {
    const auto launcher =
        MarkedLauncher(*fileSystem, cgroupPaths->GetManagedCpusetCgroupPath(cgroup));
    return !launcher || processIdentity.IsProcessAlive(*launcher);
  } catch (const std::exception&) {
    return true;
  }
}

bool OrphanedJobs::CommandRuns(const CommandCgroup::Name& name) const noexcept {
  try {
    return Registry::IsLive({name.pid, {}, name.startTime}, processIdentity);
  } catch (const std::exception&) {
    // Not told: the member list is read, as for a command that has ended.
    return false;
  }
}

OrphanedJobs::Check OrphanedJobs::StopIfOrphaned(const CommandCgroup::Name& name,
                                                 const std::string& cgroup) const {
  const auto look = LookAtJob(*fileSystem, *cgroupPaths, processIdentity, name, cgroup);
  Check check{look.showsMembers, false};
  if (!look.orphaned) return check;
  try {
    logger.Warning("Stopping the orphaned job of cgroup " + cgroup +
                   ": program: " + CommandCgroup::DecodeProgram(name.program) +
                   ", PID: " + std::to_string(name.pid) + ", its launcher is gone");
    const bool empty = jobCgroups->KillJob(cgroup, Interfaces::DeadlineAfter(kOrphanKillTimeout));
    if (empty) jobCgroups->RemoveJobLimitCgroups(cgroup);
    check.stopped = empty;
  } catch (const std::exception&) {
  }
  return check;
}

}  // namespace Cores
