#include "process/ProcessIdentity.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "exceptions/RequireService.h"
#include "exceptions/XInvalidArgument.h"
#include "exceptions/XRuntimeError.h"
#include "exceptions/XSystemError.h"
#include "process/ValidateProcessId.h"

namespace Process {

namespace {

constexpr std::size_t StateField = 2;
constexpr std::size_t StartTimeField = 21;

std::filesystem::path ProcessDirectory(int pid) {
  return std::filesystem::path("/proc") / std::to_string(pid);
}

// The kernel makes a process's /proc directory when it is first looked up, with the time of
// that look-up as its status-change time, and keeps it until the process is reaped (or memory
// runs short; the next look-up then makes it anew). A launcher looks its child up at the fork.
// A directory made before the end of the clock tick that the recorded start falls in belongs
// to a process that started by then; any process that took the pid after the recorded one
// started within that same tick, and its stat line would show the very same start time. So the
// window tells nothing the stat line would not, however soon a pid comes back (ns_last_pid,
// clone3's set_tid, a checkpoint restorer). Whatever falls outside it goes to the stat line: a
// look-up later than one tick after the fork costs that read, never a wrong answer.
// The look-up's time comes from the coarse clock, which lags the real time by up to one of the
// kernel's own ticks (its resolution): the window shrinks by that much at its end, so a process
// that started in the next tick never passes for the recorded one, and opens that much earlier.
std::chrono::nanoseconds CoarseClockLag() {
  timespec resolution{};
  if (clock_getres(CLOCK_REALTIME_COARSE, &resolution) != 0) return std::chrono::milliseconds(10);
  return std::chrono::seconds(resolution.tv_sec) + std::chrono::nanoseconds(resolution.tv_nsec);
}

std::chrono::nanoseconds Since(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Whether the directory was made within the window after the start. The start time counts
// clock ticks from boot, truncated to the tick; the real-time clock's distance from boot is
// taken now, so a clock set since the look-up only sends the check to the stat line.
bool MadeAtStart(std::chrono::system_clock::time_point made, std::uint64_t startTicks) {
  static const auto tick =
      std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(sysconf(_SC_CLK_TCK), 1L);
  // A forged start time too far off for the clock's range matches nothing.
  if (startTicks > static_cast<std::uint64_t>(INT64_MAX / 4 / tick.count())) return false;
  const auto bootInRealTime = Since(CLOCK_REALTIME) - Since(CLOCK_BOOTTIME);
  const auto start = bootInRealTime + static_cast<std::int64_t>(startTicks) * tick;
  const auto madeAt = std::chrono::duration_cast<std::chrono::nanoseconds>(made.time_since_epoch());
  static const auto lag = CoarseClockLag();
  return madeAt >= start - lag && madeAt < start + tick - lag;
}

void RequireAlive(const Interfaces::IProcessIdentity& identity, int pid) {
  if (!identity.IsProcessAlive(pid)) {
    throw Exceptions::XInvalidArgument(
        "pid", "process with PID: " + std::to_string(pid) + " is not alive");
  }
}

// The pieces of the line are its runs between single blanks; a blank at the end starts no
// further piece. The piece with that index, which must exist.
std::string_view PieceAt(std::string_view line, std::size_t index) {
  std::size_t start = 0;
  for (; index > 0; --index) start = line.find(' ', start) + 1;
  const auto end = line.find(' ', start);
  return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// The command name may hold blanks and parentheses, so it runs from the second piece to the
// last piece that contains ')'; counting pieces alone would shift every later field. The piece
// that holds field number `field` (0 is the pid, 1 the name), or nothing when the line is too
// short. Found without splitting the whole line: this runs for every live registry entry.
std::optional<std::string_view> StatField(std::string_view line, std::size_t field) {
  const auto blanks = static_cast<std::size_t>(std::count(line.begin(), line.end(), ' '));
  const std::size_t pieceCount = line.empty() ? 0 : blanks + 1 - (line.back() == ' ' ? 1 : 0);
  if (pieceCount < 2) {
    return field < pieceCount ? std::optional(PieceAt(line, field)) : std::nullopt;
  }
  std::size_t nameEnd = 1;
  if (const auto close = line.rfind(')'); close != std::string_view::npos) {
    const auto closingPiece = static_cast<std::size_t>(
        std::count(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(close), ' '));
    if (closingPiece > 1) nameEnd = closingPiece;
  }
  const std::size_t index = field < 2 ? field : nameEnd + field - 1;
  if (index >= pieceCount) return std::nullopt;
  return PieceAt(line, index);
}

std::uint64_t ParseStartTime(const std::string& field) {
  // Read as strtoull reads it: one plus sign may stand before the digits, and what follows
  // them is not the number's.
  const char* first = field.data();
  if (!field.empty() && field.front() == '+') ++first;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(first, field.data() + field.size(), value);
  if (error == std::errc::invalid_argument) {
    throw Exceptions::XInvalidArgument(
        "startTimeStr",
        "No conversion of start time could be performed. Invalid format: '" + field + "'");
  }
  if (error == std::errc::result_out_of_range) {
    throw Exceptions::SystemErrorFromErrno(
        ERANGE,
        "Failed to parse start time from process stat file - value out of range: '" + field + "'");
  }
  return value;
}

// The start time in a process's stat line.
// Whether the stat line is that of a process that has ended: a zombie, or one being reaped.
bool IsEnded(std::string_view line) {
  const auto state = StatField(line, StateField);
  return state && (*state == "Z" || *state == "X");
}

std::uint64_t StartTimeOf(std::string_view line) {
  const auto startTime = StatField(line, StartTimeField);
  if (!startTime) {
    const int currentErrno = errno;
    throw Exceptions::SystemErrorFromErrno(
        currentErrno, "Failed to parse process stat file - insufficient fields");
  }
  return ParseStartTime(std::string(*startTime));
}

}  // namespace

ProcessIdentity::ProcessIdentity(std::shared_ptr<Interfaces::IFileSystem> fileSystemService)
    : fileSystem(std::move(fileSystemService)) {
  Exceptions::RequireService(fileSystem, "fileSystem");
}

bool ProcessIdentity::IsProcessAlive(int pid) const {
  ValidateProcessId(pid);
  return ::kill(pid, 0) == 0;
}

std::filesystem::path ProcessIdentity::GetProcessExecutablePath(int pid) const {
  RequireAlive(*this, pid);
  return fileSystem->ReadSymlink(ProcessDirectory(pid) / "exe");
}

std::uint64_t ProcessIdentity::GetProcessStartTime(int pid) const {
  if (const auto startTime = FindProcessStartTime(pid)) return *startTime;
  // No stat file: the process is gone, or (rarely) this /proc does not show it; the second
  // read reports the missing file as the file system tells it.
  RequireAlive(*this, pid);
  return StartTimeOf(fileSystem->ReadKernelFile(ProcessDirectory(pid) / "stat"));
}

bool ProcessIdentity::IsProcessStartedAt(int pid, std::uint64_t startTime) const {
  ValidateProcessId(pid);
  // Asked of every counted registry line that no command's cgroup answers for (a line of an
  // earlier launcher, or one written by hand) and of the command of a job that may be orphaned.
  // Reading the stat line costs about five times as much as asking when the directory was made.
  const auto made = fileSystem->FindStatusChangeTime(ProcessDirectory(pid));
  // No directory: no such process, so no stat line either.
  if (!made) return false;
  if (MadeAtStart(*made, startTime)) {
    // A process that has ended but is not reaped yet (a zombie) keeps its /proc directory and
    // its pid, but has let go of its working directory: one more status query tells it.
    try {
      return fileSystem->FindStatusChangeTime(ProcessDirectory(pid) / "cwd").has_value();
    } catch (const Exceptions::XRuntimeError&) {
      // Another user's process, whose working directory we may not look at: its stat line
      // tells instead.
    }
  }
  const auto line = fileSystem->ReadKernelFileIfPresent(ProcessDirectory(pid) / "stat");
  if (!line || IsEnded(*line)) return false;
  return StartTimeOf(*line) == startTime;
}

std::optional<std::uint64_t> ProcessIdentity::FindProcessStartTime(int pid) const {
  ValidateProcessId(pid);
  // Read for the launcher's own child and for a zombie command that may have been left by a
  // killed launcher: the open's own ENOENT tells a process that is gone, so no probe comes
  // first.
  const auto line = fileSystem->ReadKernelFileIfPresent(ProcessDirectory(pid) / "stat");
  if (!line) return std::nullopt;
  return StartTimeOf(*line);
}

}  // namespace Process
