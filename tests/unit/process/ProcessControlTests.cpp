/*
 * Exercises process control and identity with real children, signals, pipes and system calls made
 * to fail. A typical case starts a child, waits on a pipe until it is set up, hands its pid to a
 * ChildGuard, calls the manager and compares the result. Once the manager has reaped a child the
 * guard has to be told, or it would signal a pid that may belong to another process. Steps that
 * would change the test process for good, such as seccomp filters, a new user id or an exec,
 * happen in a forked child that sends back text or an exit status.
 */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cgroups/ManagedCgroups.h"
#include "exceptions/XInvalidArgument.h"
#include "exceptions/XNullArgument.h"
#include "exceptions/XSystemError.h"
#include "process/ProcessControl.h"
#include "process/ProcessIdentity.h"
#include "tests/support/FakeFileSystem.h"
#include "tests/support/Mocks.h"
#include "tests/unit/process/ChildProcesses.h"

namespace {

using namespace std::chrono_literals;
using Exceptions::XInvalidArgument;
using Exceptions::XNullArgument;
using Exceptions::XSystemError;
using Interfaces::WaitResult;
using ProcessTesting::AwaitEndWithoutReaping;
using ProcessTesting::CatchError;
using ProcessTesting::ChildGuard;
using ProcessTesting::ReadAll;
using ProcessTesting::RunInChild;
using ProcessTesting::StartChild;
using std::chrono::steady_clock;

const std::string kInvalidPid = "Invalid argument: pid. Reason: must be greater than 0";

// Two error codes are equal when both value and category match, so a comparison with this one
// checks the system category as well.
std::error_code SystemCode(int value) { return {value, std::system_category()}; }

class ProcessControlTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration, so the file system has to stand before
  // the two services that are built from it.
  std::shared_ptr<Testing::FakeFileSystem> fileSystem = std::make_shared<Testing::FakeFileSystem>();
  Process::ProcessControl manager{fileSystem};
  Process::ProcessIdentity identity{fileSystem};
};

// A child whose end the test chose, reaped only by the code under test.
pid_t ChildThatExits(int code) {
  // The _exit inside the body comes before the one in StartChild, so the chosen code replaces the
  // usual 0.
  return StartChild([code] { ::_exit(code); });
}

// A child that has set itself up and then waits to be signalled; returns once it is ready.
pid_t ReadyChild(const std::function<void()>& setup) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = StartChild([&] {
    ::close(ready[0]);
    setup();
    // The byte goes out after setup has returned, so the test cannot send a signal before the
    // child's signal handling is in place.
    ProcessTesting::WriteAll(ready[1], "r");
    for (;;) ::pause();
  });
  ::close(ready[1]);
  // The parent's own write end is closed by now. If the child dies during setup, this read meets
  // the end of the file and returns instead of blocking.
  ProcessTesting::ReadByte(ready[0]);
  ::close(ready[0]);
  return pid;
}

