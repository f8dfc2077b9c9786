#include "app/Terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace App {

int WriteAll(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    // A write of nothing would repeat forever; the device took no data.
    if (written == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

void WriteToTerminal(int fd, std::string_view text) noexcept {
  static_cast<void>(WriteAll(fd, text));
}

bool WriteResult(std::string_view program, std::string_view text) noexcept {
  const int error = WriteAll(STDOUT_FILENO, text);
  if (error == 0) return true;
  try {
    WriteToTerminal(STDERR_FILENO,
                    std::string(program) + ": write error: " + std::strerror(error) + "\n");
  } catch (...) {
    // Out of memory for the message: the status still tells.
  }
  return false;
}

void HoldClosedStandardStreams() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int direction = fd == STDIN_FILENO ? O_WRONLY : O_RDONLY;
    const int held = ::open("/dev/null", direction | O_CLOEXEC);
    if (held < 0) continue;
    // The lower streams are open by now, so the lowest free number is this one as a rule.
    if (held != fd) {
      ::dup3(held, fd, O_CLOEXEC);
      ::close(held);
    }
  }
}

}  // namespace App
