#pragma once

#include "interfaces/ICpuAffinity.h"

namespace Process {

// The calling process's affinity mask through sched_getaffinity and sched_setaffinity.
class CpuAffinity final : public Interfaces::ICpuAffinity {
 public:
  CpuAffinity() = default;
  ~CpuAffinity() override = default;

  std::vector<std::uint32_t> GetAvailableCores() const override;
  void SetAffinity(std::uint32_t core) const override;
};

}  // namespace Process