pid_t ReapedChild() {
  // The result is a number that was a real child a moment ago and now names no process. Linux
  // hands out pids in rising order, so it is unlikely to be taken again within a short test.
  const pid_t pid = ChildThatExits(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(ProcessServicesConstruction, RejectsMissingServicesInParameterOrder) {
  const auto fileSystem = std::make_shared<Testing::FakeFileSystem>();
  const auto cgroupPaths = std::make_shared<Testing::MockCgroupPaths>();
  // The row with two nulls has to name fileSystem, which fixes the order of the checks. The rows
  // with a single null show that each parameter is checked by itself.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { Process::ProcessControl control(nullptr); }, "fileSystem"},
      {[] { Process::ProcessIdentity identity(nullptr); }, "fileSystem"},
      {[] { Cgroups::ManagedCgroups cgroups(nullptr, nullptr); }, "fileSystem"},
      {[&] { Cgroups::ManagedCgroups cgroups(fileSystem, nullptr); }, "cgroupPaths"},
      {[&] { Cgroups::ManagedCgroups cgroups(nullptr, cgroupPaths); }, "fileSystem"},
  };
  for (const auto& [construct, missing] : cases) {
    const auto error = CatchError<XNullArgument>(construct);
    ASSERT_TRUE(error) << missing;
    EXPECT_EQ(std::string(error->what()),
              "Invalid argument: " + missing + ". Reason: cannot be null");
  }
}

TEST_F(ProcessControlTest, EveryPidOperationRejectsPidsBelowOne) {
  // The deadline lies ahead, so a time-out cannot take the place of the refusal that the cases
  // expect.
  const auto future = Interfaces::DeadlineAfter(5s);
  const std::vector<std::pair<std::string, std::function<void(int)>>> operations = {
      {"IsProcessAlive", [&](int pid) { identity.IsProcessAlive(pid); }},
      {"ProcessWait", [&](int pid) { manager.ProcessWait(pid, future); }},
      {"ProcessShutdown", [&](int pid) { manager.ProcessShutdown(pid, future); }},
      {"ProcessKill", [&](int pid) { manager.ProcessKill(pid); }},
      {"GetProcessExecutablePath", [&](int pid) { identity.GetProcessExecutablePath(pid); }},
      {"GetProcessStartTime", [&](int pid) { identity.GetProcessStartTime(pid); }},
  };
  // Run in a child of its own session, so a pid that slipped through to kill() reaches only
  // that child's process group, and not the test runner.
  const std::string report = RunInChild([&] {
    ::setsid();
    // A gtest failure recorded in the forked child would stay in its copy of memory, so problems
    // are gathered as text and asserted on by the parent.
    std::string failures;
    for (const auto& [name, operation] : operations) {
      // To kill(), 0 means the caller's own group, -1 every process it may signal, and -2 the
      // process group 2, so each value would reach something other than a single process.
      for (const int pid : {0, -1, -2}) {
        try {
          operation(pid);
          failures += name + "(" + std::to_string(pid) + ") threw nothing\n";
        } catch (const XInvalidArgument& error) {
          // Catching by reference also accepts derived types, hence the typeid comparison next to
          // the text.
          if (error.what() != kInvalidPid || typeid(error) != typeid(XInvalidArgument)) {
            failures += name + "(" + std::to_string(pid) + "): " + error.what() + "\n";
          }
        } catch (const std::exception& error) {
          failures += name + "(" + std::to_string(pid) + ") threw " + error.what() + "\n";
        }
      }
    }
    return failures.empty() ? std::string("ok") : failures;
  });
  EXPECT_EQ(report, "ok");
}

TEST_F(ProcessControlTest, ProcessKillOfPidsBelowOneSendsNothing) {
  // kill(-1) would reach every process of the host, so the probe runs as the first process of a
  // fresh pid namespace, where -1 can reach only the sibling planted there to notice it.
  const std::string report = RunInChild([] {
    ::setsid();
    // unshare leaves the caller in its old pid namespace and puts its next child into the new one.
    // That is why a second RunInChild follows: its child becomes pid 1 there. Without the needed
    // privilege the call fails and the test is skipped.
    if (::unshare(CLONE_NEWPID) != 0)
      return std::string("skip: no pid namespace, errno ") + std::strerror(errno);
    return RunInChild([] {
      auto services = std::make_shared<Testing::FakeFileSystem>();
      Process::ProcessControl namespaced(services);
      // When pid 1 of the namespace exits, the kernel kills whatever is left in it, so this
      // sibling cannot outlast the probe.
      const pid_t sibling = ReadyChild([] {});
      std::string result;
      for (const int pid : {0, -1}) {
        try {
          namespaced.ProcessKill(pid);
          result += "ProcessKill(" + std::to_string(pid) + ") threw nothing; ";
        } catch (const XInvalidArgument& error) {
          if (error.what() != kInvalidPid) result += error.what();
        }
      }
      int status = 0;
      // With WNOHANG, waitpid gives 0 while the sibling has not ended, so a different value means
      // that it did not survive the two refused calls.
      if (::waitpid(sibling, &status, WNOHANG) != 0) result += "the sibling was signalled; ";
      // The counter-check: the same sibling does die when its real pid is passed, so its survival
      // above was not due to being out of reach.
      if (!namespaced.ProcessKill(sibling)) result += "ProcessKill(sibling) failed; ";
      ::waitpid(sibling, &status, 0);
      if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) result += "no SIGKILL arrived";
      return result.empty() ? std::string("ok") : result;
    });
  });
  // The reason after the prefix varies with errno, so just the start of the text is compared;
  // rfind with position 0 matches nowhere else.
  if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, "ok");
}

TEST_F(ProcessControlTest, IsProcessAliveProbesWithoutDisturbing) {
  EXPECT_TRUE(identity.IsProcessAlive(::getpid()));

  const pid_t zombie = ChildThatExits(0);
  ChildGuard guard(zombie);
  // Waiting here makes sure that the child is a zombie when it is probed and not still on its way
  // out.
  ASSERT_TRUE(AwaitEndWithoutReaping(zombie));
  EXPECT_TRUE(identity.IsProcessAlive(zombie)) << "a zombie still exists";
  // The exit status can still be collected, so the probe has not reaped the child.
  EXPECT_EQ(guard.WaitWith(manager, Interfaces::DeadlineAfter(5s)), WaitResult(true, 0));
  EXPECT_FALSE(identity.IsProcessAlive(zombie));

  // A process of another user cannot be signalled and so counts as not alive.
  const pid_t rootProcess = ::getpid();
  // The target is the test process itself, which is certainly running, so "not alive" can come
  // only from the missing right to signal it.
  const std::string asNobody = RunInChild([&] {
    // The group has to change first, because after setuid the process no longer has the privilege
    // for setgid. A test run without that privilege fails here and skips this part.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("skip: setuid");
    return std::string(identity.IsProcessAlive(rootProcess) ? "alive" : "not alive") +
           // Such a process counts as gone for shutdown too, and is sent nothing.
           (manager.ProcessShutdown(rootProcess, Interfaces::DeadlineAfter(5s)) ? ", gone"
                                                                                : ", not gone");
  });
  if (asNobody != "skip: setuid") {
    EXPECT_EQ(asNobody, "not alive, gone");
  }
}

// One way for a child to end, with the code that ProcessWait has to report for it. The function
// runs in the child and has to end it itself, or StartChild would exit with 0.
struct EndCase {
  const char* name;
  std::function<void()> end;
  // An exit status is reported as it is, a death by signal as 128 plus the signal number: SIGKILL
  // is 9 and gives 137, SIGTERM 15 gives 143, SIGSEGV 11 gives 139.
  int expectedCode;
};

