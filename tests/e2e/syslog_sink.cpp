// A stand-in for the system log daemon in the end-to-end tests: receives the records that the
// launcher sends to a datagram socket and appends each one as a line to a file that the tests read.
//
//   syslog_sink <socket path> <output file>
//
// Runs until SIGTERM or SIGINT. Every record is written with one write(2) call on a file opened
// with O_APPEND, so a reader never sees half a record.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

int Fail(const char* what) {
  std::fprintf(stderr, "syslog_sink: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// Without SA_RESTART the blocking receive returns with EINTR, so the loop sees the request.
bool InstallStopHandler(int signalNumber) {
  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  return sigaction(signalNumber, &action, nullptr) == 0;
}

// Datagram senders may end a record with a line feed or a NUL; the output keeps one line per
// record.
std::string AsLine(const char* data, std::size_t size) {
  std::string line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\0')) {
    line.pop_back();
  }
  for (char& c : line) {
    if (c == '\n' || c == '\0') {
      c = ' ';
    }
  }
  line.push_back('\n');
  return line;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <socket path> <output file>\n", argv[0]);
    return 2;
  }
  const std::string socketPath = argv[1];
  sockaddr_un address{};
  if (socketPath.size() >= sizeof(address.sun_path)) {
    std::fprintf(stderr, "syslog_sink: socket path too long: %s\n", socketPath.c_str());
    return 2;
  }
  if (!InstallStopHandler(SIGTERM) || !InstallStopHandler(SIGINT)) {
    return Fail("sigaction");
  }

  // The output file exists before the socket does, so a test that waits for the socket can read
  // the file at once.
  const int output = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (output < 0) {
    return Fail("open output file");
  }

  const int sink = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sink < 0) {
    return Fail("socket");
  }
  // Bursts of launchers log many records at once; a large queue keeps them from waiting on us.
  const int bufferSize = 8 * 1024 * 1024;
  setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));

  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  unlink(socketPath.c_str());
  if (bind(sink, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return Fail("bind");
  }
  // Launchers run as any user in principle; the socket must accept all of them.
  chmod(socketPath.c_str(), 0666);

  std::array<char, 65536> buffer{};
  int status = 0;
  while (!stopRequested) {
    const ssize_t received = recv(sink, buffer.data(), buffer.size(), 0);
    if (received < 0) {
      if (errno == EINTR) {
        continue;
      }
      status = Fail("recv");
      break;
    }
    if (!WriteAll(output, AsLine(buffer.data(), static_cast<std::size_t>(received)))) {
      status = Fail("write output file");
      break;
    }
  }
  close(sink);
  unlink(socketPath.c_str());
  close(output);
  return status;
}
