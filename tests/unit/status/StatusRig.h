#pragma once

#include <gmock/gmock.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cgroups/CgroupPaths.h"
#include "cgroups/JobCgroups.h"
#include "interfaces/IProcessDetails.h"
#include "status/GatherFacts.h"
#include "tests/support/FakeFileSystem.h"
#include "tests/support/FakeProcessManager.h"
#include "tests/support/Mocks.h"

namespace Testing {

// Command lines by pid and a fixed clock: every process has run for a tenth of its start time.
class FakeProcessDetails final : public Interfaces::IProcessDetails {
 public:
  std::vector<std::string> GetProcessCommandLine(int pid) const override {
    const auto found = commandLines.find(pid);
    return found == commandLines.end() ? std::vector<std::string>{} : found->second;
  }
  std::chrono::seconds GetTimeSinceStart(std::uint64_t startTime) const override {
    return std::chrono::seconds{static_cast<std::int64_t>(startTime / 10)};
  }
  bool RunsAsRoot() const override { return root; }

  std::map<int, std::vector<std::string>> commandLines;
  bool root = true;
};

// A host in memory: the real cgroup paths over a fake file tree, four CPUs the status may use,
// and a process table.
struct StatusRig {
  StatusRig() {
    using ::testing::Invoke;
    using ::testing::Return;
    ON_CALL(cpuAffinity, GetAvailableCores())
        .WillByDefault(Return(std::vector<std::uint32_t>{0, 1, 2, 3}));
    ON_CALL(cgroupPaths, IsCgroupV2()).WillByDefault(Invoke([this] { return real.IsCgroupV2(); }));
#define VANTREL_DELEGATE_PATH(method)        \
  ON_CALL(cgroupPaths, method(::testing::_)) \
      .WillByDefault(Invoke([this](const std::string& name) { return real.method(name); }))
    VANTREL_DELEGATE_PATH(GetManagedCpusetCgroupPath);
    VANTREL_DELEGATE_PATH(GetManagedCpuCgroupPath);
    VANTREL_DELEGATE_PATH(GetCpusetCpusPath);
    VANTREL_DELEGATE_PATH(GetCpusetMemsPath);
    VANTREL_DELEGATE_PATH(GetCpuMaxPath);
    VANTREL_DELEGATE_PATH(GetCpuCfsPeriodPath);
    VANTREL_DELEGATE_PATH(GetCpuCfsQuotaPath);
    VANTREL_DELEGATE_PATH(GetCgroupCpuCount);
#undef VANTREL_DELEGATE_PATH
  }

  // vantrelset on cgroup v1 with both hierarchies, the given CPUs and memory node 0.
  void MakeV1Vantrelset(const std::string& cpus) {
    fileSystem->AddFile("/sys/fs/cgroup/cpuset/vantrelset/cpuset.cpus", cpus + "\n");
    fileSystem->AddFile("/sys/fs/cgroup/cpuset/vantrelset/cpuset.mems", "0\n");
    fileSystem->AddFile("/sys/fs/cgroup/cpu/vantrelset/cpu.cfs_quota_us", "-1\n");
    fileSystem->AddFile("/sys/fs/cgroup/cpu/vantrelset/cpu.cfs_period_us", "100000\n");
  }

  Status::StatusServices Services() const {
    return {*fileSystem, cgroupPaths, cpuAffinity, processManager, processDetails, jobCgroups};
  }

  std::shared_ptr<FakeFileSystem> fileSystem = std::make_shared<FakeFileSystem>();
  Cgroups::CgroupPaths real{fileSystem};
  ::testing::NiceMock<MockCgroupPaths> cgroupPaths;
  ::testing::NiceMock<MockCpuAffinity> cpuAffinity;
  FakeProcessManager processManager;
  FakeProcessDetails processDetails;
  // The launcher's own reader of the commands' cgroups, over the same tree and paths; the rig
  // owns the paths, so the reader only borrows them.
  Cgroups::JobCgroups jobCgroups{
      fileSystem, std::shared_ptr<Interfaces::ICgroupPaths>(std::shared_ptr<void>(), &cgroupPaths)};
};

// The operations that change the file tree; a report must log none of them.
inline std::vector<FakeFileSystem::Operation> Changes(const FakeFileSystem& fileSystem) {
  std::vector<FakeFileSystem::Operation> changes;
  for (const auto& operation : fileSystem.operations) {
    if (operation.kind == "write" || operation.kind == "append" || operation.kind == "mkdir" ||
        operation.kind == "rmdir" || operation.kind == "open" || operation.kind == "lock") {
      changes.push_back(operation);
    }
  }
  return changes;
}

}  // namespace Testing
