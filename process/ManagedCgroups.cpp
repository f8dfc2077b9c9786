/*
 * Manages cgroups through ordinary file and directory operations of fileSystem, at paths that
 * systemResources supplies. Adding a child creates its directory, copies memory nodes and CPUs
 * from the parent, sets the CPU quota and writes the pid last, so the process enters a group whose
 * limits already hold. Version 1 keeps a second directory in the cpu hierarchy, and for it
 * creation, removal and listing branch on IsCgroupV2. The two operations that move a pid rethrow
 * file errors as XRuntimeError.
 */
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "exceptions/XInvalidArgument.h"
#include "exceptions/XRuntimeError.h"
#include "process/ProcessManager.h"
#include "process/ValidateProcessId.h"

namespace Process {

namespace {

// The quota is CPU time per this period: 50 percent becomes 50000 microseconds, and 250 percent
// becomes 250000, which is two and a half CPUs' worth.
constexpr std::uint64_t CfsPeriodMicroseconds = 100000;

// Parent "web" and child "job1" give "web/job1", which the path getters take as one cgroup name.
std::string ChildCgroupName(const std::string& parent, const std::string& child) {
  return (std::filesystem::path(parent) / child).string();
}

// An empty child name would join to the parent's own directory, and the writes or the removal
// would then hit the parent.
void RequireName(const std::string& value, const std::string& argumentName) {
  if (value.empty()) throw Exceptions::XInvalidArgument(argumentName, "cannot be empty");
}

// The kernel moves a process on a write to a member list; the file exists in every cgroup, so
// there is nothing to test first.
void MoveProcessToCgroupFile(const Interfaces::IFileSystem& fileSystem,
                             const Interfaces::ISystemResources& systemResources,
                             const std::string& cgroupName, int pid) {
  fileSystem.WriteLines(systemResources.GetCgroupProcsPath(cgroupName), {std::to_string(pid)});
}

// Calling front() on an empty vector is undefined, so a file without lines yields an empty string.
std::string FirstLine(const std::vector<std::string>& lines) {
  return lines.empty() ? std::string() : lines.front();
}

}  // namespace

void ProcessManager::MoveProcessToCgroup(int pid, const std::string& cgroupName) const {
  ValidateProcessId(pid);
  RequireName(cgroupName, "cgroupName");
  const auto target = systemResources->GetCgroupProcsPath(cgroupName);
  // Checked outside the try block, so this error reaches the caller without the prefix that wrap
  // adds.
  if (!fileSystem->FileExists(target)) {
    throw Exceptions::XRuntimeError("cgroup '" + target.string() + "' does not exist");
  }
  const auto wrap = [&](const std::exception& error) {
    return Exceptions::XRuntimeError("Unable to move process with PID: " + std::to_string(pid) +
                                     " to cgroup '" + cgroupName + "'. Reason: " + error.what());
  };
  try {
    fileSystem->AppendLines(target, {std::to_string(pid)});
  } catch (const Exceptions::XInvalidArgument& error) {
    throw wrap(error);
  } catch (const Exceptions::XRuntimeError& error) {
    throw wrap(error);
  }
}

void ProcessManager::AddCgroupForManagedProcess(int pid, const std::string& parentCgroupName,
                                                const std::string& childCgroupName,
                                                std::uint32_t quotaPercentage) const {
  // Every argument is checked before the first directory is made, so a rejected call leaves
  // nothing behind.
  ValidateProcessId(pid);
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

  // Turns both caught types into XRuntimeError, so XInvalidArgument from this method means that
  // one of its own arguments was refused.
  const auto wrap = [&](const std::exception& error) {
    return Exceptions::XRuntimeError("Unable to configure subcgroup '" + childCgroupName +
                                     "' for process with PID: " + std::to_string(pid) +
                                     ". Reason: " + error.what());
  };
  try {
    fileSystem->CreateDirectories(systemResources->GetManagedCpusetCgroupPath(child));
    // Memory nodes before CPUs, and both before the pid: the kernel refuses a process in a
    // cpuset without either.
    const auto parentMems = systemResources->GetCpusetMemsPath(parentCgroupName);
    // Without a memory-node file in the parent there is nothing to copy, and the child's is left
    // untouched.
    if (fileSystem->FileExists(parentMems)) {
      fileSystem->WriteLines(systemResources->GetCpusetMemsPath(child),
                             {FirstLine(fileSystem->ReadLines(parentMems))});
    }
    // The child may use all CPUs of the parent's list; only the quota narrows its share.
    const auto parentCpus =
        FirstLine(fileSystem->ReadLines(systemResources->GetCpusetCpusPath(parentCgroupName)));
    fileSystem->WriteLines(systemResources->GetCpusetCpusPath(child), {parentCpus});

    if (systemResources->IsCgroupV2()) {
      // Version 2 takes both numbers on one line: 50 percent is written as "50000 100000".
      fileSystem->WriteLines(systemResources->GetCpuMaxPath(child), {quota + " " + period});
      MoveProcessToCgroupFile(*fileSystem, *systemResources, child, pid);
    } else {
      // In version 1 the cpu hierarchy has its own directory and member list, so the pid is
      // written twice, and the quota binds only after the second write.
      fileSystem->CreateDirectories(systemResources->GetManagedCpuCgroupPath(child));
      fileSystem->WriteLines(systemResources->GetCpuCfsPeriodPath(child), {period});
      fileSystem->WriteLines(systemResources->GetCpuCfsQuotaPath(child), {quota});
      MoveProcessToCgroupFile(*fileSystem, *systemResources, child, pid);
      fileSystem->WriteLines(systemResources->GetCpuCgroupProcsPath(child), {std::to_string(pid)});
    }
  } catch (const Exceptions::XInvalidArgument& error) {
    throw wrap(error);
  } catch (const Exceptions::XRuntimeError& error) {
    throw wrap(error);
  }
}

// The kernel refuses to remove a cgroup that still holds a process, so a failed removal just
// means the child is still in use and is left for a later cleanup.
void ProcessManager::RemoveCgroupForManagedProcess(const std::string& parentCgroupName,
                                                   const std::string& childCgroupName) const {
  RequireName(parentCgroupName, "parentCgroupName");
  RequireName(childCgroupName, "childCgroupName");
  const std::string child = ChildCgroupName(parentCgroupName, childCgroupName);
  fileSystem->TryRemoveEmptyDirectory(systemResources->GetManagedCpusetCgroupPath(child));
  // Tried whatever became of the first removal, so a directory stuck in one hierarchy does not
  // keep the other.
  if (!systemResources->IsCgroupV2()) {
    fileSystem->TryRemoveEmptyDirectory(systemResources->GetManagedCpuCgroupPath(child));
  }
}

std::vector<std::string> ProcessManager::ListManagedChildCgroups(
    const std::string& parentCgroupName) const {
  RequireName(parentCgroupName, "parentCgroupName");
  std::set<std::string> names;
  for (auto& name : fileSystem->ListSubdirectories(
           systemResources->GetManagedCpusetCgroupPath(parentCgroupName))) {
    names.insert(std::move(name));
  }
  // A removal that succeeded in one hierarchy may have failed in the other, so both are asked.
  if (!systemResources->IsCgroupV2()) {
    for (auto& name : fileSystem->ListSubdirectories(
             systemResources->GetManagedCpuCgroupPath(parentCgroupName))) {
      names.insert(std::move(name));
    }
  }
  // The set has merged names found in both hierarchies and sorted them: a, b from one and b, c
  // from the other give a, b, c.
  return {names.begin(), names.end()};
}

}  // namespace Process
