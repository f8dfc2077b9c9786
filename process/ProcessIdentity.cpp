#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exceptions/XInvalidArgument.h"
#include "exceptions/XSystemError.h"
#include "filesystem/SplitAt.h"
#include "process/ProcessManager.h"
#include "process/ValidateProcessId.h"

namespace Process {

namespace {

constexpr std::size_t StartTimeField = 21;

std::filesystem::path ProcessDirectory(int pid) {
  return std::filesystem::path("/proc") / std::to_string(pid);
}

void RequireAlive(const Interfaces::IProcessManager& processManager, int pid) {
  if (!processManager.IsProcessAlive(pid)) {
    throw Exceptions::XInvalidArgument(
        "pid", "process with PID: " + std::to_string(pid) + " is not alive");
  }
}

// The command name may hold blanks and parentheses, so it runs from the second piece to the
// last piece that contains ')'; counting pieces alone would shift every later field. The index
// of the piece that holds field number `field` (0 is the pid, 1 the name), or nothing when the
// line is too short.
std::optional<std::size_t> StatFieldIndex(const std::vector<std::string_view>& pieces,
                                          std::size_t field) {
  if (pieces.size() < 2) return field < pieces.size() ? std::optional(field) : std::nullopt;
  std::size_t nameEnd = 1;
  for (std::size_t index = pieces.size() - 1; index > 1; --index) {
    if (pieces[index].find(')') != std::string_view::npos) {
      nameEnd = index;
      break;
    }
  }
  const std::size_t index = field < 2 ? field : nameEnd + field - 1;
  if (index >= pieces.size()) return std::nullopt;
  return index;
}

std::uint64_t ParseStartTime(const std::string& field) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(field.c_str(), &end, 10);
  if (end == field.c_str()) {
    throw Exceptions::XInvalidArgument(
        "startTimeStr",
        "No conversion of start time could be performed. Invalid format: '" + field + "'");
  }
  if (errno == ERANGE) {
    throw Exceptions::SystemErrorFromErrno(
        ERANGE,
        "Failed to parse start time from process stat file - value out of range: '" + field + "'");
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::filesystem::path ProcessManager::GetProcessExecutablePath(int pid) const {
  RequireAlive(*this, pid);
  return fileSystem->ReadSymlink(ProcessDirectory(pid) / "exe");
}

std::uint64_t ProcessManager::GetProcessStartTime(int pid) const {
  ValidateProcessId(pid);
  std::string line;
  try {
    // Read for every live registry entry of every launch: the open's own ENOENT tells a process
    // that is gone, so no probe comes first.
    line = fileSystem->ReadKernelFile(ProcessDirectory(pid) / "stat");
  } catch (const Exceptions::XInvalidArgument&) {
    RequireAlive(*this, pid);
    throw;
  }
  // The kernel separates the fields by single blanks.
  const auto pieces = FileSystem::SplitAt(std::string_view(line), ' ');
  const auto index = StatFieldIndex(pieces, StartTimeField);
  if (!index) {
    const int currentErrno = errno;
    throw Exceptions::SystemErrorFromErrno(
        currentErrno, "Failed to parse process stat file - insufficient fields");
  }
  return ParseStartTime(std::string(pieces[*index]));
}

}  // namespace Process
