#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Interfaces {

// Where the cgroup files lie, for cgroup version 1 and 2, and the CPUs a cgroup holds. Every
// operation taking a cgroup name throws XInvalidArgument ("cgroupName") for an empty one.
class ICgroupPaths {
 public:
  ICgroupPaths() = default;
  ICgroupPaths(const ICgroupPaths&) = delete;
  ICgroupPaths& operator=(const ICgroupPaths&) = delete;
  virtual ~ICgroupPaths() = default;

  // Whether the host runs the unified hierarchy (cgroup version 2); probed on every call.
  virtual bool IsCgroupV2() const = 0;
  // Directory of the managed cgroup in the cpuset hierarchy.
  virtual std::filesystem::path GetManagedCpusetCgroupPath(const std::string& cgroupName) const = 0;
  // Directory of the managed cgroup in the cpu hierarchy.
  virtual std::filesystem::path GetManagedCpuCgroupPath(const std::string& cgroupName) const = 0;
  // Its member list in the cpuset hierarchy.
  virtual std::filesystem::path GetCgroupProcsPath(const std::string& cgroupName) const = 0;
  // Its CPU list file.
  virtual std::filesystem::path GetCpusetCpusPath(const std::string& cgroupName) const = 0;
  // Its member list in the cpu hierarchy.
  virtual std::filesystem::path GetCpuCgroupProcsPath(const std::string& cgroupName) const = 0;
  // Its memory-node list file.
  virtual std::filesystem::path GetCpusetMemsPath(const std::string& cgroupName) const = 0;
  // Its CPU bandwidth file (version 2).
  virtual std::filesystem::path GetCpuMaxPath(const std::string& cgroupName) const = 0;
  // Its CPU period file (version 1).
  virtual std::filesystem::path GetCpuCfsPeriodPath(const std::string& cgroupName) const = 0;
  // Its CPU quota file (version 1).
  virtual std::filesystem::path GetCpuCfsQuotaPath(const std::string& cgroupName) const = 0;
  // The CPUs a process in the cgroup may run on, ascending, each once: its effective CPU list
  // where the kernel keeps one (version 2), else its cpuset.cpus. XRuntimeError as
  // GetCgroupCpuCount.
  virtual std::vector<std::uint32_t> GetCgroupCpus(const std::string& cgroupName) const = 0;
  // Number of CPUs in the cgroup's cpuset.cpus, read as the kernel reads the list (each CPU
  // once, see Cgroups::ParseCpuList). Throws XCgroupUnusable, an XRuntimeError, "Unable to read
  // CPU list for cgroup '<name>'. Reason: <reason>", the error behind it kept nested.
  virtual std::uint32_t GetCgroupCpuCount(const std::string& cgroupName) const = 0;
};

}  // namespace Interfaces
