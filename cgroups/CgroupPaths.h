/*
 * Turns a cgroup name into the paths of its control files: one lookup picks the cpuset directory
 * and one the cpu directory by cgroup version, and the file getters append to either.
 */
#pragma once

#include <memory>
#include <optional>

#include "interfaces/ICgroupPaths.h"
#include "interfaces/IFileSystem.h"

namespace Cgroups {

// Cgroup discovery and paths below /sys/fs/cgroup. Only the cgroup version is kept, from the
// first question on: paths and CPU lists are read anew each time.
class CgroupPaths final : public Interfaces::ICgroupPaths {
 public:
  explicit CgroupPaths(std::shared_ptr<Interfaces::IFileSystem> fileSystem);
  ~CgroupPaths() override = default;

  bool IsCgroupV2() const override;
  // An empty name throws XInvalidArgument; "/x" gives /sys/fs/cgroup/x on version 2 and
  // /sys/fs/cgroup/cpuset/x on version 1.
  std::filesystem::path GetManagedCpusetCgroupPath(const std::string& cgroupName) const override;
  // Version 1 tries cpu, then cpu,cpuacct; with neither present it still returns the cpu path, so
  // the result may not exist.
  std::filesystem::path GetManagedCpuCgroupPath(const std::string& cgroupName) const override;
  std::filesystem::path GetCgroupProcsPath(const std::string& cgroupName) const override;
  std::filesystem::path GetCpusetCpusPath(const std::string& cgroupName) const override;
  std::filesystem::path GetCpuCgroupProcsPath(const std::string& cgroupName) const override;
  std::filesystem::path GetCpusetMemsPath(const std::string& cgroupName) const override;
  std::filesystem::path GetCpuMaxPath(const std::string& cgroupName) const override;
  std::filesystem::path GetCpuCfsPeriodPath(const std::string& cgroupName) const override;
  std::filesystem::path GetCpuCfsQuotaPath(const std::string& cgroupName) const override;
  std::vector<std::uint32_t> GetCgroupCpus(const std::string& cgroupName) const override;
  // Consults the effective list on version 2 only; an empty list throws instead of returning 0.
  std::uint32_t GetCgroupCpuCount(const std::string& cgroupName) const override;

 private:
  std::shared_ptr<Interfaces::IFileSystem> fileSystem;
  // Empty until IsCgroupV2 first probes; mutable because that method is const.
  mutable std::optional<bool> cgroupV2;
};

}  // namespace Cgroups
