#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Interfaces {

// The extended attribute of a command's cgroup (in v1's cpuset hierarchy, v2's one tree) that
// names the pid of the launcher supervising the command. The kernel changes a process's parent
// only when the parent dies, so a command whose parent is no longer that pid has lost its
// launcher, whatever it does with the parent-death signal (ignores SIGTERM, or had it cleared
// by executing a set-user-ID program). Only the cgroup's owner may set it; anyone who may read
// the tree may read it.
inline constexpr const char* LauncherMark = "user.vantrel.launcher";

// The cgroups below the managed cgroup that launches place their commands in. Operations taking
// a pid throw XInvalidArgument ("pid", "must be greater than 0") for a pid below 1, and those
// taking a cgroup name XInvalidArgument for an empty one.
class IManagedCgroups {
 public:
  IManagedCgroups() = default;
  IManagedCgroups(const IManagedCgroups&) = delete;
  IManagedCgroups& operator=(const IManagedCgroups&) = delete;
  virtual ~IManagedCgroups() = default;

  // Appends pid to the member list of an existing managed cgroup. XRuntimeError otherwise.
  virtual void MoveProcessToCgroup(int pid, const std::string& cgroupName) const = 0;
  // Creates parent/child with the CPU quota and moves pid into it. XRuntimeError on failure.
  // launcherPid (0 for none) is the launcher that supervises pid: the cgroup bears it as its
  // launcher mark (LauncherMark) before pid is moved in, where the file system keeps one.
  virtual void AddCgroupForManagedProcess(int pid, const std::string& parentCgroupName,
                                          const std::string& childCgroupName,
                                          std::uint32_t quotaPercentage, int launcherPid) const = 0;
  // Creates parent/child holding pid on that one core: its cpuset is that CPU, with the
  // parent's memory nodes; launcherPid as above. XRuntimeError on failure, and when the parent
  // does not exist: the launcher never makes the managed cgroup itself.
  virtual void AddCoreCgroupForManagedProcess(int pid, const std::string& parentCgroupName,
                                              const std::string& childCgroupName,
                                              std::uint32_t core, int launcherPid) const = 0;
  // Whether the child cgroup holds a process of any pid namespace (zombies do not count: the
  // kernel takes a process out of its cgroup when it exits); nothing when the cgroup does not
  // exist. One read: v2's cgroup.events, v1's cgroup.procs in the cpuset hierarchy. A v1 member
  // list shows only the caller's pid namespace, so there an empty one is confirmed by removing
  // the cgroup, which the kernel refuses while it holds any process: ask only under the lock of
  // the cgroup's placement, where an ended command's cgroup is removed anyway. XRuntimeError
  // when it cannot be read.
  virtual std::optional<bool> IsCgroupPopulated(const std::string& parentCgroupName,
                                                const std::string& childCgroupName) const = 0;
  // Removes the child cgroup's directories when they are empty; absent ones are fine.
  virtual void RemoveCgroupForManagedProcess(const std::string& parentCgroupName,
                                             const std::string& childCgroupName) const = 0;
  // Names of the parent's child cgroups, each once, in every hierarchy the launcher makes them
  // in (on v1 a removal may have failed in one of the two).
  virtual std::vector<std::string> ListManagedChildCgroups(
      const std::string& parentCgroupName) const = 0;
  // Names of the parent's child cgroups in the hierarchy that holds every command's cgroup (v1's
  // cpuset hierarchy, v2's one tree): one listing, for the placements and a launcher's own
  // cgroup, which are always made there.
  virtual std::vector<std::string> ListCommandCgroups(
      const std::string& parentCgroupName) const = 0;
};

}  // namespace Interfaces
