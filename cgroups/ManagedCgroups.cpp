#include "cgroups/ManagedCgroups.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exceptions/FailureKinds.h"
#include "exceptions/RequireService.h"
#include "exceptions/WrappingFailures.h"
#include "exceptions/XInvalidArgument.h"
#include "exceptions/XRuntimeError.h"
#include "exceptions/XSystemError.h"
#include "process/ValidateProcessId.h"

namespace Cgroups {

namespace {

// A version 2 cgroup has a controller's files only where its parent passes the controller on:
// a file that is not there names the controller vantrelset does not pass on, not a missing
// vantrelset.
void WriteControllerFile(const Interfaces::IFileSystem& fileSystem,
                         const std::filesystem::path& file, const std::string& controller,
                         const std::string& value) {
  try {
    fileSystem.WriteLines(file, {value});
  } catch (const Exceptions::XInvalidArgument&) {
    if (fileSystem.FileExists(file)) throw;
    throw Exceptions::XRuntimeError("the " + controller + " controller is not enabled for it (no " +
                                    file.string() + ")");
  }
}

// Removes the cgroup at directory with the cgroups its job made below it, which the kernel
// requires to go first; any that still holds a process stays, and so does directory then.
bool RemoveCgroupTree(const Interfaces::IFileSystem& fileSystem,
                      const std::filesystem::path& directory) {
  if (fileSystem.TryRemoveEmptyDirectory(directory)) return true;
  const auto children = fileSystem.ListSubdirectories(directory);
  if (children.empty()) return false;
  for (const auto& child : children) RemoveCgroupTree(fileSystem, directory / child);
  return fileSystem.TryRemoveEmptyDirectory(directory);
}

constexpr std::uint64_t CfsPeriodMicroseconds = 100000;
constexpr const char* EventsFile = "cgroup.events";
constexpr const char* ProcsFile = "cgroup.procs";
constexpr const char* PopulatedLine = "populated 1";

std::string ChildCgroupName(const std::string& parent, const std::string& child) {
  return (std::filesystem::path(parent) / child).string();
}

void RequireName(const std::string& value, const std::string& argumentName) {
  if (value.empty()) throw Exceptions::XInvalidArgument(argumentName, "cannot be empty");
}

// The kernel moves a process on a write to a member list; the file exists in every cgroup, so
// there is nothing to test first.
void MoveProcessToCgroupFile(const Interfaces::IFileSystem& fileSystem,
                             const Interfaces::ICgroupPaths& cgroupPaths,
                             const std::string& cgroupName, int pid) {
  fileSystem.WriteLines(cgroupPaths.GetCgroupProcsPath(cgroupName), {std::to_string(pid)});
}

std::string FirstLine(const std::vector<std::string>& lines) {
  return lines.empty() ? std::string() : lines.front();
}

// The host's administrator (or vantrel-setup) prepares the managed cgroup with its CPUs and
// memory nodes; a launcher that made it would make one with neither, in which no process can
// run, and hide the missing set-up. So a child is only ever made below an existing parent.
void RequireExisting(const Interfaces::IFileSystem& fileSystem,
                     const std::filesystem::path& procs) {
  if (!fileSystem.FileExists(procs)) {
    throw Exceptions::XCgroupUnusable("cgroup '" + procs.string() + "' does not exist");
  }
}

// Memory nodes before CPUs, and both before the pid: the kernel refuses a process in a cpuset
// without either.
void CopyParentMems(const Interfaces::IFileSystem& fileSystem,
                    const Interfaces::ICgroupPaths& cgroupPaths, const std::string& parent,
                    const std::string& child) {
  const auto parentMems = cgroupPaths.GetCpusetMemsPath(parent);
  if (fileSystem.FileExists(parentMems)) {
    fileSystem.WriteLines(cgroupPaths.GetCpusetMemsPath(child),
                          {FirstLine(fileSystem.ReadLines(parentMems))});
  }
}

// Before the command is in its cgroup, so that no look finds it there without its launcher's
// name. A file system without such attributes (a kernel before 5.7) leaves the cgroup unmarked,
// which later launches judge as before: the command's own end tells.
void MarkLauncher(const Interfaces::IFileSystem& fileSystem, const std::filesystem::path& directory,
                  int launcherPid) {
  if (launcherPid > 0) {
    fileSystem.SetExtendedAttribute(directory, Interfaces::LauncherMark,
                                    std::to_string(launcherPid));
  }
}

Exceptions::XCgroupUnusable ConfigureFailure(const std::string& childCgroupName, int pid,
                                             const std::exception& error) {
  return Exceptions::XCgroupUnusable("Unable to configure subcgroup '" + childCgroupName +
                                     "' for process with PID: " + std::to_string(pid) +
                                     ". Reason: " + error.what());
}

}  // namespace

ManagedCgroups::ManagedCgroups(std::shared_ptr<Interfaces::IFileSystem> fileSystemService,
                               std::shared_ptr<Interfaces::ICgroupPaths> cgroupPathsService)
    : fileSystem(std::move(fileSystemService)), cgroupPaths(std::move(cgroupPathsService)) {
  Exceptions::RequireService(fileSystem, "fileSystem");
  Exceptions::RequireService(cgroupPaths, "cgroupPaths");
}

void ManagedCgroups::MoveProcessToCgroup(int pid, const std::string& cgroupName) const {
  Process::ValidateProcessId(pid);
  RequireName(cgroupName, "cgroupName");
  const auto target = cgroupPaths->GetCgroupProcsPath(cgroupName);
  if (!fileSystem->FileExists(target)) {
    throw Exceptions::XCgroupUnusable("cgroup '" + target.string() + "' does not exist");
  }
  Exceptions::WrappingFailures([&] { fileSystem->AppendLines(target, {std::to_string(pid)}); },
                               [&](const std::exception& error) {
                                 return Exceptions::XCgroupUnusable(
                                     "Unable to move process with PID: " + std::to_string(pid) +
                                     " to cgroup '" + cgroupName + "'. Reason: " + error.what());
                               });
}

void ManagedCgroups::AddCgroupForManagedProcess(int pid, const std::string& parentCgroupName,
                                                const std::string& childCgroupName,
                                                std::uint32_t quotaPercentage,
                                                int launcherPid) const {
  Process::ValidateProcessId(pid);
  if (quotaPercentage == 0) {
    throw Exceptions::XInvalidArgument("quotaPercentage", "must be greater than 0");
  }
  RequireName(parentCgroupName, "parentCgroupName");
  RequireName(childCgroupName, "childCgroupName");

  // 64 bits: the largest percentage times the period does not fit in 32.
  const std::string quota =
      std::to_string(std::uint64_t{quotaPercentage} * CfsPeriodMicroseconds / 100);
  const std::string period = std::to_string(CfsPeriodMicroseconds);
  const std::string child = ChildCgroupName(parentCgroupName, childCgroupName);

  RequireExisting(*fileSystem, cgroupPaths->GetCgroupProcsPath(parentCgroupName));
  const bool v2 = cgroupPaths->IsCgroupV2();
  if (!v2) RequireExisting(*fileSystem, cgroupPaths->GetCpuCgroupProcsPath(parentCgroupName));
  const auto wrap = [&](const std::exception& error) {
    return ConfigureFailure(childCgroupName, pid, error);
  };
  Exceptions::WrappingFailures(
      [&] {
        const auto directory = cgroupPaths->GetManagedCpusetCgroupPath(child);
        fileSystem->CreateDirectories(directory);
        MarkLauncher(*fileSystem, directory, launcherPid);
        CopyParentMems(*fileSystem, *cgroupPaths, parentCgroupName, child);
        const auto parentCpus =
            FirstLine(fileSystem->ReadLines(cgroupPaths->GetCpusetCpusPath(parentCgroupName)));
        fileSystem->WriteLines(cgroupPaths->GetCpusetCpusPath(child), {parentCpus});

        if (v2) {
          WriteControllerFile(*fileSystem, cgroupPaths->GetCpuMaxPath(child), "cpu",
                              quota + " " + period);
          MoveProcessToCgroupFile(*fileSystem, *cgroupPaths, child, pid);
        } else {
          fileSystem->CreateDirectories(cgroupPaths->GetManagedCpuCgroupPath(child));
          fileSystem->WriteLines(cgroupPaths->GetCpuCfsPeriodPath(child), {period});
          fileSystem->WriteLines(cgroupPaths->GetCpuCfsQuotaPath(child), {quota});
          MoveProcessToCgroupFile(*fileSystem, *cgroupPaths, child, pid);
          fileSystem->WriteLines(cgroupPaths->GetCpuCgroupProcsPath(child), {std::to_string(pid)});
        }
      },
      wrap);
}

// Only the cpuset hierarchy: the command is held on its core there; on version 1 the cpu
// hierarchy has nothing to hold it to.
void ManagedCgroups::AddCoreCgroupForManagedProcess(int pid, const std::string& parentCgroupName,
                                                    const std::string& childCgroupName,
                                                    std::uint32_t core, int launcherPid) const {
  Process::ValidateProcessId(pid);
  RequireName(parentCgroupName, "parentCgroupName");
  RequireName(childCgroupName, "childCgroupName");
  const std::string child = ChildCgroupName(parentCgroupName, childCgroupName);
  RequireExisting(*fileSystem, cgroupPaths->GetCgroupProcsPath(parentCgroupName));
  Exceptions::WrappingFailures(
      [&] {
        const auto directory = cgroupPaths->GetManagedCpusetCgroupPath(child);
        fileSystem->CreateDirectories(directory);
        MarkLauncher(*fileSystem, directory, launcherPid);
        // On version 2 a cgroup has cpuset files only where its parent passes the controller on;
        // without them the affinity alone holds the command on its core, as it always did.
        if (!cgroupPaths->IsCgroupV2() ||
            fileSystem->FileExists(cgroupPaths->GetCpusetCpusPath(child))) {
          CopyParentMems(*fileSystem, *cgroupPaths, parentCgroupName, child);
          fileSystem->WriteLines(cgroupPaths->GetCpusetCpusPath(child), {std::to_string(core)});
        }
        MoveProcessToCgroupFile(*fileSystem, *cgroupPaths, child, pid);
      },
      [&](const std::exception& error) { return ConfigureFailure(childCgroupName, pid, error); });
}

std::optional<bool> ManagedCgroups::IsCgroupPopulated(const std::string& parentCgroupName,
                                                      const std::string& childCgroupName) const {
  RequireName(parentCgroupName, "parentCgroupName");
  RequireName(childCgroupName, "childCgroupName");
  const auto directory =
      cgroupPaths->GetManagedCpusetCgroupPath(ChildCgroupName(parentCgroupName, childCgroupName));
  const bool v2 = cgroupPaths->IsCgroupV2();
  std::optional<std::string> content;
  try {
    // v2's "populated 1" counts the processes of the cgroup and of every cgroup below it.
    content = fileSystem->ReadKernelFileIfPresent(directory / (v2 ? EventsFile : ProcsFile));
  } catch (const Exceptions::XSystemError& error) {
    // A cgroup removed while it was read (its launcher saw the command end) answers ENODEV, and
    // its directory may still be found for a moment after its files stopped answering.
    if (error.code() == std::errc::no_such_device || !fileSystem->FileExists(directory)) {
      return std::nullopt;
    }
    throw;
  } catch (const Exceptions::XRuntimeError&) {
    if (!fileSystem->FileExists(directory)) return std::nullopt;
    throw;
  }
  if (!content) return std::nullopt;
  if (v2) return content->find(PopulatedLine) != std::string::npos;
  if (!content->empty()) return true;
  // A version 1 member list shows only the processes of the reader's pid namespace; the kernel
  // refuses to remove a cgroup that holds a process of any. So an empty list is confirmed by
  // the removal, which an ended command's cgroup is due anyway.
  if (fileSystem->TryRemoveEmptyDirectory(directory)) {
    fileSystem->TryRemoveEmptyDirectory(
        cgroupPaths->GetManagedCpuCgroupPath(ChildCgroupName(parentCgroupName, childCgroupName)));
    return false;
  }
  if (!fileSystem->FileExists(directory)) return std::nullopt;
  return true;
}

// The kernel refuses to remove a cgroup that still holds a process, so a failed removal just
// means the child is still in use and is left for a later cleanup.
void ManagedCgroups::RemoveCgroupForManagedProcess(const std::string& parentCgroupName,
                                                   const std::string& childCgroupName) const {
  RequireName(parentCgroupName, "parentCgroupName");
  RequireName(childCgroupName, "childCgroupName");
  const std::string child = ChildCgroupName(parentCgroupName, childCgroupName);
  RemoveCgroupTree(*fileSystem, cgroupPaths->GetManagedCpusetCgroupPath(child));
  if (!cgroupPaths->IsCgroupV2()) {
    RemoveCgroupTree(*fileSystem, cgroupPaths->GetManagedCpuCgroupPath(child));
  }
}

std::vector<std::string> ManagedCgroups::ListManagedChildCgroups(
    const std::string& parentCgroupName) const {
  RequireName(parentCgroupName, "parentCgroupName");
  std::set<std::string> names;
  for (auto& name :
       fileSystem->ListSubdirectories(cgroupPaths->GetManagedCpusetCgroupPath(parentCgroupName))) {
    names.insert(std::move(name));
  }
  // A removal that succeeded in one hierarchy may have failed in the other, so both are asked.
  if (!cgroupPaths->IsCgroupV2()) {
    for (auto& name :
         fileSystem->ListSubdirectories(cgroupPaths->GetManagedCpuCgroupPath(parentCgroupName))) {
      names.insert(std::move(name));
    }
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> ManagedCgroups::ListCommandCgroups(
    const std::string& parentCgroupName) const {
  RequireName(parentCgroupName, "parentCgroupName");
  return fileSystem->ListSubdirectories(cgroupPaths->GetManagedCpusetCgroupPath(parentCgroupName));
}

}  // namespace Cgroups
