#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace CgroupTests {

// Asserts that call throws exactly Error (not a subclass) with exactly message. A wrapper
// thrown with std::throw_with_nested is of a type derived from Error and std::nested_exception.
template <typename Error, typename Call>
void ExpectError(Call&& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "nothing thrown; expected " << typeid(Error).name() << ": " << message;
  } catch (const std::exception& error) {
    const bool nested = dynamic_cast<const std::nested_exception*>(&error) != nullptr;
    EXPECT_TRUE(nested ? dynamic_cast<const Error*>(&error) != nullptr
                       : typeid(error) == typeid(Error))
        << "thrown " << typeid(error).name() << ": " << error.what();
    EXPECT_EQ(error.what(), message);
  }
}

// Asserts that call throws a wrapper that keeps exactly Cause with exactly message nested.
template <typename Cause, typename Call>
void ExpectCause(Call&& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "nothing thrown; expected a wrapper of " << typeid(Cause).name();
  } catch (const std::nested_exception& wrapper) {
    try {
      wrapper.rethrow_nested();
    } catch (const std::exception& cause) {
      EXPECT_TRUE(typeid(cause) == typeid(Cause))
          << "cause " << typeid(cause).name() << ": " << cause.what();
      EXPECT_EQ(cause.what(), message);
    }
  } catch (const std::exception& error) {
    ADD_FAILURE() << "no cause kept: " << typeid(error).name() << ": " << error.what();
  }
}

template <typename Value>
std::string Join(const std::vector<Value>& values) {
  std::ostringstream out;
  for (std::size_t i = 0; i < values.size(); ++i) out << (i == 0 ? "" : ",") << values[i];
  return out.str();
}

// Everything a child wrote to its pipe until it closed it, and how the child ended.
struct ChildResult {
  std::string output;
  int status = -1;
};

inline std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count > 0) {
      text.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      return text;
    }
  }
}

inline void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = write(fd, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    done += static_cast<std::size_t>(count);
  }
}

// Runs body in a forked child, which may change its own process state (affinity, mounts)
// without touching the test process; body's result, or the text of what it threw, comes back
// through a pipe. Exit status 0 means body returned.
inline ChildResult RunInChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed", -1};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    int code = 0;
    std::string output;
    try {
      output = body();
    } catch (const std::exception& error) {
      output = std::string("exception: ") + error.what();
      code = 1;
    } catch (...) {
      output = "unknown exception";
      code = 1;
    }
    WriteAll(fds[1], output);
    close(fds[1]);
    _exit(code);
  }
  close(fds[1]);
  ChildResult result;
  if (child < 0) {
    close(fds[0]);
    return {"fork failed", -1};
  }
  result.output = ReadAll(fds[0]);
  close(fds[0]);
  while (waitpid(child, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace CgroupTests
