/*
 * Loops on write(2), dropping the accepted prefix each time: 10 bytes with 4 taken leaves 6 to
 * send.
 */
#include "app/Terminal.h"

#include <unistd.h>

#include <cerrno>

namespace App {

void WriteToTerminal(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace App