TEST_F(ProcessControlTest, ProcessWaitReportsHowTheChildEnded) {
  const std::vector<EndCase> cases = {
      {"exit 0", [] { ::_exit(0); }, 0},
      {"exit 3", [] { ::_exit(3); }, 3},
      {"exit 255", [] { ::_exit(255); }, 255},
      {"SIGKILL", [] { ::raise(SIGKILL); }, 137},
      {"SIGTERM",
       [] {
         ::signal(SIGTERM, SIG_DFL);
         ::raise(SIGTERM);
       },
       143},
      {"SIGSEGV",
       [] {
         // No core file in the working directory, and no sanitizer handler in the way.
         const rlimit noCore{0, 0};
         ::setrlimit(RLIMIT_CORE, &noCore);
         ::prctl(PR_SET_DUMPABLE, 0);
         ::signal(SIGSEGV, SIG_DFL);
         ::raise(SIGSEGV);
       },
       139},
  };
  for (const auto& endCase : cases) {
    const pid_t pid = StartChild(endCase.end);
    ChildGuard guard(pid);
    EXPECT_EQ(guard.WaitWith(manager, Interfaces::DeadlineAfter(10s)),
              WaitResult(true, endCase.expectedCode))
        << endCase.name;
  }
}

TEST_F(ProcessControlTest, ProcessWaitAtOrPastTheDeadlineLeavesTheChildUnreaped) {
  const pid_t pid = ChildThatExits(5);
  ChildGuard guard(pid);
  ASSERT_TRUE(AwaitEndWithoutReaping(pid));

  // The child has already ended with 5, so a result is there to be taken. The expected (false, 0)
  // shows that an expired deadline is honoured before looking for it, also when the deadline is
  // the present moment.
  EXPECT_EQ(manager.ProcessWait(pid, steady_clock::now() - 1s), WaitResult(false, 0));
  EXPECT_EQ(manager.ProcessWait(pid, steady_clock::now()), WaitResult(false, 0));

  siginfo_t info{};
  // With WNOHANG, waitid returns 0 even when there is nothing to report and then leaves si_pid at
  // 0, so the pid comparison below is what proves that the zombie is still there.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG), 0);
  EXPECT_EQ(info.si_pid, pid) << "the child must still be waiting to be reaped";
  EXPECT_EQ(guard.WaitWith(manager, Interfaces::DeadlineAfter(5s)), WaitResult(true, 5));
}

TEST_F(ProcessControlTest, ProcessWaitReturnsAtTheDeadlineWhileTheChildRuns) {
  const pid_t pid = ReadyChild([] {});
  ChildGuard guard(pid);

  const auto deadline = steady_clock::now() + 300ms;
  EXPECT_EQ(manager.ProcessWait(pid, deadline), WaitResult(false, 0));
  const auto returned = steady_clock::now();
  EXPECT_GE(returned, deadline);
  // The wait starts 300 ms before the deadline, so this bound ends about 1 s after the start. A
  // wait that looked just once a second would wake at about that point and miss it.
  EXPECT_LT(returned - deadline, 700ms) << "waking at the deadline, not a second after it";
  EXPECT_TRUE(identity.IsProcessAlive(pid));
}

TEST_F(ProcessControlTest, ProcessWaitNoticesAnEndPromptly) {
  // The body returns after its sleep, and StartChild then exits with 0, the code expected below.
  const pid_t pid = StartChild([] { std::this_thread::sleep_for(50ms); });
  ChildGuard guard(pid);

  const auto started = steady_clock::now();
  EXPECT_EQ(guard.WaitWith(manager, Interfaces::DeadlineAfter(10s)), WaitResult(true, 0));
  // The child ends after about 50 ms. A check once a second would notice that at about 1 s, well
  // past this bound.
  EXPECT_LT(steady_clock::now() - started, 700ms);
}

