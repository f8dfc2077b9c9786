#include "status/TreeReader.h"

#include <exception>
#include <filesystem>
#include <set>

#include "registry/RegistryFile.h"

namespace Status {

namespace {

using Registry::ManagedCgroup;

bool HoldsProcess(const Interfaces::IFileSystem& fileSystem,
                  const Interfaces::ICgroupPaths& cgroupPaths, const std::string& cgroup) {
  const auto directory = cgroupPaths.GetManagedCpusetCgroupPath(cgroup);
  try {
    if (cgroupPaths.IsCgroupV2()) {
      // Counts the processes of the cgroup and of every cgroup below it.
      const auto events = fileSystem.ReadKernelFileIfPresent(directory / "cgroup.events");
      return events && events->find("populated 1") != std::string::npos;
    }
    const auto members = fileSystem.ReadKernelFileIfPresent(directory / "cgroup.procs");
    return members && !members->empty();
  } catch (const std::exception&) {
    // Removed while it was read: its launcher saw the command end.
    return false;
  }
}

std::set<std::string> ChildNames(const Interfaces::IFileSystem& fileSystem,
                                 const Interfaces::ICgroupPaths& cgroupPaths) {
  std::set<std::string> names;
  const auto add = [&](const std::filesystem::path& parent) {
    try {
      for (auto& name : fileSystem.ListSubdirectories(parent)) names.insert(std::move(name));
    } catch (const std::exception&) {
      // The cgroup facts say what is wrong with the managed cgroup itself.
    }
  };
  add(cgroupPaths.GetManagedCpusetCgroupPath(ManagedCgroup));
  // On v1 a removal may have succeeded in one hierarchy and failed in the other.
  if (!cgroupPaths.IsCgroupV2()) add(cgroupPaths.GetManagedCpuCgroupPath(ManagedCgroup));
  return names;
}

}  // namespace

CommandTreeFacts ReadCommandTree(const Interfaces::IFileSystem& fileSystem,
                                 const Interfaces::ICgroupPaths& cgroupPaths) {
  CommandTreeFacts tree;
  for (const auto& child : ChildNames(fileSystem, cgroupPaths)) {
    auto name = Cores::CommandCgroup::Parse(child);
    if (!name) continue;
    TreeCommand command{*name, std::string(ManagedCgroup) + "/" + child, false};
    command.populated = HoldsProcess(fileSystem, cgroupPaths, command.cgroup);
    tree[name->core].insert_or_assign({name->pid, name->startTime}, std::move(command));
  }
  return tree;
}

TreeAnswer AnswerFrom(const PlacementTree& placement) {
  return [&placement](const Registry::ManagedProcessInfo& entry) -> std::optional<bool> {
    const auto command = placement.find({entry.pid, entry.startTime});
    if (command == placement.end()) return std::nullopt;
    return command->second.populated;
  };
}

}  // namespace Status
