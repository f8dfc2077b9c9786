// One registry scan, the work a launch repeats for every candidate core: each line is parsed
// and its process checked. Over fakes the figure is the registry code alone; over real files
// and /proc it includes the kernel's answers, which is what a launch pays.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cores/ManagedProcessRegistry.h"
#include "filesystem/FileSystem.h"
#include "process/ProcessIdentity.h"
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
        Registry::ScanRegistryLines(fileSystem.ReadLines(RegistryPath), processManager).active;
    if (static_cast<int>(active.size()) != entries) state.SkipWithError("an entry was dropped");
  }
  state.SetItemsProcessed(state.iterations() * entries);
}

// The lines all name one live process with its start time and program, so every line passes
// every check, as a live entry does. The benchmark's own process was first looked up long after
// its start, so its stat line is read for each line; a child looked up at its fork, as the
// launcher looks up its own, is confirmed by when its /proc directory was made.
void RegistryScanOverProc(benchmark::State& state, bool childLookedUpAtItsFork) {
  const auto entries = static_cast<int>(state.range(0));
  const auto fileSystem = std::make_shared<FileSystem::FileSystem>();
  const Process::ProcessIdentity processManager(fileSystem);
  const int self = ::getpid();
  int named = self;
  if (childLookedUpAtItsFork) {
    named = ::fork();
    if (named == 0) {
      ::pause();
      ::_exit(0);
    }
    fileSystem->FindStatusChangeTime("/proc/" + std::to_string(named));
  }
  const std::string line = Registry::GetBasename(processManager.GetProcessExecutablePath(named)) +
                           ":" + std::to_string(named) + ":" +
                           std::to_string(processManager.GetProcessStartTime(named));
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
        Registry::ScanRegistryLines(fileSystem->ReadLines(path), processManager).active;
    if (static_cast<int>(active.size()) != entries) state.SkipWithError("an entry was dropped");
  }
  state.SetItemsProcessed(state.iterations() * entries);
  std::filesystem::remove_all(directory);
  if (named != self) {
    ::kill(named, SIGKILL);
    ::waitpid(named, nullptr, 0);
  }
}

BENCHMARK(RegistryScanOverFakes)->Arg(1000)->ArgName("lines")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(RegistryScanOverProc, stat_lines_read, false)
    ->Arg(1000)
    ->ArgName("lines")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(RegistryScanOverProc, looked_up_at_the_fork, true)
    ->Arg(1000)
    ->ArgName("lines")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
