// Reading a start time from a process's stat line, done for every live registry entry a launch
// scans. The line is served from memory, so the figure is the parse plus one liveness probe of
// the (real, running) process it names.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "process/ProcessIdentity.h"
#include "tests/support/FakeFileSystem.h"

namespace {

// Fields 3 to 52 of a sleeping process's stat line, as this kernel writes them.
const char* const StatFieldsAfterName =
    "S 15210 15210 2713 0 -1 4194304 100 0 0 0 0 0 0 0 20 0 1 0 49658 3133440 413 "
    "18446744073709551615 94585459585024 94585459604905 140736293926208 0 0 0 0 0 0 0 0 0 17 5 "
    "0 0 0 0 0 94585459620912 94585459622528 94586443059200 140736293927344 140736293927364 "
    "140736293927364 140736293928939 0\n";

void StatLineParse(benchmark::State& state, const std::string& commandName) {
  const int self = static_cast<int>(::getpid());
  const auto fileSystem = std::make_shared<Testing::FakeFileSystem>();
  fileSystem->AddFile("/proc/" + std::to_string(self) + "/stat",
                      std::to_string(self) + " " + commandName + " " + StatFieldsAfterName);
  const Process::ProcessIdentity processManager(fileSystem);
  for (auto _ : state) {
    if (processManager.GetProcessStartTime(self) != 49658) {
      state.SkipWithError("wrong start time");
      break;
    }
  }
}

// The in-memory file system's own share of the figures above: the same line read and split,
// without the liveness probe and the parse.
void StatLineReadFromFake(benchmark::State& state) {
  const std::string path = "/proc/" + std::to_string(::getpid()) + "/stat";
  Testing::FakeFileSystem fileSystem;
  fileSystem.AddFile(path, std::to_string(::getpid()) + " (sleep) " + StatFieldsAfterName);
  for (auto _ : state) benchmark::DoNotOptimize(fileSystem.ReadLines(path, ' '));
}

// A command name with blanks and parentheses takes the parser's slower path.
BENCHMARK_CAPTURE(StatLineParse, plain_name, std::string("(sleep)"));
BENCHMARK_CAPTURE(StatLineParse, name_with_blanks, std::string("(my (odd) job)"));
BENCHMARK(StatLineReadFromFake);

}  // namespace