TEST_F(ProcessControlTest, ProcessWaitOnANonChildFailsWithEchild) {
  // Pid 1 exists but is not a child of the test, so waitpid refuses it with ECHILD, and that has
  // to surface as an error instead of looking like an ended process.
  const auto error =
      CatchError<XSystemError>([&] { manager.ProcessWait(1, Interfaces::DeadlineAfter(5s)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), SystemCode(ECHILD));
  EXPECT_STREQ(error->what(), "waitpid failed: No child processes");
}

// Where pidfd_open is missing or refused, waiting falls back to checking once every poll
// interval and keeps every result.
TEST_F(ProcessControlTest, ProcessWaitWithoutPidfdKeepsItsResults) {
  // Checks every 10 ms instead of every second: the interval is the one thing that differs.
  const Process::ProcessControl polling(fileSystem, 10ms);
  // ENOSYS is what a kernel without the call answers; EPERM is a typical answer of a filter that
  // forbids it.
  for (const int refusal : {ENOSYS, EPERM}) {
    // A seccomp filter cannot be taken off again and is inherited by forked children, so each
    // refusal gets a process of its own.
    const std::string report = RunInChild([&] {
      if (!ProcessTesting::DenySystemCalls({SYS_pidfd_open}, refusal)) return std::string("skip");
      // Calls pidfd_open directly to prove that the filter is in force. Otherwise the cases below
      // could pass by way of a working pidfd and say nothing about polling.
      if (::syscall(SYS_pidfd_open, ::getpid(), 0) != -1 || errno != refusal) {
        return std::string("the filter did not take");
      }
      std::string result;
      // Code 7 differs from the 0 and 254 that StartChild produces itself, so it can come only
      // from this body.
      const pid_t quick = StartChild([] {
        std::this_thread::sleep_for(50ms);
        ::_exit(7);
      });
      if (polling.ProcessWait(quick, Interfaces::DeadlineAfter(10s)) != WaitResult(true, 7)) {
        result += "wrong result for exit 7; ";
      }
      const pid_t running = ReadyChild([] {});
      // 100 ms leave room for about ten checks at the 10 ms interval, each of which finds the
      // child still running.
      if (polling.ProcessWait(running, steady_clock::now() + 100ms) != WaitResult(false, 0)) {
        result += "no time-out; ";
      }
      if (polling.ProcessWait(running, steady_clock::now() - 1s) != WaitResult(false, 0)) {
        result += "past deadline not honoured; ";
      }
      ::kill(running, SIGKILL);
      // The same child that timed out twice is now waited for again, so the earlier time-outs must
      // not have used up or lost its status.
      if (polling.ProcessWait(running, Interfaces::DeadlineAfter(10s)) != WaitResult(true, 137)) {
        result += "wrong result for SIGKILL; ";
      }
      try {
        polling.ProcessWait(1, Interfaces::DeadlineAfter(5s));
        result += "no ECHILD; ";
      } catch (const XSystemError& error) {
        if (error.code() != SystemCode(ECHILD)) result += error.what();
      }
      return result.empty() ? std::string("ok") : result;
    });
    if (report == "skip") GTEST_SKIP() << "seccomp filters are not available here";
    EXPECT_EQ(report, "ok") << "pidfd_open failing with " << std::strerror(refusal);
  }
}

TEST_F(ProcessControlTest, ProcessShutdownStopsAChildThatHonoursSigterm) {
  // An ignored signal stays ignored across fork, so the default is set explicitly and does not
  // depend on how the test runner was started.
  const pid_t pid = ReadyChild([] { ::signal(SIGTERM, SIG_DFL); });
  ChildGuard guard(pid);

  const bool stopped = manager.ProcessShutdown(pid, Interfaces::DeadlineAfter(10s));
  EXPECT_TRUE(stopped);
  // The guard is released only on success; after a failed shutdown it still has to kill and reap
  // the child.
  if (stopped) guard.Reaped();
  // For a running child waitpid would give 0 and for a leftover zombie its pid. The -1 with ECHILD
  // means that shutdown has already reaped it.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "the child was reaped";
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessControlTest, ProcessShutdownGivesUpOnAChildThatIgnoresSigterm) {
  const pid_t pid = ReadyChild([] { ::signal(SIGTERM, SIG_IGN); });
  ChildGuard guard(pid);

  const auto deadline = steady_clock::now() + 300ms;
  // The child never reacts, so the call has to use up its 300 ms and then report false. The upper
  // bound below again ends about 1 s after the start, which rules out a wait that wakes once a
  // second.
  EXPECT_FALSE(manager.ProcessShutdown(pid, deadline));
  EXPECT_GE(steady_clock::now(), deadline);
  EXPECT_LT(steady_clock::now() - deadline, 700ms);
  EXPECT_TRUE(identity.IsProcessAlive(pid));
}

TEST_F(ProcessControlTest, ProcessShutdownOfAGoneProcessSucceeds) {
  // A process that no longer exists counts as shut down, so a caller need not treat an end that
  // came before its request as a failure.
  EXPECT_TRUE(manager.ProcessShutdown(ReapedChild(), Interfaces::DeadlineAfter(5s)));
}

TEST_F(ProcessControlTest, ProcessKillReportsDelivery) {
  const pid_t pid = ReadyChild([] {});
  ChildGuard guard(pid);
  EXPECT_TRUE(manager.ProcessKill(pid));
  EXPECT_EQ(guard.WaitWith(manager, Interfaces::DeadlineAfter(10s)), WaitResult(true, 137));

  // The wait above has reaped the child, so there is nothing left to signal. That is reported as
  // false and not as an exception.
  EXPECT_FALSE(manager.ProcessKill(pid)) << "the pid is gone";
}

TEST_F(ProcessControlTest, ForkReturnsTheChildPidThatTheChildSeesAsItsOwn) {
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const int child = manager.Fork();
  if (child == 0) {
    ::close(channel[0]);
    // The child asks the manager for its pid after the fork, so a value remembered from the parent
    // would show up as a mismatch. The parent pid comes straight from the kernel.
    ProcessTesting::WriteAll(
        channel[1], std::to_string(manager.GetCurrentPid()) + " " + std::to_string(::getppid()));
    ::_exit(0);
  }
  ChildGuard guard(child);
  ::close(channel[1]);
  // Reading to the end of the file works because the parent has closed its own write end; the
  // child's exit closes the last one.
  const std::string seen = ReadAll(channel[0]);
  ::close(channel[0]);
  EXPECT_EQ(seen, std::to_string(child) + " " + std::to_string(::getpid()));
  EXPECT_EQ(manager.GetCurrentPid(), ::getpid());
}

// A manager call made while some system calls are refused, with the errno they fail with and the
// message expected from the exception.
struct RefusedCallCase {
  const char* name;
  // Has to list each system call the C library may use for the operation: a fork can go through
  // clone or clone3, and one left out would let it succeed.
  std::vector<long> systemCalls;
  int refusal;
  std::function<void(const Process::ProcessControl&)> call;
  std::string expectedText;
};

TEST_F(ProcessControlTest, RefusedSystemCallsBecomeSystemErrors) {
  const std::vector<RefusedCallCase> cases = {
      {"fork",
       {SYS_clone, SYS_clone3},
       EAGAIN,
       [](const Process::ProcessControl& processManager) {
         // Should the fork succeed after all, the new process leaves at once instead of running on
         // as a second copy of the test, and the parent reports "threw nothing".
         if (processManager.Fork() == 0) ::_exit(0);
       },
       "fork failed: Resource temporarily unavailable"},
      {"prctl",
       {SYS_prctl},
       EINVAL,
       [](const Process::ProcessControl& processManager) { processManager.PreventOrphanProcess(); },
       "prctl failed: Invalid argument"},
  };
  for (const auto& refused : cases) {
    const std::string report = RunInChild([&] {
      // RunInChild has forked before the filter is installed, so the refusal of fork hits the
      // manager's call and not the test's own.
      if (!ProcessTesting::DenySystemCalls(refused.systemCalls, refused.refusal)) {
        return std::string("skip");
      }
      try {
        refused.call(manager);
        return std::string("threw nothing");
      } catch (const XSystemError& error) {
        // Joins number, category and text into one line, such as "11 system fork failed: Resource
        // temporarily unavailable" for EAGAIN, so that one comparison in the parent covers all
        // three.
        return std::to_string(error.code().value()) + " " +
               (error.code().category() == std::system_category() ? "system" : "other") + " " +
               error.what();
      }
    });
    if (report == "skip") GTEST_SKIP() << "seccomp filters are not available here";
    EXPECT_EQ(report, std::to_string(refused.refusal) + " system " + refused.expectedText)
        << refused.name;
  }
}

TEST_F(ProcessControlTest, ExecuteOfAMissingProgramThrowsEnoent) {
  // A name with a slash is used as a path, while a bare word is searched for along PATH. Both ways
  // have to end in ENOENT.
  for (const std::string command : {"/nonexistent/vantrel-probe", "vantrel-no-such-program"}) {
    const std::string report = RunInChild([&] {
      try {
        // A successful exec does not come back, so the line after it is reached only if a failure
        // was swallowed.
        manager.Execute(command, {"an argument"});
        return std::string("returned");
      } catch (const XSystemError& error) {
        return std::to_string(error.code().value()) + " " +
               (error.code().category() == std::system_category() ? "system" : "other") + " " +
               error.what();
      }
    });
    EXPECT_EQ(report, std::to_string(ENOENT) + " system execvp failed: No such file or directory")
        << command;
  }
}

TEST_F(ProcessControlTest, ExecutePassesTheCommandWordAndArgumentsUnchanged) {
  int output[2];
  int input[2];
  ASSERT_EQ(::pipe(output), 0);
  ASSERT_EQ(::pipe(input), 0);
  // Prints $0 and each argument followed by a bar, then closes its output so that the test's
  // ReadAll ends while the shell is still alive. The read keeps the shell waiting so that its
  // /proc entry can be inspected, and the final colon turns the failed read into exit status 0.
  const std::string script = "printf '%s|' \"$0\" \"$@\"; exec 1>&-; read line; :";
  // After -c and the script, sh takes the next word as $0 and the rest as "$@". The empty word,
  // the star and $HOME would be dropped or expanded if another shell came in between.
  const std::vector<std::string> arguments = {"-c", script, "zero", "a b", "", "*", "$HOME"};
  const pid_t pid = StartChild([&] {
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(input[0], STDIN_FILENO);
    // Copies left open here would pass to the new program: output[1] would keep ReadAll from
    // seeing the end, and input[1] would keep the shell's read from ending.
    for (const int fd : {output[0], output[1], input[0], input[1]}) ::close(fd);
    manager.Execute("sh", arguments);  // found along PATH
  });
  ChildGuard guard(pid);
  ::close(output[1]);
  ::close(input[0]);

  EXPECT_EQ(ReadAll(output[0]), "zero|a b||*|$HOME|");
  // Has to be read while the shell still waits for input, because the command line of an ended
  // process can no longer be read.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string argumentVector{std::istreambuf_iterator<char>(cmdline), {}};
  // The kernel lists the arguments with a null byte after each one. Adding '\0' as a char keeps
  // it, where a string literal would stop at it.
  std::string expected = std::string("sh") + '\0';
  for (const auto& argument : arguments) expected += argument + '\0';
  EXPECT_EQ(argumentVector, expected) << "the program's argument 0 is the command word as given";

  ::close(output[0]);
  ::close(input[1]);
  // Closing the last write end of the input has ended the shell's read, so the shell now leaves by
  // itself.
  EXPECT_EQ(guard.WaitWith(manager, Interfaces::DeadlineAfter(10s)), WaitResult(true, 0));
}

// Orphans of the test's own descendants are handed to the test process, so it can observe how
// they end.
class OrphanTest : public ProcessControlTest {
 protected:
  // Without a subreaper, orphans would go to another ancestor or to the init process, and the test
  // could not wait for them. A skip in SetUp also keeps the test body from running.
  void SetUp() override {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) GTEST_SKIP() << "no child subreaper";
  }
  // The setting belongs to the whole process, so left on it would hand the orphans of later tests
  // to the test process as well.
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // An intermediate process forks a grandchild through the manager, which runs grandchildBody;
  // the intermediate leaves once the grandchild has written to `ready` (at once when
  // waitForGrandchild is false). Returns the grandchild's pid, which then is the test's child.
  pid_t GrandchildOfAnEndedParent(const std::function<void(int ready)>& grandchildBody,
                                  bool waitForGrandchild) {
    // Two pipes keep the directions apart: ready carries the grandchild's byte to the
    // intermediate, and report carries the grandchild's pid to the test.
    int ready[2];
    int report[2];
    if (::pipe(ready) != 0 || ::pipe(report) != 0) return -1;
    const pid_t intermediate = StartChild([&] {
      const int grandchild = manager.Fork();
      if (grandchild == 0) {
        ::close(ready[0]);
        ::close(report[1]);
        // A body that returns leads to exit code 42, which tells a grandchild that ran on from one
        // stopped by SIGTERM, reported as 143.
        grandchildBody(ready[1]);
        ::_exit(42);
      }
      ::close(ready[1]);
      // Also returns when the grandchild dies without writing, since the intermediate has closed
      // its own write end.
      if (waitForGrandchild) ProcessTesting::ReadByte(ready[0]);
      ProcessTesting::WriteAll(report[1], std::to_string(grandchild));
    });
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(report[1]);
    const std::string grandchild = ReadAll(report[0]);
    ::close(report[0]);
    // Once the intermediate is seen ended, the kernel has already given the grandchild its new
    // parent, so the caller can wait for the returned pid.
    EXPECT_EQ(manager.ProcessWait(intermediate, Interfaces::DeadlineAfter(10s)),
              WaitResult(true, 0));
    // An empty report means that no pid arrived. The callers refuse -1 before they wait for it or
    // signal it.
    return grandchild.empty() ? -1 : std::stoi(grandchild);
  }
};

