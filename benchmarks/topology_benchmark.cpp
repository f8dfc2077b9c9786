// What core selection reads of the machine at every launch: the make-up from sysfs and the
// kernel's per-CPU times. The fake machines serve the files from memory, so those figures are
// the reader's own work per file; the real ones are this host's sysfs and /proc through the
// file-system service, system calls included.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "cores/CpuBusyness.h"
#include "cores/Topology.h"
#include "filesystem/FileSystem.h"
#include "tests/support/FakeFileSystem.h"
#include "tests/support/FakeMachine.h"

namespace {

// 16 CPUs: two packages of four cores with two threads, a node and an L3 each. 256 CPUs: two
// packages of 64 cores with two threads, a node each and an L3 per eight cores.
Testing::FakeMachine MachineOf(std::int64_t cpus) {
  return cpus == 16 ? Testing::FakeMachine::Of(2, 4, 2, 4, 1)
                    : Testing::FakeMachine::Of(2, 64, 2, 8, 1);
}

void TopologyReadFake(benchmark::State& state) {
  const auto machine = MachineOf(state.range(0));
  Testing::FakeFileSystem fileSystem;
  machine.Install(fileSystem);
  const auto cpus = machine.AllCpus();
  for (auto _ : state) {
    const auto topology = Cores::ReadTopology(fileSystem, cpus);
    if (topology.cores.domains.size() != machine.Cores()) {
      state.SkipWithError("wrong make-up");
      break;
    }
  }
}
BENCHMARK(TopologyReadFake)->Arg(16)->Arg(256);

// This host's own sysfs, for all its CPUs.
void TopologyReadHost(benchmark::State& state) {
  const FileSystem::FileSystem fileSystem;
  std::vector<std::uint32_t> cpus;
  for (std::uint32_t cpu = 0; cpu < 1024; ++cpu) {
    if (!fileSystem.FileExists("/sys/devices/system/cpu/cpu" + std::to_string(cpu))) break;
    cpus.push_back(cpu);
  }
  for (auto _ : state) benchmark::DoNotOptimize(Cores::ReadTopology(fileSystem, cpus));
  state.SetLabel(std::to_string(cpus.size()) + " CPUs");
}
BENCHMARK(TopologyReadHost);

// The kernel's times of every CPU against a sample younger than the window, so that nothing
// is written: what most launches of a busy host do.
void CpuBusynessFake(benchmark::State& state) {
  Testing::FakeFileSystem fileSystem;
  std::string stat = "cpu  1 2 3 4 5 6 7 8 0 0\n", older, newer;
  for (std::int64_t cpu = 0; cpu < state.range(0); ++cpu) {
    const auto n = std::to_string(cpu);
    stat += "cpu" + n + " 1000 0 500 8000 100 10 10 0 0 0\n";
    older += "older " + n + " 9000 8000\n";
    newer += "newer " + n + " 9610 8100\n";
  }
  fileSystem.AddFile("/proc/stat", stat + "intr 1\nbtime 1700000000\n");
  fileSystem.AddFile(Cores::CpuTimesSamplePath, "btime 1700000000\n" + older + newer);
  for (auto _ : state) {
    if (Cores::ReadCpuBusyness(fileSystem).size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("wrong CPUs");
      break;
    }
  }
}
BENCHMARK(CpuBusynessFake)->Arg(16)->Arg(256);

}  // namespace
