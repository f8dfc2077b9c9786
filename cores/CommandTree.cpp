#include "cores/CommandTree.h"

#include <exception>
#include <set>
#include <string>
#include <unordered_set>

#include "cores/LivenessCache.h"

namespace Cores {

CommandTree::CommandTree(const Interfaces::IManagedCgroups& managedCgroupsService,
                         std::string parent)
    : managedCgroups(&managedCgroupsService), parentCgroup(std::move(parent)) {}

void CommandTree::Refresh() {
  commands.clear();
  for (auto& child : managedCgroups->ListCommandCgroups(parentCgroup)) {
    auto name = CommandCgroup::Parse(child);
    if (!name) continue;
    const Identity identity{name->pid, name->startTime};
    commands[name->core].insert_or_assign(identity,
                                          Command{std::move(*name), std::move(child), {}});
  }
}

bool CommandTree::IsPopulated(Command& command) {
  if (!command.populated) {
    command.populated =
        managedCgroups->IsCgroupPopulated(parentCgroup, command.cgroup).value_or(false);
  }
  return *command.populated;
}

void CommandTree::StopOrphans(std::uint32_t placement, const OrphanedJobs& orphans,
                              const LivenessCache* learnt, const Registry::CountedNames* counted) {
  const auto here = commands.find(placement);
  if (here == commands.end()) return;
  // Compared as the cgroup names write them: encoded once here, not decoded for each command.
  std::unordered_set<std::string> countedPrograms;
  if (counted != nullptr) {
    for (const auto& name : *counted) countedPrograms.insert(CommandCgroup::EncodeProgram(name));
  }
  for (auto& [identity, command] : here->second) {
    // Known to be empty: nothing of it is left to stop. Known to run: a job whose command runs
    // is never orphaned.
    if (command.populated == false) continue;
    const std::string cgroup = parentCgroup + "/" + command.cgroup;
    // A command that runs keeps its job from being orphaned while its launcher lives too.
    if (learnt != nullptr &&
        learnt->Known({command.name.pid, {}, command.name.startTime}).value_or(false) &&
        orphans.LauncherMayLive(cgroup)) {
      continue;
    }
    // Beside a thousand running commands a launch locks every core and would read each one's
    // member list under a long cgroup path; asking whether another program's command itself
    // runs costs half as much. Whether its launcher lives is left to the launches that count it:
    // to this one, a command that runs is load as much as an orphaned one, and the look at its
    // cgroup's mark would cost a third more beside a thousand commands.
    if (counted != nullptr && countedPrograms.count(command.name.program) == 0 &&
        orphans.CommandRuns(command.name)) {
      continue;
    }
    try {
      // One read of the member list serves both questions: a command that shows members runs,
      // unless they were an orphaned job, now stopped. An empty list is left to IsPopulated:
      // the members of another pid namespace are not listed, and v2 counts them.
      const auto check = orphans.StopIfOrphaned(command.name, cgroup);
      if (check.stopped) {
        command.populated = false;
      } else if (check.showsMembers) {
        command.populated = true;
      }
    } catch (const std::exception&) {
      // A cgroup that cannot be read is judged by the scan as before, which reads it again.
    }
  }
}

std::optional<bool> CommandTree::Answer(std::uint32_t placement,
                                        const Registry::ManagedProcessInfo& entry, bool counted,
                                        LivenessCache* learnt) {
  const auto here = commands.find(placement);
  if (here == commands.end()) return std::nullopt;
  const auto command = here->second.find({entry.pid, entry.startTime});
  if (command == here->second.end()) return std::nullopt;
  // A line of another program is only kept, as its pid would be while it exists: its cgroup
  // exists until its launcher has seen the command end.
  if (!counted) return true;
  // Only ever more load than the cgroup alone shows: an ended process falls back to its cgroup,
  // which may still hold what it started.
  if (learnt != nullptr && learnt->Known(entry).value_or(false)) return true;
  return IsPopulated(command->second);
}

bool CommandTree::Complete(std::uint32_t placement,
                           std::vector<Registry::ManagedProcessInfo>& active) {
  const auto here = commands.find(placement);
  if (here == commands.end()) return false;
  std::set<Identity> recorded;
  for (const auto& entry : active) recorded.insert({entry.pid, entry.startTime});
  bool appended = false;
  for (auto& [identity, command] : here->second) {
    const bool lined = recorded.count(identity) != 0;
    if (!lined && IsPopulated(command)) {
      active.push_back(Registry::ManagedProcessInfo{
          command.name.pid, CommandCgroup::DecodeProgram(command.name.program),
          command.name.startTime});
      appended = true;
    } else if (command.populated == false) {
      // Its command has ended and its launcher did not remove it (killed, or still to see the
      // end); the kernel refuses the removal should a process have come back meanwhile.
      managedCgroups->RemoveCgroupForManagedProcess(parentCgroup, command.cgroup);
    }
  }
  return appended;
}

std::vector<CommandCgroup::Name> CommandTree::CommandsOf(std::uint32_t placement) const {
  std::vector<CommandCgroup::Name> found;
  const auto here = commands.find(placement);
  if (here == commands.end()) return found;
  for (const auto& [identity, command] : here->second) found.push_back(command.name);
  return found;
}

}  // namespace Cores
