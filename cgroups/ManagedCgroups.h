/*
 * Gives a command its own cgroup below a parent that must already exist. The two Add methods
 * create the child and set its limits before the pid moves in; the query, list and remove methods
 * later find and clear what is left. The object caches nothing: state lives in the cgroup file
 * system, reached through its two services.
 */
#pragma once

#include <memory>

#include "interfaces/ICgroupPaths.h"
#include "interfaces/IFileSystem.h"
#include "interfaces/IManagedCgroups.h"

namespace Cgroups {

// The managed cgroup's children, made, filled and removed through the cgroup file system.
class ManagedCgroups final : public Interfaces::IManagedCgroups {
 public:
  ManagedCgroups(std::shared_ptr<Interfaces::IFileSystem> fileSystem,
                 std::shared_ptr<Interfaces::ICgroupPaths> cgroupPaths);
  ~ManagedCgroups() override = default;

  void MoveProcessToCgroup(int pid, const std::string& cgroupName) const override;
  // A quotaPercentage of 150 becomes 150000 microseconds of CPU time per period of 100000; 0
  // throws.
  void AddCgroupForManagedProcess(int pid, const std::string& parentCgroupName,
                                  const std::string& childCgroupName, std::uint32_t quotaPercentage,
                                  int launcherPid) const override;
  void AddCoreCgroupForManagedProcess(int pid, const std::string& parentCgroupName,
                                      const std::string& childCgroupName, std::uint32_t core,
                                      int launcherPid) const override;
  // May change state: on version 1 an empty member list is confirmed by removing the cgroup.
  // Nullopt means it is gone.
  std::optional<bool> IsCgroupPopulated(const std::string& parentCgroupName,
                                        const std::string& childCgroupName) const override;
  void RemoveCgroupForManagedProcess(const std::string& parentCgroupName,
                                     const std::string& childCgroupName) const override;
  std::vector<std::string> ListManagedChildCgroups(
      const std::string& parentCgroupName) const override;
  // Asks the cpuset hierarchy alone, even on version 1.
  std::vector<std::string> ListCommandCgroups(const std::string& parentCgroupName) const override;

 private:
  std::shared_ptr<Interfaces::IFileSystem> fileSystem;
  std::shared_ptr<Interfaces::ICgroupPaths> cgroupPaths;
};

}  // namespace Cgroups
