#pragma once

#include <cstdint>
#include <vector>

namespace Interfaces {

// The CPUs the calling process may run on, read and set through its affinity mask.
class ICpuAffinity {
 public:
  ICpuAffinity() = default;
  ICpuAffinity(const ICpuAffinity&) = delete;
  ICpuAffinity& operator=(const ICpuAffinity&) = delete;
  virtual ~ICpuAffinity() = default;

  // The CPU numbers the calling process may run on, ascending; empty when unknown.
  virtual std::vector<std::uint32_t> GetAvailableCores() const = 0;
  // Pins the calling process to that one CPU. XRuntimeError when the kernel refuses.
  virtual void SetAffinity(std::uint32_t core) const = 0;
};

}  // namespace Interfaces