TEST_F(OrphanTest, PreventOrphanProcessDeliversSigtermWhenTheParentDies) {
  const pid_t grandchild = GrandchildOfAnEndedParent(
      [&](int ready) {
        ::signal(SIGTERM, SIG_DFL);
        manager.PreventOrphanProcess();
        // The intermediate leaves only after this byte, so its death is certain to come after the
        // request for a signal has been made.
        ProcessTesting::WriteAll(ready, "r");
        // The grandchild never ends by itself, so the 143 expected below can come only from the
        // signal.
        for (;;) ::pause();
      },
      true);
  ASSERT_GT(grandchild, 0);
  ChildGuard guard(grandchild);
  EXPECT_EQ(guard.WaitWith(manager, Interfaces::DeadlineAfter(10s)), WaitResult(true, 143));
}

TEST_F(OrphanTest, PreventOrphanProcessAfterTheParentDiedStopsAtOnce) {
  const pid_t testPid = ::getpid();
  const pid_t grandchild = GrandchildOfAnEndedParent(
      [&](int) {
        ::signal(SIGTERM, SIG_DFL);
        const auto giveUp = steady_clock::now() + 10s;
        // Waits until the orphan has been handed to the test process, which shows that its old
        // parent is gone. The time limit keeps a failed handover from blocking the test for good.
        while (::getppid() != testPid && steady_clock::now() < giveUp) {
          std::this_thread::sleep_for(1ms);
        }
        // The kernel sends the parent-death signal for a death that is still to come. Here it has
        // already happened, so the call has to notice that itself; otherwise the body returns and
        // the grandchild exits with 42.
        manager.PreventOrphanProcess();
      },
      false);
  ASSERT_GT(grandchild, 0);
  ChildGuard guard(grandchild);
  EXPECT_EQ(guard.WaitWith(manager, Interfaces::DeadlineAfter(10s)), WaitResult(true, 143))
      << "42 means the orphan went on running";
}

