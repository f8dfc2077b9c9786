#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/ICgroupPaths.h"
#include "interfaces/IFileSystem.h"
#include "interfaces/IJobCgroups.h"

namespace Cgroups {

// The processes of the cgroup at directory and of every cgroup below it, each once, in ascending
// order: a job may make cgroups of its own below its cgroup (a container runtime, a test
// harness), and what runs there is the job's too. A cgroup below that is removed while it is
// read has no members.
std::vector<int> ListCgroupTreeMembers(const Interfaces::IFileSystem& fileSystem,
                                       const std::filesystem::path& directory);

// A job's cgroup on the kernel's cgroup file system: control files through the file system
// service, signals and the wait for the cgroup's end in JobCgroups.cpp.
class JobCgroups final : public Interfaces::IJobCgroups {
 public:
  JobCgroups(std::shared_ptr<Interfaces::IFileSystem> fileSystem,
             std::shared_ptr<Interfaces::ICgroupPaths> cgroupPaths);
  ~JobCgroups() override = default;

  bool IsJobPopulated(const std::string& cgroupName) const override;
  std::vector<int> ListJobProcesses(const std::string& cgroupName) const override;
  std::size_t SignalJobProcesses(const std::string& cgroupName, int signal) const override;
  bool KillJob(const std::string& cgroupName, Interfaces::Deadline deadline) const override;
  bool AwaitJobEmpty(const std::string& cgroupName, Interfaces::Deadline deadline) const override;
  void ApplyJobLimits(const std::string& cgroupName, int pid,
                      const Interfaces::JobLimits& limits) const override;
  void RemoveJobLimitCgroups(const std::string& cgroupName) const noexcept override;
  Interfaces::JobUsage ReadJobUsage(const std::string& cgroupName) const override;
  std::optional<std::string> FindCallerJobCgroup() const override;

  // How often a version 1 cgroup, which tells no one when it empties, is looked at again; a
  // test may make it shorter.
  std::chrono::milliseconds emptinessCheckInterval{10};

 private:
  // The directory of cgroupName: the unified one on version 2, the cpuset hierarchy's on 1.
  std::filesystem::path JobDirectory(const std::string& cgroupName) const;
  // The version 1 hierarchy of controller, when it is mounted.
  std::optional<std::filesystem::path> Hierarchy(const std::string& controller) const;
  // Writes limit (already in the kernel's text) to the version 1 hierarchy of controller and
  // moves pid there.
  void LimitInHierarchy(const std::string& controller, const std::string& cgroupName, int pid,
                        const std::string& file, const std::string& limit) const;
  // SIGKILL to the members until none is left, the cgroup frozen meanwhile where it can be.
  bool KillMembersUntilEmpty(const std::string& cgroupName, Interfaces::Deadline deadline) const;

  std::shared_ptr<Interfaces::IFileSystem> fileSystem;
  std::shared_ptr<Interfaces::ICgroupPaths> cgroupPaths;
};

}  // namespace Cgroups
