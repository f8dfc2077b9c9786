// How long after a child's end ProcessWait returns. The child notes the moment it is about to
// exit on the shared monotonic clock, so the measured time is the waiting's own delay plus the
// kernel's exit teardown.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "filesystem/FileSystem.h"
#include "process/ProcessControl.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

std::int64_t NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             steady_clock::now().time_since_epoch())
      .count();
}

void ProcessWaitLatencyPastChildEnd(benchmark::State& state) {
  const auto fileSystem = std::make_shared<FileSystem::FileSystem>();
  const Process::ProcessControl manager(fileSystem);
  const auto childRun = std::chrono::milliseconds(state.range(0));
  for (auto _ : state) {
    int channel[2];
    if (::pipe(channel) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    const int pid = manager.Fork();
    if (pid == 0) {
      ::close(channel[0]);
      std::this_thread::sleep_for(childRun);
      const std::int64_t ending = NowNanoseconds();
      if (::write(channel[1], &ending, sizeof ending) != sizeof ending) ::_exit(1);
      ::_exit(0);
    }
    ::close(channel[1]);
    const Interfaces::WaitResult result = manager.ProcessWait(pid, Interfaces::DeadlineAfter(10s));
    const std::int64_t returned = NowNanoseconds();
    std::int64_t ending = 0;
    const bool reported = ::read(channel[0], &ending, sizeof ending) == sizeof ending;
    ::close(channel[0]);
    if (!reported || result != Interfaces::WaitResult(true, 0)) {
      state.SkipWithError("the child did not end as planned");
      break;
    }
    state.SetIterationTime(static_cast<double>(returned - ending) / 1e9);
  }
}

BENCHMARK(ProcessWaitLatencyPastChildEnd)
    ->Arg(50)
    ->ArgName("child_ms")
    ->UseManualTime()
    ->Iterations(40)
    ->Repetitions(3)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
