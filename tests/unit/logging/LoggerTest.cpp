/*
 * Tests the logger against a real syslog socket instead of a mock. Each test hands a logging body
 * to CaptureSystemLog, which forks a child, runs the body there against a private /dev/log and
 * sends the received datagrams back through a pipe. The test process then splits that report into
 * a SystemLogCapture, and Parse breaks each datagram into fields to compare. Assertions stay in
 * the test process, because the child leaves through _exit and only its pipe output counts.
 * Without the privilege to create a mount namespace, the tests skip rather than fail.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "logging/Logger.h"

namespace {

// What a child saw on its private /dev/log: either the reason it could not set one up, or the
// datagrams that arrived there, in order.
struct SystemLogCapture {
  bool skipped = false;
  std::string problem;
  std::vector<std::string> datagrams;
};

// A pipe may take only part of a large report, so the loop resumes at the first unwritten byte.
// Any error other than EINTR ends it quietly, and the reader then sees a shorter report.
void WriteAll(int fd, const std::string& data) {
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

// The text must hold no newline, since the parent ends the header at the first one. _exit keeps
// the forked copy from returning into the test framework or flushing stdio buffers inherited from
// the parent.
[[noreturn]] void ReportAndExit(int fd, const std::string& kind, const std::string& text) {
  WriteAll(fd, kind + " " + text + "\n");
  _exit(0);
}

// Runs body in a child whose mount namespace puts a fresh tmpfs over /dev and a datagram socket
// at /dev/log, so the records the logger writes are read back without touching the host's log.
// The pipe carries one header line ("skip", "fail" or "ok"), then each datagram ended by NUL
// (the records themselves carry no NUL).
SystemLogCapture CaptureSystemLog(const std::function<void()>& body) {
  // The body runs in a forked copy of the process: it can read captured variables, but changes to
  // them never reach the test.
  SystemLogCapture capture;
  int channel[2];
  if (pipe(channel) != 0) {
    capture.problem = std::string("pipe failed: ") + std::strerror(errno);
    return capture;
  }
  const pid_t child = fork();
  if (child == -1) {
    capture.problem = std::string("fork failed: ") + std::strerror(errno);
    return capture;
  }
  if (child == 0) {
    close(channel[0]);
    const int out = channel[1];
    if (unshare(CLONE_NEWNS) != 0) {
      ReportAndExit(out, "skip",
                    std::string("unshare(CLONE_NEWNS) failed, a private /dev/log needs root: ") +
                        std::strerror(errno));
    }
    // A new mount namespace can inherit shared propagation, so without this step the tmpfs below
    // could also appear over the host's /dev. It has to come before that mount.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ReportAndExit(out, "fail", std::string("making / private failed: ") + std::strerror(errno));
    }
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
      ReportAndExit(out, "fail", std::string("tmpfs over /dev failed: ") + std::strerror(errno));
    }
    // The socket is bound before body runs, so that records have somewhere to queue. Nothing reads
    // it until body returns, and the queue is bounded, so a body should write only a few records.
    const int sink = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (sink < 0 || bind(sink, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ReportAndExit(out, "fail", std::string("binding /dev/log failed: ") + std::strerror(errno));
    }
    body();
    // syslog sends each record before it returns, so everything is queued by now.
    std::string report = "ok \n";
    char buffer[65536];
    for (;;) {
      // MSG_DONTWAIT makes an empty queue end the loop with an error; a blocking call would wait
      // forever.
      const ssize_t n = recv(sink, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      report.append(buffer, static_cast<std::size_t>(n));
      report.push_back('\0');
    }
    WriteAll(out, report);
    _exit(0);
  }
  // The parent must drop its own write end, or the read loop below would never see end of file.
  close(channel[1]);
  std::string received;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(channel[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  close(channel[0]);
  int status = 0;
  // Reaping comes after the pipe is drained: a child blocked on a full pipe could not exit, and
  // waiting for it first would deadlock.
  waitpid(child, &status, 0);

  const auto headerEnd = received.find('\n');
  // No header means the child ended before reporting, for example because body crashed; the raw
  // wait status is kept as the clue.
  if (headerEnd == std::string::npos) {
    capture.problem = "the child reported nothing, wait status " + std::to_string(status);
    return capture;
  }
  const std::string header = received.substr(0, headerEnd);
  if (header.rfind("skip ", 0) == 0) {
    capture.skipped = true;
    capture.problem = header.substr(5);
  } else if (header.rfind("fail ", 0) == 0) {
    capture.problem = header.substr(5);
  }
  std::size_t start = headerEnd + 1;
  // For "ok \nA\0B\0" the header ends at 3 and start is 4, giving "A", then start is 6, giving
  // "B". Bytes after the last NUL are dropped as an incomplete datagram.
  for (auto end = received.find('\0', start); end != std::string::npos;
       end = received.find('\0', start)) {
    capture.datagrams.push_back(received.substr(start, end - start));
    start = end + 1;
  }
  return capture;
}

// The record as the C library sends it: "<priority>Mmm dd hh:mm:ss identity[pid]: message".
struct Record {
  int priority = -1;
  std::string identity;
  pid_t pid = -1;
  std::string message;
};

// The whole datagram must match, otherwise the defaults come back, with -1 for priority and pid.
// "<14>Jan  2 03:04:05 app[77]: hi" gives 14, "app", 77 and "hi". The message group uses [\s\S]
// because a dot would stop at a newline.
Record Parse(const std::string& datagram) {
  static const std::regex format(
      R"(<(\d+)>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d ([^\[]*)\[(\d+)\]: ([\s\S]*))");
  std::smatch match;
  Record record;
  if (!std::regex_match(datagram, match, format)) return record;
  record.priority = std::stoi(match[1]);
  record.identity = match[2];
  record.pid = static_cast<pid_t>(std::stol(match[3]));
  record.message = match[4];
  return record;
}

// A syslog priority holds the facility above the three severity bits, so user is 8 and the
// expected values are 8|6 = 14, 8|4 = 12 and 8|3 = 11.
constexpr int kUser = 1 << 3;
constexpr int kError = 3;
constexpr int kWarning = 4;
constexpr int kInfo = 6;

TEST(LoggerTest, RecordsCarryTheIdentityTheLevelsAndTheWritersPid) {
  const SystemLogCapture capture = CaptureSystemLog([] {
    const Logging::Logger logger("");
    // The test process does not know the writer's pid, so the message carries it and is later
    // compared with the pid in the record's own header.
    logger.Info("info " + std::to_string(getpid()));
    logger.Warning("warning " + std::to_string(getpid()));
    logger.Error("error " + std::to_string(getpid()));
  });
  // This check goes first because a skipped capture also fills problem, which the next assertion
  // would report as a failure.
  if (capture.skipped) GTEST_SKIP() << capture.problem;
  ASSERT_TRUE(capture.problem.empty()) << capture.problem;
  ASSERT_EQ(capture.datagrams.size(), 3u);
  const struct {
    int priority;
    const char* level;
  } expected[] = {
      {kUser | kInfo, "info"}, {kUser | kWarning, "warning"}, {kUser | kError, "error"}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(capture.datagrams[i]);
    const Record record = Parse(capture.datagrams[i]);
    EXPECT_EQ(record.priority, expected[i].priority);
    EXPECT_EQ(record.identity, "Vantrel");
    EXPECT_EQ(record.message, std::string(expected[i].level) + " " + std::to_string(record.pid));
  }
}

TEST(LoggerTest, AGivenIdentityIsKeptAsAnOwnCopy) {
  const SystemLogCapture capture = CaptureSystemLog([] {
    std::string identity = "x";
    const Logging::Logger logger(identity);
    // The connection must not point into the caller's string.
    identity.assign("overwritten by the caller");
    logger.Info("m");
  });
  if (capture.skipped) GTEST_SKIP() << capture.problem;
  ASSERT_TRUE(capture.problem.empty()) << capture.problem;
  ASSERT_EQ(capture.datagrams.size(), 1u);
  const Record record = Parse(capture.datagrams[0]);
  EXPECT_EQ(record.identity, "x") << capture.datagrams[0];
  EXPECT_EQ(record.message, "m") << capture.datagrams[0];
}

TEST(LoggerTest, PercentSignsInAMessageArriveUnchanged) {
  // If the text were used as a format string, "%%" would shrink to "%" and the other specifiers
  // would read arguments that do not exist.
  const std::string message = "%s %d %n 100% done %%";
  const SystemLogCapture capture = CaptureSystemLog([&] { Logging::Logger("").Error(message); });
  if (capture.skipped) GTEST_SKIP() << capture.problem;
  ASSERT_TRUE(capture.problem.empty()) << capture.problem;
  ASSERT_EQ(capture.datagrams.size(), 1u);
  EXPECT_EQ(Parse(capture.datagrams[0]).message, message) << capture.datagrams[0];
}

// After the launcher's fork both processes write through one logger; only the pid in each
// record tells them apart.
TEST(LoggerTest, AForkedChildWritesUnderItsOwnPid) {
  const SystemLogCapture capture = CaptureSystemLog([] {
    const Logging::Logger logger("");
    logger.Info("parent " + std::to_string(getpid()));
    const pid_t child = fork();
    if (child == 0) {
      logger.Warning("child " + std::to_string(getpid()));
      // Returning instead would carry this process back into CaptureSystemLog, where it would
      // drain the same socket and write a second report.
      _exit(0);
    }
    int status = 0;
    // Waiting here ensures the child's record is queued before the socket is drained. With the
    // parent logging before the fork, it also fixes the order: datagram 0 is the parent's, 1 the
    // child's.
    waitpid(child, &status, 0);
  });
  if (capture.skipped) GTEST_SKIP() << capture.problem;
  ASSERT_TRUE(capture.problem.empty()) << capture.problem;
  ASSERT_EQ(capture.datagrams.size(), 2u);
  const Record parent = Parse(capture.datagrams[0]);
  const Record child = Parse(capture.datagrams[1]);
  EXPECT_EQ(parent.message, "parent " + std::to_string(parent.pid)) << capture.datagrams[0];
  EXPECT_EQ(child.message, "child " + std::to_string(child.pid)) << capture.datagrams[1];
  EXPECT_NE(parent.pid, child.pid);
}

}  // namespace
