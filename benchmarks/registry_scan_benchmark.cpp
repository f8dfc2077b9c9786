// One registry scan, the work a launch repeats for every candidate core: each line is parsed
// and its process checked. Over fakes the figure is the registry code alone; over real files
// and /proc it includes the kernel's answers, which is what a launch pays.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cores/ManagedProcessRegistry.h"
#include "filesystem/FileSystem.h"
#include "process/ProcessManager.h"
#include "process/SystemResources.h"
#include "tests/support/FakeFileSystem.h"
#include "tests/support/FakeProcessManager.h"

namespace {

constexpr const char* RegistryPath = "/tmp/core_pids_3.lock";
constexpr int FirstFakePid = 1000;

void RegistryScanOverFakes(benchmark::State& state) {
  const auto entries = static_cast<int>(state.range(0));
  Testing::FakeFileSystem fileSystem;
  Testing::FakeProcessManager processManager;
  std::string content;
  for (int index = 0; index < entries; ++index) {
    const int pid = FirstFakePid + index;
    processManager.AddProcess(pid, "/usr/bin/sleep", 4000 + static_cast<std::uint64_t>(index));
    content += "sleep:" + std::to_string(pid) + ":" + std::to_string(4000 + index) + "\n";
  }
  fileSystem.AddFile(RegistryPath, content);
  for (auto _ : state) {
    const auto active =
        Cores::Registry::ScanManagedProcesses(fileSystem, processManager, RegistryPath);
    if (static_cast<int>(active.size()) != entries) state.SkipWithError("an entry was dropped");
  }
  state.SetItemsProcessed(state.iterations() * entries);
}

// The lines all name this benchmark's own process: it is alive and has the recorded start time
// and program, so every line passes every check, as a live entry does.
void RegistryScanOverProc(benchmark::State& state) {
  const auto entries = static_cast<int>(state.range(0));
  const auto fileSystem = std::make_shared<FileSystem::FileSystem>();
  const Process::ProcessManager processManager(
      fileSystem, std::make_shared<Process::SystemResources>(fileSystem));
  const int self = processManager.GetCurrentPid();
  const std::string line =
      Cores::Registry::GetBasename(processManager.GetProcessExecutablePath(self)) + ":" +
      std::to_string(self) + ":" + std::to_string(processManager.GetProcessStartTime(self));
  const auto directory = std::filesystem::temp_directory_path() /
                         ("vantrel-registry-benchmark-" + std::to_string(self));
  std::filesystem::create_directories(directory);
  const auto path = directory / "registry";
  {
    std::ofstream file(path);
    for (int index = 0; index < entries; ++index) file << line << '\n';
  }
  for (auto _ : state) {
    const auto active =
        Cores::Registry::ScanManagedProcesses(*fileSystem, processManager, path.string());
    if (static_cast<int>(active.size()) != entries) state.SkipWithError("an entry was dropped");
  }
  state.SetItemsProcessed(state.iterations() * entries);
  std::filesystem::remove_all(directory);
}

BENCHMARK(RegistryScanOverFakes)->Arg(1000)->ArgName("lines")->Unit(benchmark::kMicrosecond);
BENCHMARK(RegistryScanOverProc)->Arg(1000)->ArgName("lines")->Unit(benchmark::kMicrosecond);

}  // namespace
