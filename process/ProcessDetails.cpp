/*
 * Answers three questions: which arguments a process was started with, how many whole seconds ago
 * it started, and whether this process has root's effective user id. The first two come from /proc
 * through the injected file system, which is the only state held. A pid is validated before it
 * becomes part of a path.
 */
#include "process/ProcessDetails.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "exceptions/RequireService.h"
#include "exceptions/XRuntimeError.h"
#include "process/ValidateProcessId.h"

namespace Process {

namespace {

const std::filesystem::path UptimePath{"/proc/uptime"};

}  // namespace

ProcessDetails::ProcessDetails(std::shared_ptr<Interfaces::IFileSystem> fileSystemService)
    : fileSystem(std::move(fileSystemService)) {
  Exceptions::RequireService(fileSystem, "fileSystem");
}

std::vector<std::string> ProcessDetails::GetProcessCommandLine(int pid) const {
  ValidateProcessId(pid);
  // The arguments are separated and ended by NUL bytes, so a final empty piece is not an
  // argument; an argument that is itself empty still shows between two NULs.
  return fileSystem->ReadLines(std::filesystem::path("/proc") / std::to_string(pid) / "cmdline",
                               '\0');
}

// startTime counts clock ticks from boot. With 100 ticks a second and an uptime of 50.75, a start
// of 1200 lies 12 s after boot and gives an age of 38, the fraction dropped.
std::chrono::seconds ProcessDetails::GetTimeSinceStart(std::uint64_t startTime) const {
  const auto lines = fileSystem->ReadLines(UptimePath);
  const std::string uptime = lines.empty() ? std::string() : lines.front();
  char* end = nullptr;
  const double secondsSinceBoot = std::strtod(uptime.c_str(), &end);
  // An empty file ends here too, since strtod then consumes nothing.
  if (end == uptime.c_str()) {
    throw Exceptions::XRuntimeError("Unexpected content of " + UptimePath.string() + ": " + uptime);
  }
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (ticksPerSecond <= 0) throw Exceptions::XRuntimeError("Clock ticks per second unknown");
  const double startedAfterBoot =
      static_cast<double>(startTime) / static_cast<double>(ticksPerSecond);
  // Keeps the age from turning negative.
  if (startedAfterBoot >= secondsSinceBoot) return std::chrono::seconds{0};
  return std::chrono::seconds{static_cast<std::int64_t>(secondsSinceBoot - startedAfterBoot)};
}

bool ProcessDetails::RunsAsRoot() const { return geteuid() == 0; }

}  // namespace Process
