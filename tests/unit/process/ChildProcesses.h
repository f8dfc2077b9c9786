#pragma once

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "interfaces/IProcessControl.h"

// Helpers for tests that run tiny real children. A forked child of the test binary never
// returns into the test framework: it leaves through _exit.
namespace ProcessTesting {

// Forks a child that runs body and exits with 0, or 254 when body throws.
inline pid_t StartChild(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      body();
    } catch (...) {
      ::_exit(254);
    }
    ::_exit(0);
  }
  if (pid < 0) ADD_FAILURE() << "fork failed: errno " << errno;
  return pid;
}

// A child that is killed and reaped when the test leaves early, with the members of the
// process group it heads: they are no children of the test, and would wait on for good.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t childPid) : pid(childPid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (pid <= 0) return;
    // Unreaped, the child keeps its pid and so its group's number from anyone else.
    if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // The child has been reaped elsewhere; its pid may already belong to someone else.
  void Reaped() { pid = -1; }
  // Waits through the manager under test; only a child seen ending is taken as reaped.
  Interfaces::WaitResult WaitWith(const Interfaces::IProcessControl& manager,
                                  Interfaces::Deadline deadline) {
    const Interfaces::WaitResult result = manager.ProcessWait(pid, deadline);
    if (result.first) Reaped();
    return result;
  }
  pid_t Pid() const { return pid; }

 private:
  pid_t pid;
};

inline std::string ReadAll(int fd) {
  std::string text;
  char buffer[256];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      text.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      return text;
    }
  }
}

// Waits for one byte; false at end of file.
inline bool ReadByte(int fd) {
  char byte;
  ssize_t count;
  do {
    count = ::read(fd, &byte, 1);
  } while (count < 0 && errno == EINTR);
  return count == 1;
}

inline void WriteAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    written += static_cast<std::size_t>(count);
  }
}

// Runs body in a forked child and returns the text it returned (or "exception: <what>"), so
// the assertions run in the test process where failures are reported.
inline std::string RunInChild(const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe(channel) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    std::string result;
    try {
      result = body();
    } catch (const std::exception& error) {
      result = std::string("exception: ") + error.what();
    } catch (...) {
      result = "exception: unknown";
    }
    WriteAll(channel[1], result);
    ::_exit(0);
  }
  ::close(channel[1]);
  if (pid < 0) {
    ::close(channel[0]);
    return "fork failed";
  }
  std::string result = ReadAll(channel[0]);
  ::close(channel[0]);
  ::waitpid(pid, nullptr, 0);
  return result;
}

// Blocks until the child has ended and leaves it a zombie.
inline bool AwaitEndWithoutReaping(pid_t pid) {
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Makes the listed system calls of the calling process fail with errnoValue from now on, so a
// child can meet the failures a host would rarely show. Only for x86-64 system call numbers.
inline bool DenySystemCalls(const std::vector<long>& numbers, int errnoValue) {
  std::vector<sock_filter> program;
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (const long number : numbers) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(number), 0, 1));
    program.push_back(BPF_STMT(
        BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(errnoValue) & SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// The error of exactly type Error that call throws; records a failure for anything else.
template <typename Error, typename Call>
std::optional<Error> CatchError(Call&& call) {
  try {
    call();
  } catch (const Error& error) {
    if (typeid(error) != typeid(Error)) {
      ADD_FAILURE() << "threw a subtype " << typeid(error).name() << ": " << error.what();
      return std::nullopt;
    }
    return error;
  } catch (const std::exception& error) {
    ADD_FAILURE() << "threw " << typeid(error).name() << ": " << error.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "threw nothing";
  return std::nullopt;
}

}  // namespace ProcessTesting
