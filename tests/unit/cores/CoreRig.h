/*
 * Builds a core manager whose configuration, files, processes and CPUs are all in-memory fakes. A
 * test sets the fakes' public fields or records processes with Run, calls the manager, then reads
 * the registry text or the logged queries back. The manager and the test hold the same objects
 * through shared pointers, so a test can change the fakes between two calls. Calls that the
 * manager is not expected to make throw std::logic_error instead of returning a made-up answer.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cores/CoreManager.h"
#include "cores/ManagedProcessRegistry.h"
#include "tests/support/FakeFileSystem.h"
#include "tests/support/FakeProcessManager.h"
#include "tests/support/RecordingLogger.h"

namespace Testing {

// Answers from plain fields that a test may set at any time; the time-outs are fixed, and the
// memory and task limits are absent.
class FakeConfiguration : public Interfaces::IConfiguration {
 public:
  bool ShareCore() const override {
    // The hook runs before the field is read, so a hook that changes shareCore changes the answer
    // of this same call. It also lets a test alter other fakes in the middle of a manager
    // operation.
    if (onShareCore) onShareCore();
    return shareCore;
  }
  bool ReserveSmtSiblings() const override { return reserveSmtSiblings; }
  std::uint32_t ManagedProcessCpuQuotaPercentage() const override { return quota; }
  std::vector<std::uint32_t> CoreAssignmentSchema(
      const std::string& processName) const noexcept override {
    // A name without an entry gives an empty list. The lookup uses find because operator[] would
    // insert and cannot be called on a const map.
    const auto schema = schemas.find(processName);
    return schema == schemas.end() ? std::vector<std::uint32_t>{} : schema->second;
  }
  Interfaces::Timeout ProcessExecutionTimeout() const override { return Interfaces::Timeout{900}; }
  Interfaces::Timeout ProcessShutdownTimeout() const override { return Interfaces::Timeout{10}; }
  const Interfaces::ApplicationGroupMap& ApplicationGroups() const override { return groups; }
  std::optional<std::uint32_t> ManagedProcessMemoryLimitInMegabytes() const override { return {}; }
  std::optional<std::uint32_t> ManagedProcessTaskLimit() const override { return {}; }

  bool shareCore = true;
  bool reserveSmtSiblings = false;
  std::uint32_t quota = 0;
  std::map<std::string, std::vector<std::uint32_t>> schemas;
  Interfaces::ApplicationGroupMap groups;
  std::function<void()> onShareCore;
};

// The CPUs a core manager sees: the caller's affinity and the managed cgroup's CPU count.
class FakeCpus : public Interfaces::ICgroupPaths, public Interfaces::ICpuAffinity {
 public:
  std::vector<std::uint32_t> GetAvailableCores() const override {
    // A set callerCpus wins even when it holds an empty list. With cores {0, 1} and callerCpus {1}
    // the caller sees {1}, while GetCgroupCpus still reports both.
    return callerCpus ? *callerCpus : cores;
  }
  void SetAffinity(std::uint32_t) const override {
    throw std::logic_error("the core manager pins nothing");
  }
  bool IsCgroupV2() const override { return false; }
  std::filesystem::path GetManagedCpusetCgroupPath(const std::string&) const override {
    return Unused();
  }
  std::filesystem::path GetManagedCpuCgroupPath(const std::string&) const override {
    return Unused();
  }
  // Asked for a command's member list, before the look at its job that no fake serves.
  std::filesystem::path GetCgroupProcsPath(const std::string& cgroupName) const override {
    // Recorded before the throw, otherwise the query would be lost; a test can then tell whose
    // members were asked for although no path is ever returned.
    procsQueries.push_back(cgroupName);
    return Unused();
  }
  std::filesystem::path GetCpusetCpusPath(const std::string&) const override { return Unused(); }
  std::filesystem::path GetCpuCgroupProcsPath(const std::string&) const override {
    return Unused();
  }
  std::filesystem::path GetCpusetMemsPath(const std::string&) const override { return Unused(); }
  std::filesystem::path GetCpuMaxPath(const std::string&) const override { return Unused(); }
  std::filesystem::path GetCpuCfsPeriodPath(const std::string&) const override { return Unused(); }
  std::filesystem::path GetCpuCfsQuotaPath(const std::string&) const override { return Unused(); }
  std::vector<std::uint32_t> GetCgroupCpus(const std::string&) const override { return cores; }
  std::uint32_t GetCgroupCpuCount(const std::string& cgroupName) const override {
    cpuCountQueries.push_back(cgroupName);
    return cpuCount;
  }

  std::vector<std::uint32_t> cores;
  // The caller's own binding where it is narrower than the managed cgroup's CPUs.
  std::optional<std::vector<std::uint32_t>> callerCpus;
  // Capacity together with the configured quota: with 2 CPUs and a quota of 100, two live holders
  // fill it and a third command is refused.
  std::uint32_t cpuCount = 0;
  // Both logs are mutable because the interface methods that fill them are const. They keep
  // repeats and call order.
  mutable std::vector<std::string> cpuCountQueries;
  mutable std::vector<std::string> procsQueries;

 private:
  // Has a path as return type just so that the overrides can return its call; it always throws.
  static std::filesystem::path Unused() {
    throw std::logic_error("the core manager needs no cgroup paths");
  }
};

// A core manager over fakes. The calling process is the launcher's child before it executes
// the command: pid SelfPid, running the launcher's own executable.
struct CoreRig {
  // Identity of the calling process; a placed sleep therefore appears in a registry as
  // "sleep:4242:700".
  static constexpr int SelfPid = 4242;
  static constexpr std::uint64_t SelfStartTime = 700;
  static constexpr const char* Launcher = "/usr/local/bin/vantrel";

  // The body runs after all members are initialized, so the manager already exists when its
  // process is added and made current.
  CoreRig() {
    processes->AddProcess(SelfPid, Launcher, SelfStartTime);
    processes->SetCurrentPid(SelfPid);
  }

  // A running process of /usr/bin/<name> recorded on core.
  void Run(std::uint32_t core, const std::string& name, int pid, std::uint64_t startTime = 1) {
    processes->AddProcess(pid, "/usr/bin/" + name, startTime);
    const auto path = Registry::CoreFilePath(core);
    // The old content is put in front of the new line, so several calls for one core add up: a cat
    // line followed by Run(0, "sleep", 7, 902) gives "cat:6:901\nsleep:7:902\n".
    fileSystem->AddFile(path, CoreFile(core) + name + ":" + std::to_string(pid) + ":" +
                                  std::to_string(startTime) + "\n");
  }
  std::string CoreFile(std::uint32_t core) const {
    return fileSystem->Content(Registry::CoreFilePath(core));
  }
  // Every logged file operation but the rewrites, as "kind path", in order.
  std::vector<std::string> OperationsWithoutWrites() const {
    std::vector<std::string> kinds;
    for (const auto& operation : fileSystem->operations) {
      // Leaving the rewrites out lets a test compare the order of the other operations without
      // depending on how often a registry is written.
      if (operation.kind != "write") kinds.push_back(operation.kind + " " + operation.path);
    }
    return kinds;
  }

  std::shared_ptr<FakeConfiguration> configuration = std::make_shared<FakeConfiguration>();
  std::shared_ptr<FakeFileSystem> fileSystem = std::make_shared<FakeFileSystem>();
  std::shared_ptr<FakeProcessManager> processes = std::make_shared<FakeProcessManager>();
  std::shared_ptr<FakeCpus> resources = std::make_shared<FakeCpus>();
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  // These accessors hand out one fake under several interfaces: processes serves three roles and
  // resources two. A change made through one role is therefore seen through the others.
  std::shared_ptr<Interfaces::IProcessControl> processControl() const { return processes; }
  std::shared_ptr<Interfaces::IProcessIdentity> processIdentity() const { return processes; }
  std::shared_ptr<Interfaces::IManagedCgroups> managedCgroups() const { return processes; }
  std::shared_ptr<Interfaces::ICgroupPaths> cgroupPaths() const { return resources; }
  std::shared_ptr<Interfaces::ICpuAffinity> cpuAffinity() const { return resources; }

  // Has to stay below the pointers: members are initialized in declaration order, and this
  // initializer reads them directly and through the accessors. Placed above them, it would use
  // pointers not yet constructed.
  Cores::CoreManager manager{configuration,    fileSystem,    processControl(), processIdentity(),
                             managedCgroups(), cgroupPaths(), cpuAffinity(),    logger};
};

}  // namespace Testing
