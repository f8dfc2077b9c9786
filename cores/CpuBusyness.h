#pragma once

#include <cstdint>
#include <unordered_map>

#include "interfaces/IFileSystem.h"

namespace Cores {

// Where launches leave the kernel's per-CPU times for the launches after them.
inline constexpr const char* CpuTimesSamplePath = "/tmp/vantrel_cpu_times.sample";

// How busy the kernel found each CPU over the last moments, in tenths of the time: 0 for a CPU
// busy less than a tenth of it, 10 for one never idle. Coarse on purpose: CPUs about as idle as
// each other stay equal, and their own order decides among them. This is load
// that the registries cannot see, such as a program started without the launcher. The times of
// /proc/stat are compared with a sample that an earlier launch left at CpuTimesSamplePath, at
// least a quarter of a second old where one is, or since boot when there is none; the sample is
// renewed once it is that old. A CPU that /proc/stat does not list is missing from the result.
// Best effort: a file that cannot be read or written only leaves the result coarser, and no
// launch fails for it.
std::unordered_map<std::uint32_t, std::uint32_t> ReadCpuBusyness(
    const Interfaces::IFileSystem& fileSystem);

}  // namespace Cores
