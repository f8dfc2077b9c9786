/*
 * Checks what a user is told when a launch fails: the hints chosen for a failure, the text built
 * from record and hints, its way to standard error, and the help text. Alone and Wrapping build
 * exceptions as pointers, and HintsOf rethrows one to hand it to App::HintsFor as a caught error.
 * The writing test swaps descriptor 2 of the whole test process, so it has to put the original
 * back before it ends.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include "app/FailureReport.h"
#include "app/Help.h"
#include "exceptions/FailureKinds.h"
#include "exceptions/XInvalidArgument.h"
#include "exceptions/XSystemError.h"
#include "exceptions/XTimeoutError.h"
#include "tests/support/CapturedDescriptor.h"

namespace {

// The exception is stored under its static type, so pass the concrete class; a value already
// converted to a base class would lose the kind that the hints depend on.
template <typename Error>
std::exception_ptr Alone(Error error) {
  return std::make_exception_ptr(std::move(error));
}

// outer as a wrapper throws it: with std::throw_with_nested, from the handler of inner.
template <typename Outer, typename Inner>
std::exception_ptr Wrapping(Outer outer, Inner inner) {
  // Two levels are needed: the inner handler makes the inner error the current exception, which
  // std::throw_with_nested captures, and the outer one catches the finished wrapper.
  try {
    try {
      // A pointer is rethrown, not thrown, so that the exception it holds gets nested and not the
      // pointer itself. This lets calls be stacked: Wrapping(outer, Wrapping(moving, EPERM error))
      // gives the chain outer, moving, EPERM.
      if constexpr (std::is_same_v<Inner, std::exception_ptr>) {
        std::rethrow_exception(inner);
      } else {
        throw inner;
      }
    } catch (...) {
      std::throw_with_nested(std::move(outer));
    }
  } catch (...) {
    return std::current_exception();
  }
  // Not reached, since the inner block throws on both branches; it only gives the function a
  // return on this path.
  return nullptr;
}

std::vector<std::string> HintsOf(const std::exception_ptr& failure,
                                 const App::HintSettings& settings = {}) {
  // The failure must not be null, as std::rethrow_exception requires. An exception that does not
  // derive from std::exception leaves this function and fails the test.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    // Called inside the handler, where the caught error and the errors nested in it are still
    // alive.
    return App::HintsFor(error, settings);
  }
  return {};
}

// The failures are built as the launcher's services throw them; the hint follows from their
// kind and errno alone, so a text that merely reads like one gets none.
TEST(FailureReport, HintsFollowTheKindOfFailure) {
  // The hints are compared word for word, so a change of wording in the launcher has to be made
  // here too.
  const std::string noVantrelset =
      "the cgroup vantrelset is missing: run vantrel-setup as root to prepare it";
  const std::string noPermission =
      "placing a command needs write access to the cgroup files: run vantrel as root, or in a "
      "cgroup delegated to this user";
  const std::string procs = "/sys/fs/cgroup/cpuset/vantrelset/cgroup.procs";
  // Shared by several rows; Wrapping takes it by value, so each row wraps its own copy. Its reason
  // is left as dots because the cause comes from the nested error.
  const Exceptions::XCgroupUnusable moving(
      "Unable to move process with PID: 12 to cgroup 'vantrelset'. Reason: ...");
  struct Case {
    // Printed when the row fails, to tell which one it was.
    std::string what;
    std::exception_ptr failure;
    std::vector<std::string> hints;
  };
  // Rows come in contrasting groups. ENOENT alone gets no hint, but below XCgroupUnusable it means
  // a missing vantrelset; EACCES, EPERM and EROFS there mean missing permission, while ENOSPC gets
  // nothing. XCgroupUnusable with no cause below it counts as missing. Rows that put the same
  // words into an XRuntimeError expect no hint, which shows that the text is not searched.
  const std::vector<Case> cases = {
      {"an executable that is missing",
       Alone(Exceptions::SystemErrorFromErrno(ENOENT, "execvp")),
       {}},
      {"a control file that is not there",
       Alone(Exceptions::XCgroupUnusable("cgroup '" + procs + "' does not exist")),
       {noVantrelset}},
      {"a missing file below a cgroup failure",
       Wrapping(moving, Exceptions::XInvalidArgument(procs, "The file specified doesn't exist")),
       {noVantrelset}},
      {"ENOENT below a cgroup failure",
       Wrapping(moving, Exceptions::SystemErrorFromErrno(ENOENT, "Failed to open file: " + procs)),
       {noVantrelset}},
      {"EACCES below a cgroup failure",
       Wrapping(moving,
                Exceptions::SystemErrorFromErrno(EACCES, "Failed to append to file: " + procs)),
       {noPermission}},
      {"EPERM two levels below a cgroup failure",
       Wrapping(Exceptions::XRuntimeError("outer"),
                Wrapping(moving,
                         Exceptions::SystemErrorFromErrno(EPERM, "Failed to create directory: x"))),
       {noPermission}},
      {"EROFS below a cgroup failure",
       Wrapping(moving, Exceptions::SystemErrorFromErrno(EROFS, "Failed to write file: x")),
       {noPermission}},
      {"a full disk below a cgroup failure",
       Wrapping(moving, Exceptions::SystemErrorFromErrno(ENOSPC, "Failed to write file: x")),
       {}},
      {"a bad CPU list below a cgroup failure",
       Wrapping(moving, Exceptions::XRuntimeError("Invalid CPU list entry: x")),
       {}},
      {"a text that reads like a refused cgroup write",
       Alone(
           Exceptions::XRuntimeError("Failed to append to file: " + procs + ": Permission denied")),
       {}},
      {"a text that reads like a missing vantrelset",
       Alone(Exceptions::XRuntimeError("cgroup '" + procs + "' does not exist")),
       {}},
      {"a lock wait past the deadline",
       Alone(Exceptions::XTimeoutError(
           "Timeout reached while trying to acquire lock on file descriptor: 3, errno: 11 "
           "(Resource temporarily unavailable)")),
       {"other launchers held the registry lock until the execution time-out "
        "(Vantrel_ProcessExecutionTimeoutInSeconds); vantrel-status shows what they run"}},
      {"no free core",
       Alone(Exceptions::XNoCoreFree("Unable to select a core for the child process with PID: 12")),
       {"no allowed core became free before the execution time-out "
        "(Vantrel_ProcessExecutionTimeoutInSeconds); vantrel-status shows what runs where, and "
        "Vantrel_ShareCore=true lets related commands share a core"}},
      {"no free quota",
       Alone(Exceptions::XNoQuotaFree("Unable to allocate CPU quota for: sleep")),
       {"the CPUs of vantrelset carried no further quota before the execution time-out; "
        "vantrel-status shows the quota holders"}},
      {"a quota beyond the capacity",
       Alone(Exceptions::XQuotaBeyondCapacity(
           "Vantrel_ManagedProcessCpuQuotaPercentage (500) exceeds available capacity for cgroup "
           "'vantrelset' (400).")),
       {"lower Vantrel_ManagedProcessCpuQuotaPercentage, or give vantrelset more CPUs "
        "(vantrel-setup --cpus)"}},
      {"a quota setting that stops the program",
       Alone(Exceptions::XInvalidSetting(
           "Vantrel_ManagedProcessCpuQuotaPercentage must be greater than 0. Got: 0.")),
       {"vantrel-status --check shows what the launcher reads in its configuration file"}},
      {"a runtime error naming the quota setting",
       Alone(Exceptions::XRuntimeError("Vantrel_ManagedProcessCpuQuotaPercentage")),
       {}},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch.
  for (const auto& testCase : cases) {
    EXPECT_EQ(HintsOf(testCase.failure), testCase.hints) << testCase.what;
  }
  // With whole physical cores reserved, a wait for a core may have been a wait for a sibling.
  const auto hints = HintsOf(Alone(Exceptions::XNoCoreFree("Unable to select a core for: sleep")),
                             App::HintSettings{true});
  // Stops the test here if the second hint is absent, since reading hints[1] would then be out of
  // range.
  ASSERT_EQ(hints.size(), 2u);
  // The sibling hint is added after the general one for no free core; with default settings the
  // same kind of failure got only the general one in the table.
  EXPECT_EQ(hints[1],
            "Vantrel_ReserveSmtSiblings=true has a launch wait for a whole physical core: a core "
            "whose SMT sibling runs a related command was not free; false lets it take the "
            "sibling");
  // Each line carries the program's prefix, and hints are marked and kept in the order given.
  EXPECT_EQ(App::FailureReportText("record", {"one", "two"}),
            "vantrel: record\nvantrel: hint: one\nvantrel: hint: two\n");
  EXPECT_EQ(App::FailureReportText("record", {}), "vantrel: record\n");
}

// The text goes to standard error whole; a standard error that refuses it (a full device, a
// closed descriptor) is no further failure.
TEST(FailureReport, WritesToStandardErrorAndSurvivesOneThatIsGone) {
  // Over 10,000 characters, so that a text cut to a small fixed buffer or written only in part
  // would show in the comparison.
  const std::string record = "Executable is not a valid file: " + std::string(10000, 'x');
  {
    // The block ends the capture before descriptor 2 is copied and replaced below.
    Testing::CapturedDescriptor standardError(STDERR_FILENO);
    App::ReportFailure(record, {"a hint"});
    EXPECT_EQ(standardError.str(), App::FailureReportText(record, {"a hint"}));
  }
  // Keeps the real standard error open under another number while descriptor 2 is replaced.
  const int saved = dup(STDERR_FILENO);
  const int full = open("/dev/full", O_WRONLY);
  // Checked before descriptor 2 is touched, because a failed ASSERT returns at once and would skip
  // the restore at the end.
  ASSERT_GE(full, 0);
  // A write to /dev/full fails with ENOSPC, which plays the full device.
  dup2(full, STDERR_FILENO);
  App::ReportFailure(record, {});
  // From here descriptor 2 is not open at all, so the second report meets EBADF instead of ENOSPC.
  close(STDERR_FILENO);
  App::ReportFailure(record, {});
  // Has to come before saved is closed, as that is the last copy of the original standard error.
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(full);
  // Checks nothing by itself: the proof is that both reports returned, since a throw would have
  // failed the test earlier.
  SUCCEED() << "no crash and no exception";
}

TEST(HelpText, NamesTheUsageTheSettingsFileAndWhereRecordsGo) {
  const auto help = App::HelpText("/usr/bin/vantrel");
  // The given program path has to appear in both usage lines. Only the beginning is fixed to the
  // character; the checks below look for their text anywhere, so the layout between may change.
  EXPECT_THAT(help, ::testing::StartsWith("Usage: /usr/bin/vantrel [--] <command> [args...]\n"
                                          "       /usr/bin/vantrel --help | --version\n"));
  EXPECT_THAT(help, ::testing::HasSubstr("Settings: /etc/quorvane.d/agent.conf"));
  EXPECT_THAT(help, ::testing::HasSubstr("Records:  the system log, identity Vantrel"));
}

}  // namespace
