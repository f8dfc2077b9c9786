#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "app/FailureReport.h"
#include "app/Help.h"
#include "tests/support/CapturedDescriptor.h"

namespace {

// The records are the ones the launcher writes for each failure a user meets.
TEST(FailureReport, OneLineForTheRecordAndOneForAnObviousFix) {
  const std::string noVantrelset =
      "vantrel: hint: the cgroup vantrelset is missing: run vantrel-setup as root to prepare it\n";
  const std::string noPermission =
      "vantrel: hint: placing a command needs write access to the cgroup files: run vantrel as "
      "root, or in a cgroup delegated to this user\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Executable is not a valid file: ./build.sh", ""},
      {"execvp failed: No such file or directory", ""},
      {"cgroup '/sys/fs/cgroup/cpuset/vantrelset/cgroup.procs' does not exist", noVantrelset},
      {"Unable to read CPU list for cgroup 'vantrelset'. Reason: Invalid argument: "
       "/sys/fs/cgroup/cpuset/vantrelset/cpuset.cpus. Reason: The file specified doesn't exist",
       noVantrelset},
      {"Unable to move process with PID: 12 to cgroup 'vantrelset'. Reason: Failed to append to "
       "file: /sys/fs/cgroup/cpuset/vantrelset/cgroup.procs",
       noPermission},
      {"Unable to configure subcgroup '12-34' for process with PID: 12. Reason: Failed to create "
       "directory: /sys/fs/cgroup/cpuset/vantrelset/12-34. Error: filesystem error: cannot create "
       "directories: Permission denied [/sys/fs/cgroup/cpuset/vantrelset/12-34]",
       noPermission},
      {"Unexpected error: Timeout reached while trying to acquire lock on file descriptor: 3, "
       "errno: 11 (Resource temporarily unavailable)",
       "vantrel: hint: other launchers held the registry lock until the execution time-out "
       "(Vantrel_ProcessExecutionTimeoutInSeconds); vantrel-status shows what they run\n"},
      {"Unable to select a core for the child process with PID: 12",
       "vantrel: hint: no allowed core became free before the execution time-out "
       "(Vantrel_ProcessExecutionTimeoutInSeconds); vantrel-status shows what runs where, and "
       "Vantrel_ShareCore=true lets related commands share a core\n"},
      {"Unable to allocate CPU quota for: sleep",
       "vantrel: hint: the CPUs of vantrelset carried no further quota before the execution "
       "time-out; vantrel-status shows the quota holders\n"},
      {"Vantrel_ManagedProcessCpuQuotaPercentage (500) exceeds available capacity for cgroup "
       "'vantrelset' (400).",
       "vantrel: hint: lower Vantrel_ManagedProcessCpuQuotaPercentage, or give vantrelset more "
       "CPUs (vantrel-setup --cpus)\n"},
      {"Vantrel_ManagedProcessCpuQuotaPercentage must be greater than 0. Got: 0.",
       "vantrel: hint: vantrel-status --check shows what the launcher reads in its "
       "configuration file\n"},
  };
  for (const auto& [record, hint] : cases) {
    EXPECT_EQ(App::FailureReportText(record), "vantrel: " + record + "\n" + hint);
  }
}

// The text goes to standard error whole; a standard error that refuses it (a full device, a
// closed descriptor) is no further failure.
TEST(FailureReport, WritesToStandardErrorAndSurvivesOneThatIsGone) {
  const std::string record = "Executable is not a valid file: " + std::string(10000, 'x');
  {
    Testing::CapturedDescriptor standardError(STDERR_FILENO);
    App::ReportFailure(record);
    EXPECT_EQ(standardError.str(), App::FailureReportText(record));
  }
  const int saved = dup(STDERR_FILENO);
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  dup2(full, STDERR_FILENO);
  App::ReportFailure(record);
  close(STDERR_FILENO);
  App::ReportFailure(record);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(full);
  SUCCEED() << "no crash and no exception";
}

TEST(HelpText, NamesTheUsageTheSettingsFileAndWhereRecordsGo) {
  const auto help = App::HelpText("/usr/bin/vantrel");
  EXPECT_THAT(help, ::testing::StartsWith("Usage: /usr/bin/vantrel [--] <command> [args...]\n"
                                          "       /usr/bin/vantrel --help | --version\n"));
  EXPECT_THAT(help, ::testing::HasSubstr("Settings: /etc/quorvane.d/agent.conf"));
  EXPECT_THAT(help, ::testing::HasSubstr("Records:  the system log, identity Vantrel"));
}

}  // namespace