TEST_F(OrphanTest, PreventOrphanProcessLeavesAChildWithALiveParentRunning) {
  const pid_t pid = manager.Fork();
  if (pid == 0) {
    // The parent of this child is the waiting test process, so the call has to return and let the
    // child go on to its own fork.
    manager.PreventOrphanProcess();
    // A process forked from it by other means has a live parent as well.
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      // A parent pid remembered from the manager's Fork would name the test process here, while
      // the real parent is the child just forked. That difference must not be taken for a dead
      // parent. The code 42 is passed up unchanged, whereas a SIGTERM would arrive as 143.
      manager.PreventOrphanProcess();
      ::_exit(42);
    }
    int status = 0;
    ::waitpid(grandchild, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  ChildGuard guard(pid);
  EXPECT_EQ(guard.WaitWith(manager, Interfaces::DeadlineAfter(10s)), WaitResult(true, 42));
}

// The job's members: a child that heads its group, and a member of that group that is not the
// test's child, as a command's own children are not the launcher's.
struct TestJob {
  // The value -1 stands for a job that did not start: ChildGuard ignores such a leader, and the
  // tests refuse such a member.
  pid_t leader = -1;
  pid_t member = -1;
};

// Starts a group leader running leaderBody and, in its group, a grandchild running memberBody;
// returns once both have set themselves up.
TestJob StartJob(const std::function<void()>& leaderBody, const std::function<void()>& memberBody) {
  int ready[2];
  if (::pipe(ready) != 0) return {};
  // Both sides call setpgid, so the group exists whichever of them runs first. The member is
  // forked after the child's own call and therefore inherits the group.
  const pid_t leader = StartChild([&] {
    ::setpgid(0, 0);
    ::close(ready[0]);
    const pid_t member = ::fork();
    if (member == 0) {
      memberBody();
      ProcessTesting::WriteAll(ready[1], "m");
      for (;;) ::pause();
    }
    // The pid ends with a space and is followed by the letter for the leader, so the reader may
    // see "1234 lm", "1234 ml" or "m1234 l".
    ProcessTesting::WriteAll(ready[1], std::to_string(member) + " ");
    leaderBody();
    ProcessTesting::WriteAll(ready[1], "l");
    for (;;) ::pause();
  });
  ::setpgid(leader, leader);
  ::close(ready[1]);
  std::string seen;
  for (char byte = 0;
       std::count(seen.begin(), seen.end(), 'm') + std::count(seen.begin(), seen.end(), 'l') < 2;) {
    // Stops at the end of the file, which comes when no process holds the write end any more, so a
    // job that died during setup does not block the test.
    if (::read(ready[0], &byte, 1) != 1) break;
    seen += byte;
  }
  ::close(ready[0]);
  // The member may be ready before the leader has written its pid: a loaded machine may run the
  // forked member first. The pid comes in one write, so the letters stand before or after it.
  seen.erase(std::remove_if(seen.begin(), seen.end(),
                            [](char byte) { return byte == 'm' || byte == 'l'; }),
             seen.end());
  // With both letters removed, "m1234 l" becomes "1234 " and atoi reads 1234. An empty text gives
  // 0, which the tests refuse as a member.
  return {leader, static_cast<pid_t>(std::atoi(seen.c_str()))};
}

// Whether the process has ended: gone, or a zombie waiting for its reaper.
bool HasEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The command name stands in parentheses and may contain spaces or parentheses itself, so the
  // last one is searched for. The state letter follows it: "1234 (sh) Z 1" yields ") Z" for a
  // zombie.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.compare(close, 3, ") Z") == 0;
}

