#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cores/CommandCgroup.h"
#include "interfaces/ICgroupPaths.h"
#include "interfaces/IFileSystem.h"
#include "interfaces/IJobCgroups.h"
#include "interfaces/ILogger.h"
#include "interfaces/IProcessIdentity.h"

namespace Cores {

// Whether the job of the command named, in cgroup (below the managed cgroup, from the managed
// cgroup on), is orphaned: its cgroup holds processes, all of this pid namespace, but the
// command is gone, or is a zombie whose parent is no launcher, or runs on although the
// launcher that the cgroup's launcher mark names has died (it ignored its parent-death signal,
// or lost it by executing a set-user-ID program). False whenever it cannot be told: the cgroup
// shows no process of this pid namespace, or a member of another, where the command's pid
// means something else.
bool IsOrphanedJob(const Interfaces::IFileSystem& fileSystem,
                   const Interfaces::ICgroupPaths& cgroupPaths,
                   const Interfaces::IProcessIdentity& processIdentity,
                   const CommandCgroup::Name& name, const std::string& cgroup);

// What is left of a job whose launcher was killed (SIGKILL): the command got its parent-death
// signal, but what it started runs on in the command's cgroup, which keeps the placement taken,
// and a command that ignores the signal runs on itself. A launcher that lives leaves its command
// unreaped until the cgroup is empty, so a job is orphaned when its cgroup holds processes but
// the command is gone, or is a zombie that no launcher is its parent of, or outlived the
// launcher its cgroup is marked with. A launch that holds the placement's lock stops such a job.
class OrphanedJobs {
 public:
  OrphanedJobs(std::shared_ptr<Interfaces::IFileSystem> fileSystem,
               std::shared_ptr<Interfaces::ICgroupPaths> cgroupPaths,
               const Interfaces::IProcessIdentity& processIdentity,
               const Interfaces::ILogger& logger);

  // What one look at a command's cgroup found.
  struct Check {
    // The cgroup's member list showed a process of this pid namespace (before any stop).
    bool showsMembers = false;
    // It held an orphaned job, which is stopped now: the cgroup is empty.
    bool stopped = false;
  };

  // Kills an orphaned job (IsOrphanedJob) and waits, a second at most, until its cgroup is empty,
  // with one warning record naming the job. The member list is read once, and what it showed
  // is told, so that a placement need not read it again to learn whether the command runs.
  Check StopIfOrphaned(const CommandCgroup::Name& name, const std::string& cgroup) const;

  // Whether the command named still runs as the process its name records (a zombie has ended):
  // a job whose command runs is never orphaned, whatever its cgroup holds. False where /proc
  // does not tell.
  bool CommandRuns(const CommandCgroup::Name& name) const noexcept;

  // False when the launcher that the cgroup's launcher mark names is gone (its pid is free):
  // the job may be orphaned even though its command runs. True without a mark, or where it
  // cannot be told. One attribute read and one signal test, for the commands a placement would
  // otherwise pass over because they run.
  bool LauncherMayLive(const std::string& cgroup) const noexcept;

 private:
  std::shared_ptr<Interfaces::IFileSystem> fileSystem;
  std::shared_ptr<Interfaces::ICgroupPaths> cgroupPaths;
  std::unique_ptr<Interfaces::IJobCgroups> jobCgroups;
  const Interfaces::IProcessIdentity& processIdentity;
  const Interfaces::ILogger& logger;
};

}  // namespace Cores
