#include "cgroups/CgroupPaths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>

#include "cgroups/CpuList.h"
#include "exceptions/FailureKinds.h"
#include "exceptions/RequireService.h"
#include "exceptions/WrappingFailures.h"
#include "exceptions/XInvalidArgument.h"
#include "exceptions/XSystemError.h"

namespace Cgroups {

namespace {

const std::filesystem::path CgroupRoot{"/sys/fs/cgroup"};
constexpr const char* CgroupV2Marker = "cgroup.controllers";
constexpr const char* CpusetHierarchy = "cpuset";
constexpr const char* CpuHierarchy = "cpu";
constexpr const char* CpuCpuacctHierarchy = "cpu,cpuacct";
constexpr const char* ProcsFile = "cgroup.procs";
constexpr const char* CpusFile = "cpuset.cpus";
constexpr const char* EffectiveCpusFile = "cpuset.cpus.effective";
constexpr const char* MemsFile = "cpuset.mems";
constexpr const char* CpuMaxFile = "cpu.max";
constexpr const char* CfsPeriodFile = "cpu.cfs_period_us";
constexpr const char* CfsQuotaFile = "cpu.cfs_quota_us";

void ValidateCgroupName(const std::string& name) {
  if (name.empty()) throw Exceptions::XInvalidArgument("cgroupName", "cannot be empty");
}

// A root in the name is dropped, so that "/x" still names a cgroup below base instead of
// replacing base the way path joining would.
std::filesystem::path JoinBelow(std::filesystem::path base, const std::string& cgroupName) {
  for (const auto& component : std::filesystem::path(cgroupName).relative_path()) {
    base /= component;
  }
  return base;
}

std::uint32_t CountCpus(const std::string& list, const std::string& cgroupName) {
  const auto count = ParseCpuList(list).size();
  if (count == 0) throw Exceptions::XRuntimeError("No CPUs assigned to cgroup: " + cgroupName);
  return static_cast<std::uint32_t>(count);
}

}  // namespace

CgroupPaths::CgroupPaths(std::shared_ptr<Interfaces::IFileSystem> fileSystemService)
    : fileSystem(std::move(fileSystemService)) {
  Exceptions::RequireService(fileSystem, "fileSystem");
}

bool CgroupPaths::IsCgroupV2() const {
  // Every path below depends on it, so a launch would otherwise ask the kernel a dozen times;
  // the cgroup file system a process sees does not change under it.
  if (!cgroupV2) cgroupV2 = fileSystem->FileExists(CgroupRoot / CgroupV2Marker);
  return *cgroupV2;
}

std::filesystem::path CgroupPaths::GetManagedCpusetCgroupPath(const std::string& cgroupName) const {
  ValidateCgroupName(cgroupName);
  if (IsCgroupV2()) return JoinBelow(CgroupRoot, cgroupName);
  return JoinBelow(CgroupRoot / CpusetHierarchy, cgroupName);
}

std::filesystem::path CgroupPaths::GetManagedCpuCgroupPath(const std::string& cgroupName) const {
  ValidateCgroupName(cgroupName);
  if (IsCgroupV2()) return JoinBelow(CgroupRoot, cgroupName);
  const auto cpu = CgroupRoot / CpuHierarchy;
  if (fileSystem->FileExists(cpu)) return JoinBelow(cpu, cgroupName);
  const auto cpuCpuacct = CgroupRoot / CpuCpuacctHierarchy;
  if (fileSystem->FileExists(cpuCpuacct)) return JoinBelow(cpuCpuacct, cgroupName);
  return JoinBelow(cpu, cgroupName);
}

std::filesystem::path CgroupPaths::GetCgroupProcsPath(const std::string& cgroupName) const {
  return GetManagedCpusetCgroupPath(cgroupName) / ProcsFile;
}

std::filesystem::path CgroupPaths::GetCpusetCpusPath(const std::string& cgroupName) const {
  return GetManagedCpusetCgroupPath(cgroupName) / CpusFile;
}

std::filesystem::path CgroupPaths::GetCpuCgroupProcsPath(const std::string& cgroupName) const {
  return GetManagedCpuCgroupPath(cgroupName) / ProcsFile;
}

std::filesystem::path CgroupPaths::GetCpusetMemsPath(const std::string& cgroupName) const {
  return GetManagedCpusetCgroupPath(cgroupName) / MemsFile;
}

std::filesystem::path CgroupPaths::GetCpuMaxPath(const std::string& cgroupName) const {
  return GetManagedCpuCgroupPath(cgroupName) / CpuMaxFile;
}

std::filesystem::path CgroupPaths::GetCpuCfsPeriodPath(const std::string& cgroupName) const {
  return GetManagedCpuCgroupPath(cgroupName) / CfsPeriodFile;
}

std::filesystem::path CgroupPaths::GetCpuCfsQuotaPath(const std::string& cgroupName) const {
  return GetManagedCpuCgroupPath(cgroupName) / CfsQuotaFile;
}

std::vector<std::uint32_t> CgroupPaths::GetCgroupCpus(const std::string& cgroupName) const {
  ValidateCgroupName(cgroupName);
  const auto wrap = [&](const std::exception& error) {
    return Exceptions::XRuntimeError("Unable to read CPU list for cgroup '" + cgroupName +
                                     "'. Reason: " + error.what());
  };
  try {
    // Version 2 leaves cpuset.cpus empty where the parent's CPUs are meant; the effective list
    // names them.
    auto path = GetManagedCpusetCgroupPath(cgroupName) / EffectiveCpusFile;
    if (!fileSystem->FileExists(path)) path = GetCpusetCpusPath(cgroupName);
    const auto lines = fileSystem->ReadLines(path);
    auto cpus = ParseCpuList(lines.empty() ? std::string() : lines.front());
    if (cpus.empty()) throw Exceptions::XRuntimeError("No CPUs assigned to cgroup: " + cgroupName);
    return cpus;
  } catch (const Exceptions::XInvalidArgument& error) {
    throw wrap(error);
  } catch (const Exceptions::XRuntimeError& error) {
    throw wrap(error);
  }
}

std::uint32_t CgroupPaths::GetCgroupCpuCount(const std::string& cgroupName) const {
  ValidateCgroupName(cgroupName);
  // The cause stays nested, errno and all, so the launcher can tell the user what to do.
  const auto wrap = [&](const std::exception& error) {
    return Exceptions::XCgroupUnusable("Unable to read CPU list for cgroup '" + cgroupName +
                                       "'. Reason: " + error.what());
  };
  return Exceptions::WrappingFailures(
      [&] {
        // Version 2 keeps a CPU that went offline in cpuset.cpus, and leaves the list empty
        // where the parent's CPUs are meant: the effective list names the CPUs the quota
        // holders can run on, as it names those a core is chosen from.
        auto path = GetManagedCpusetCgroupPath(cgroupName) / EffectiveCpusFile;
        if (!IsCgroupV2() || !fileSystem->FileExists(path)) path = GetCpusetCpusPath(cgroupName);
        const auto lines = fileSystem->ReadLines(path);
        return CountCpus(lines.empty() ? std::string() : lines.front(), cgroupName);
      },
      wrap);
}

}  // namespace Cgroups
