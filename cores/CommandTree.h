#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cores/CommandCgroup.h"
#include "cores/ManagedProcessRegistry.h"
#include "cores/OrphanedJobs.h"
#include "interfaces/IManagedCgroups.h"

namespace Cores {

class LivenessCache;

// What the cgroup tree below the managed cgroup shows of the commands of one placement (a core,
// or QuotaPlacement for the quota holders), judged by a launch that holds that placement's lock.
// The kernel keeps this record: it holds in every pid namespace, takes a process out of its cgroup
// when it exits (a zombie is ended here), and no file in /tmp can lose it. The registry lines
// stay beside it for earlier launchers, for vantrel-status and for operators.
class CommandTree {
 public:
  CommandTree(const Interfaces::IManagedCgroups& managedCgroups, std::string parentCgroup);

  // Lists the managed cgroup's children anew. Called once the lock of the placement about to
  // be judged is held: a concurrent launch makes its command's cgroup under that lock.
  void Refresh();

  // Whether the command of entry, a registry line of placement, runs as the tree tells it: its
  // cgroup holds a process (for a line of a name the caller counts) or still exists (for any
  // other name, which is not counted and only kept). Nothing when the tree has no cgroup for it,
  // as for a line of an earlier launcher: the line is then judged by its pid. What learnt,
  // where the caller has one, already knows answers first for a counted line: a command whose
  // own process was found running while the caller waited for the lock is running, whatever
  // its cgroup holds, so its cgroup need not be read under the lock. learnt is never asked
  // anything new here: the tree alone tells of a command it has not learnt about.
  std::optional<bool> Answer(std::uint32_t placement, const Registry::ManagedProcessInfo& entry,
                             bool counted, LivenessCache* learnt = nullptr);

  // After the registry of placement was scanned to active: appends the commands that the tree
  // shows running there but active lacks, and removes the cgroups of the commands found ended.
  // True when it appended any: the registry is then written again with them.
  bool Complete(std::uint32_t placement, std::vector<Registry::ManagedProcessInfo>& active);

  // Stops the orphaned jobs of placement (see OrphanedJobs) after Refresh: their commands count
  // as ended from then on, and Complete removes their cgroups. A command that learnt knows to
  // run is no orphan and is not looked at. Where counted is given, a command of a program not
  // in it whose own process runs is not looked at either: its line is only kept, so nothing
  // else asks what its cgroup holds.
  void StopOrphans(std::uint32_t placement, const OrphanedJobs& orphans,
                   const LivenessCache* learnt = nullptr,
                   const Registry::CountedNames* counted = nullptr);

  // The placement's commands as the tree shows them, in no particular order.
  std::vector<CommandCgroup::Name> CommandsOf(std::uint32_t placement) const;

 private:
  using Identity = std::pair<std::int32_t, std::uint64_t>;
  struct Command {
    CommandCgroup::Name name;
    std::string cgroup;
    // Read once per listing: a cgroup that held no process is never given one again, and one
    // found running counts as running for the rest of this pass.
    std::optional<bool> populated;
  };

  bool IsPopulated(Command& command);

  const Interfaces::IManagedCgroups* managedCgroups;
  std::string parentCgroup;
  std::map<std::uint32_t, std::map<Identity, Command>> commands;
};

}  // namespace Cores