// Stands for a cleanup of 200 ms, longer than the 150 ms that the test below demands as a minimum.
// Both calls are allowed inside a signal handler.
void SleepOnTerm(int) {
  ::usleep(200000);
  ::_exit(0);
}

// After the stop signal every member has the whole time to finish: the command's end alone
// does not end the wait, and the command is left unreaped meanwhile.
TEST_F(ProcessControlTest, StopJobWaitsForEveryMemberOfTheJob) {
  // The leader dies from SIGTERM at once and the member about 200 ms later, so the two ends can be
  // told apart by time.
  const TestJob job =
      StartJob([] { ::signal(SIGTERM, SIG_DFL); }, [] { ::signal(SIGTERM, SleepOnTerm); });
  ChildGuard guard(job.leader);
  ASSERT_GT(job.member, 0);
  const auto start = steady_clock::now();
  const auto end = manager.StopJob(job.leader, SIGTERM, Interfaces::DeadlineAfter(10s));
  EXPECT_EQ(end.kind, Interfaces::JobEventKind::Ended);
  // This is the leader's death by SIGTERM, 128 + 15. The member exits with 0, and its status must
  // not replace the command's.
  EXPECT_EQ(end.exitCode, 143);
  EXPECT_EQ(end.signal, SIGTERM);
  if (end.kind == Interfaces::JobEventKind::Ended) guard.Reaped();
  EXPECT_GE(steady_clock::now() - start, 150ms) << "the member's cleanup was not waited for";
  EXPECT_TRUE(HasEnded(job.member)) << "the member outlived the job";
}

TEST_F(ProcessControlTest, StopJobGivesUpAtTheDeadlineWithTheCommandUnreaped) {
  // The leader dies at once, but the member ignores the signal, so the job as a whole cannot end
  // before the deadline.
  const TestJob job =
      StartJob([] { ::signal(SIGTERM, SIG_DFL); }, [] { ::signal(SIGTERM, SIG_IGN); });
  ChildGuard guard(job.leader);
  ASSERT_GT(job.member, 0);
  const auto deadline = steady_clock::now() + 300ms;
  EXPECT_EQ(manager.StopJob(job.leader, SIGTERM, deadline).kind,
            Interfaces::JobEventKind::DeadlinePassed);
  EXPECT_GE(steady_clock::now(), deadline);
  EXPECT_LT(steady_clock::now() - deadline, 700ms);
  siginfo_t info{};
  // An unreaped leader keeps its pid, and with it the number of the group, from being given to
  // others. The kill below relies on that number still meaning this job.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(job.leader), &info, WEXITED | WNOWAIT | WNOHANG), 0);
  EXPECT_EQ(info.si_pid, job.leader) << "the ended command must stay unreaped";
  EXPECT_FALSE(HasEnded(job.member));

  // The leader is a zombie already, so the member is the one left to kill. It ends only if the
  // signal goes to the group and not just to the given pid.
  EXPECT_TRUE(manager.ProcessKill(job.leader));
  const auto killed = manager.AwaitJobEnd(job.leader, Interfaces::DeadlineAfter(10s));
  EXPECT_EQ(killed.kind, Interfaces::JobEventKind::Ended);
  // The leader had died from SIGTERM before SIGKILL was sent, so the code is 143 and not 137.
  EXPECT_EQ(killed.exitCode, 143) << "the command's own end stands";
  if (killed.kind == Interfaces::JobEventKind::Ended) guard.Reaped();
  EXPECT_TRUE(HasEnded(job.member));
}

