#include "process/CpuAffinity.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "exceptions/XRuntimeError.h"

namespace Process {

namespace {

// Kernels are built for at most a few thousand CPUs; the cap only stops a runaway retry.
constexpr std::size_t MinimumCpuSetSize = 1024;
constexpr std::size_t MaximumCpuSetSize = std::size_t{1} << 20;

struct CpuSetDeleter {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

}  // namespace

// The affinity mask rather than the count of online CPUs: inside a cpuset cgroup, or with an
// offline CPU, only the CPUs of the mask can be pinned to.
std::vector<std::uint32_t> CpuAffinity::GetAvailableCores() const {
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  std::size_t cpuCount =
      std::max(static_cast<std::size_t>(std::max(configured, 1L)), MinimumCpuSetSize);
  while (cpuCount <= MaximumCpuSetSize) {
    const std::unique_ptr<cpu_set_t, CpuSetDeleter> set(CPU_ALLOC(cpuCount));
    if (!set) return {};
    const std::size_t setSize = CPU_ALLOC_SIZE(cpuCount);
    CPU_ZERO_S(setSize, set.get());
    if (sched_getaffinity(0, setSize, set.get()) == 0) {
      std::vector<std::uint32_t> cores;
      for (std::size_t cpu = 0; cpu < cpuCount; ++cpu) {
        if (CPU_ISSET_S(cpu, setSize, set.get())) cores.push_back(static_cast<std::uint32_t>(cpu));
      }
      return cores;
    }
    // EINVAL means the kernel's mask is wider than ours.
    if (errno != EINVAL) return {};
    cpuCount *= 2;
  }
  return {};
}

void CpuAffinity::SetAffinity(std::uint32_t core) const {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // A core beyond the set stays out of it; the kernel then refuses the empty set.
  if (core < CPU_SETSIZE) CPU_SET(core, &cpus);
  if (sched_setaffinity(0, sizeof(cpus), &cpus) == -1) {
    throw Exceptions::XRuntimeError("Failed to set CPU affinity on core: " + std::to_string(core));
  }
}

}  // namespace Process
