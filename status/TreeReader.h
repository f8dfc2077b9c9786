#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cores/CommandCgroup.h"
#include "interfaces/ICgroupPaths.h"
#include "interfaces/IFileSystem.h"
#include "status/RegistryReader.h"

namespace Status {

// A command's cgroup below the managed cgroup, as the tree shows it.
struct TreeCommand {
  Cores::CommandCgroup::Name name;
  // "vantrelset/<its name>".
  std::string cgroup;
  // Whether it holds a process. An ended command's cgroup stays until a launcher removes it.
  bool populated = false;
};

// The commands of one placement by pid and start time.
using PlacementTree = std::map<std::pair<std::int32_t, std::uint64_t>, TreeCommand>;
// Every placement's: a core, or Cores::CommandCgroup::QuotaPlacement.
using CommandTreeFacts = std::map<std::uint32_t, PlacementTree>;

// The managed cgroup's command cgroups, named as the launcher names them, and whether each holds
// a process: one read of cgroup.events (v2) or of the cpuset hierarchy's cgroup.procs (v1).
// Nothing is written or removed, unlike a launch, which confirms an empty v1 cgroup by removing
// it; so on v1 a report run in a pid namespace of its own sees only that namespace's processes.
// Children of any other shape are not the launcher's and are left out.
CommandTreeFacts ReadCommandTree(const Interfaces::IFileSystem& fileSystem,
                                 const Interfaces::ICgroupPaths& cgroupPaths);

// The tree's answer for the registry lines of one placement, as a launch judges them: live when
// the line's cgroup holds a process, ended when the cgroup is empty, and the pid's to tell when
// there is no such cgroup.
TreeAnswer AnswerFrom(const PlacementTree& placement);

}  // namespace Status