// A death by the default action would be reported as 143, so a 7 proves that the handler ran.
void ExitSevenOnTerm(int) { ::_exit(7); }

// A stopped job gets SIGCONT after the stop signal, so it can act on it: a handler runs only in
// a process that runs.
TEST_F(ProcessControlTest, StopJobContinuesAStoppedJob) {
  const TestJob job = StartJob([] { ::signal(SIGTERM, ExitSevenOnTerm); },
                               [] { ::signal(SIGTERM, ExitSevenOnTerm); });
  ChildGuard guard(job.leader);
  ASSERT_GT(job.member, 0);
  // The negative pid stops both members of the group. SIGTERM then stays pending in them until
  // SIGCONT arrives; without that the wait would last its full ten seconds.
  ASSERT_EQ(::kill(-job.leader, SIGSTOP), 0);
  const auto end = manager.StopJob(job.leader, SIGTERM, Interfaces::DeadlineAfter(10s));
  EXPECT_EQ(end.kind, Interfaces::JobEventKind::Ended);
  EXPECT_EQ(end.exitCode, 7);
  if (end.kind == Interfaces::JobEventKind::Ended) guard.Reaped();
}

// A child in the caller's own group is a job of one: its end ends the wait, and its signals
// reach it alone.
TEST_F(ProcessControlTest, AJobWithoutAGroupOfItsOwnIsItsCommand) {
  // ReadyChild makes no group, so the child shares the group of the test process. A signal to the
  // caller's group would hit the test runner, and no group carries the child's pid as its number.
  const pid_t pid = ReadyChild([] { ::signal(SIGTERM, SIG_DFL); });
  ChildGuard guard(pid);
  const auto end = manager.StopJob(pid, SIGTERM, Interfaces::DeadlineAfter(10s));
  EXPECT_EQ(end.kind, Interfaces::JobEventKind::Ended);
  EXPECT_EQ(end.exitCode, 143);
  if (end.kind == Interfaces::JobEventKind::Ended) guard.Reaped();
}

// A handler may write this type while the main flow reads it. The forked child counts in its own
// copy, which starts at 0.
volatile sig_atomic_t alarms = 0;

// A waiting launcher wakes when a process it waits for ends, even one that is not its child,
// and never later than asked; signals do not cut the wait short.
TEST_F(ProcessControlTest, WaitForAnyEndWakesAtAnEndOrAtTheBound) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  const pid_t ending = StartChild([] { ::usleep(30000); });
  ChildGuard guard(ending);
  auto start = steady_clock::now();
  // The test's own pid never ends during the wait and is no child of the caller; listing it must
  // neither fail nor hide the end of the other process, about 30 ms later.
  manager.WaitForAnyEnd({::getpid(), ending}, start + std::chrono::seconds(10));
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5)) << "the end did not wake it";

  // A process that has ended already (gone, or a zombie whose descriptor is readable from the
  // start) is not watched: a waiting launcher that counts it by what it left would otherwise
  // spin. The wait then lasts until its bound, and no longer.
  const pid_t zombie = StartChild([] { ::_exit(0); });
  ChildGuard zombieGuard(zombie);
  siginfo_t ended{};
  ::waitid(P_PID, static_cast<id_t>(zombie), &ended, WEXITED | WNOWAIT);
  // The first pid names no process any more, the second still exists as a zombie, and both have to
  // be left out of the watch.
  for (const pid_t done : {ReapedChild(), zombie}) {
    start = steady_clock::now();
    manager.WaitForAnyEnd({done}, start + milliseconds(200));
    EXPECT_GE(steady_clock::now() - start, milliseconds(200)) << "an ended pid woke the wait";
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5)) << "waited past the bound";
  }

  const pid_t child = StartChild([&] {
    struct sigaction action = {};
    action.sa_handler = [](int) { alarms = alarms + 1; };
    // No SA_RESTART is set in the flags, so each alarm can break off a blocking system call with
    // EINTR, and the wait has to resume by itself.
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    // 10000 microseconds for both the first alarm and the repeats, which puts about eight alarms
    // into the first wait of 80 ms.
    const itimerval every10ms{{0, 10000}, {0, 10000}};
    setitimer(ITIMER_REAL, &every10ms, nullptr);
    const auto began = steady_clock::now();
    manager.WaitForAnyEnd({::getppid()}, began + milliseconds(80));
    // With nothing to watch, the call still has to last until its bound. The two waits add up to
    // the 120 ms that the exit status checks.
    manager.WaitForAnyEnd({}, steady_clock::now() + milliseconds(40));
    const auto elapsed = steady_clock::now() - began;
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    // Without a single alarm the waits were never interrupted and their length would prove
    // nothing, so this gets a code of its own.
    if (alarms == 0) ::_exit(2);
    ::_exit(elapsed >= milliseconds(120) ? 0 : 1);
  });
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the wait was cut short; 2: no signal arrived";
}

}  // namespace
