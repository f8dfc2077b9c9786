#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "interfaces/Types.h"

// Waiting for children, shared by the ProcessControl source files.
namespace Process {

// The longest single wait: without a pidfd the end of a child is noticed this late.
inline constexpr std::chrono::milliseconds PollInterval{1000};

// Owns a pidfd; closing it never throws, and a failed close leaves nothing to release.
class PidDescriptor {
 public:
  explicit PidDescriptor(int pid);
  PidDescriptor(const PidDescriptor&) = delete;
  PidDescriptor& operator=(const PidDescriptor&) = delete;
  ~PidDescriptor() noexcept { Close(); }

  bool IsOpen() const { return fd >= 0; }
  int Get() const { return fd; }
  void Close() noexcept;

 private:
  int fd;
};

// The exit code (128 plus the signal for a signal) once the child has ended, leaving it
// unreaped, so its pid and process group stay reserved; nothing while it runs.
// XSystemError "waitpid failed" when pid is no child of the caller.
std::optional<std::int32_t> EndedExitCode(int pid);

// Reaps a child that EndedExitCode saw end.
void Reap(int pid);

// Waits until one of the descriptors is readable, the deadline comes or PollInterval has passed,
// whichever is first. A descriptor below 0 is left out.
enum class PollOutcome { Ready, TimedOut, Failed };
PollOutcome AwaitReadable(int first, int second, Interfaces::Deadline deadline);

// After a failed poll: the wait goes on without the pidfd, and once it has none, by sleeping
// PollInterval between checks instead of polling again.
void GiveUpOnPoll(PidDescriptor& pidDescriptor);

// Sends signal to the process group that pid heads, or to pid alone when it heads none.
bool SignalJob(int pid, int signal);

}  // namespace Process
