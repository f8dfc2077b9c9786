/*
 * Takes in a file-system service and answers each query by throwing XRuntimeError with that
 * query's name in the message. The queries read neither their argument nor the stored service, so
 * they need no order of calls and leave the object unchanged.
 */
#include "process/SystemResources.h"

#include "exceptions/XRuntimeError.h"

namespace Process {

// Does no null check of its own: a null service passes construction, and the queries throw just
// the same.
SystemResources::SystemResources(std::shared_ptr<Interfaces::IFileSystem> fileSystemService)
    : fileSystem(std::move(fileSystemService)) {}

std::vector<std::uint32_t> SystemResources::GetAvailableCores() const {
  throw Exceptions::XRuntimeError("SystemResources::GetAvailableCores is not built yet");
}

// Throws instead of returning false, which a caller would take to mean a cgroup v1 host.
bool SystemResources::IsCgroupV2() const {
  throw Exceptions::XRuntimeError("SystemResources::IsCgroupV2 is not built yet");
}

// The parameter has no name because the body does not read it: an empty string ends in the same
// exception as a filled one.
std::filesystem::path SystemResources::GetManagedCpusetCgroupPath(const std::string&) const {
  throw Exceptions::XRuntimeError("SystemResources::GetManagedCpusetCgroupPath is not built yet");
}

std::filesystem::path SystemResources::GetManagedCpuCgroupPath(const std::string&) const {
  throw Exceptions::XRuntimeError("SystemResources::GetManagedCpuCgroupPath is not built yet");
}

std::filesystem::path SystemResources::GetCgroupProcsPath(const std::string&) const {
  throw Exceptions::XRuntimeError("SystemResources::GetCgroupProcsPath is not built yet");
}

std::filesystem::path SystemResources::GetCpusetCpusPath(const std::string&) const {
  throw Exceptions::XRuntimeError("SystemResources::GetCpusetCpusPath is not built yet");
}

std::filesystem::path SystemResources::GetCpuCgroupProcsPath(const std::string&) const {
  throw Exceptions::XRuntimeError("SystemResources::GetCpuCgroupProcsPath is not built yet");
}

std::filesystem::path SystemResources::GetCpusetMemsPath(const std::string&) const {
  throw Exceptions::XRuntimeError("SystemResources::GetCpusetMemsPath is not built yet");
}

std::filesystem::path SystemResources::GetCpuMaxPath(const std::string&) const {
  throw Exceptions::XRuntimeError("SystemResources::GetCpuMaxPath is not built yet");
}

std::filesystem::path SystemResources::GetCpuCfsPeriodPath(const std::string&) const {
  throw Exceptions::XRuntimeError("SystemResources::GetCpuCfsPeriodPath is not built yet");
}

std::filesystem::path SystemResources::GetCpuCfsQuotaPath(const std::string&) const {
  throw Exceptions::XRuntimeError("SystemResources::GetCpuCfsQuotaPath is not built yet");
}

// Throws instead of returning 0, so a caller never gets a count it might divide by or compare
// with.
std::uint32_t SystemResources::GetCgroupCpuCount(const std::string&) const {
  throw Exceptions::XRuntimeError("SystemResources::GetCgroupCpuCount is not built yet");
}

}  // namespace Process
