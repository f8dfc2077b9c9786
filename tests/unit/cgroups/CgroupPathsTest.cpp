/*
 * Checks which control file paths are built for a cgroup name on a version 1 or version 2 host,
 * and how many CPUs a cgroup is found to have. No real cgroup is touched: Host lays out one of the
 * Layout values in a fake file system, a CgroupPaths is built on it, and its answers are compared
 * with literal paths, counts or error texts. Some tests change the fake file system afterwards, or
 * make one of its operations fail, through the pointer they share with the service. Most error
 * texts are compared whole, so rewording a message in the service breaks tests here.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cgroups/CgroupPaths.h"
#include "exceptions/FailureKinds.h"
#include "exceptions/XInvalidArgument.h"
#include "exceptions/XNullArgument.h"
#include "exceptions/XSystemError.h"
#include "tests/support/FakeFileSystem.h"
#include "tests/unit/cgroups/CgroupTestSupport.h"

namespace {

using CgroupTests::ExpectCause;
using CgroupTests::ExpectError;
using Path = std::filesystem::path;
using PathOperation = Path (Interfaces::ICgroupPaths::*)(const std::string&) const;

// How the host mounts its cgroups: the unified hierarchy, or version 1 with the cpu controller
// at "cpu", at "cpu,cpuacct", at both or at neither.
enum class Layout { V2, V1Cpu, V1CpuCpuacct, V1Both, V1Neither };

// Names the host for SCOPED_TRACE, so that a failing row of a table shows which layout it ran on.
// The switch has no default, which lets a compiler that checks enum switches point out a new
// layout without a name.
std::string LayoutName(Layout layout) {
  switch (layout) {
    case Layout::V2:
      return "v2";
    case Layout::V1Cpu:
      return "v1 cpu";
    case Layout::V1CpuCpuacct:
      return "v1 cpu,cpuacct";
    case Layout::V1Both:
      return "v1 cpu and cpu,cpuacct";
    case Layout::V1Neither:
      return "v1 without cpu";
  }
  // Reached only by a value outside the enumerators; without it such a value would run off the end
  // of a function that must return a string.
  return "?";
}

// Every call builds a new file system, so a file or failure that one case adds cannot reach the
// next.
std::shared_ptr<Testing::FakeFileSystem> Host(Layout layout) {
  auto fileSystem = std::make_shared<Testing::FakeFileSystem>();
  fileSystem->AddDirectory("/sys/fs/cgroup");
  // The marker file cgroup.controllers alone makes the host version 2. Returning here keeps the
  // cpuset directory of version 1 out of this layout.
  if (layout == Layout::V2) {
    fileSystem->AddFile("/sys/fs/cgroup/cgroup.controllers", "cpuset cpu io memory pids\n");
    // A leftover v1 directory must not sway a v2 host.
    fileSystem->AddDirectory("/sys/fs/cgroup/cpu");
    return fileSystem;
  }
  // Common to all four version 1 layouts; V1Neither has nothing else.
  fileSystem->AddDirectory("/sys/fs/cgroup/cpuset");
  // V1Both has to pass this test and the next one, so they are two separate ifs and not an else
  // chain.
  if (layout == Layout::V1Cpu || layout == Layout::V1Both) {
    fileSystem->AddDirectory("/sys/fs/cgroup/cpu");
  }
  if (layout == Layout::V1CpuCpuacct || layout == Layout::V1Both) {
    fileSystem->AddDirectory("/sys/fs/cgroup/cpu,cpuacct");
  }
  return fileSystem;
}

TEST(CgroupPathsTest, RejectsMissingFileSystem) {
  ExpectError<Exceptions::XNullArgument>([] { Cgroups::CgroupPaths resources(nullptr); },
                                         "Invalid argument: fileSystem. Reason: cannot be null");
}

// The version is the marker file as the service first finds it: a launch asks the kernel once,
// not for every path. The hierarchy of the cpu controller is still looked for on every call.
TEST(CgroupPathsTest, VersionIsTheMarkerFileAsFirstFound) {
  // The pointer is const but the file system behind it is not: the test goes on changing the host
  // under a service that already exists.
  const auto fileSystem = Host(Layout::V1Cpu);
  const Cgroups::CgroupPaths resources(fileSystem);
  // The marker is absent when the service is first asked, so version 1 is the answer it has to
  // keep from here on.
  EXPECT_FALSE(resources.IsCgroupV2());
  EXPECT_EQ(resources.GetCgroupProcsPath("vantrelset"),
            Path("/sys/fs/cgroup/cpuset/vantrelset/cgroup.procs"));

  // The marker appears too late for this service. Both the version and the paths must stay as they
  // were, or a single launch could mix paths of the two versions.
  fileSystem->AddFile("/sys/fs/cgroup/cgroup.controllers");
  EXPECT_FALSE(resources.IsCgroupV2());
  EXPECT_EQ(resources.GetCgroupProcsPath("vantrelset"),
            Path("/sys/fs/cgroup/cpuset/vantrelset/cgroup.procs"));
  // A second service on the same file system does see the marker, which shows that the remembered
  // version belongs to one object and not to the process.
  const Cgroups::CgroupPaths later(fileSystem);
  EXPECT_TRUE(later.IsCgroupV2());
  EXPECT_EQ(later.GetCgroupProcsPath("vantrelset"), Path("/sys/fs/cgroup/vantrelset/cgroup.procs"));

  // The cpu controller moves from "cpu" to "cpu,cpuacct" while the service lives. A service that
  // remembered the directory as it remembers the version would still answer with
  // /sys/fs/cgroup/cpu/vantrelset.
  fileSystem->Remove("/sys/fs/cgroup/cgroup.controllers");
  fileSystem->Remove("/sys/fs/cgroup/cpu");
  fileSystem->AddDirectory("/sys/fs/cgroup/cpu,cpuacct");
  EXPECT_EQ(resources.GetManagedCpuCgroupPath("vantrelset"),
            Path("/sys/fs/cgroup/cpu,cpuacct/vantrelset"));
}

// One row of the table: the method to call, the host and name to call it with, and the path it
// must return.
struct PathCase {
  Layout layout;
  PathOperation operation;
  // A pointer to a member cannot be printed as a name, so the trace needs this text.
  const char* operationName;
  std::string cgroupName;
  Path expected;
};

// On version 2 every file lies in the one directory of the cgroup. On version 1 the cpuset files
// and cgroup.procs lie under "cpuset", while the cpu files and the cpu procs file follow the cpu
// controller: "cpu" wins when both directories exist, and is also the answer when neither does.
TEST(CgroupPathsTest, PathsForEachVersionAndCpuHierarchy) {
  using R = Interfaces::ICgroupPaths;
  // A name may hold a slash: this one becomes two directory levels, vantrelset and 4242-99 below
  // it.
  const std::string child = "vantrelset/4242-99";
  // The path methods do not check that the kernel of that version has the file: the rows expect a
  // cpu.max path on version 1 and cpu.cfs_quota_us on version 2. Choosing the right method for the
  // version is left to the caller.
  const std::vector<PathCase> cases = {
      {Layout::V2, &R::GetManagedCpusetCgroupPath, "cpuset dir", "vantrelset",
       "/sys/fs/cgroup/vantrelset"},
      {Layout::V2, &R::GetManagedCpuCgroupPath, "cpu dir", "vantrelset",
       "/sys/fs/cgroup/vantrelset"},
      {Layout::V2, &R::GetCgroupProcsPath, "procs", child,
       "/sys/fs/cgroup/vantrelset/4242-99/cgroup.procs"},
      {Layout::V2, &R::GetCpuCgroupProcsPath, "cpu procs", child,
       "/sys/fs/cgroup/vantrelset/4242-99/cgroup.procs"},
      {Layout::V2, &R::GetCpusetCpusPath, "cpus", child,
       "/sys/fs/cgroup/vantrelset/4242-99/cpuset.cpus"},
      {Layout::V2, &R::GetCpusetMemsPath, "mems", child,
       "/sys/fs/cgroup/vantrelset/4242-99/cpuset.mems"},
      {Layout::V2, &R::GetCpuMaxPath, "cpu.max", child,
       "/sys/fs/cgroup/vantrelset/4242-99/cpu.max"},
      {Layout::V2, &R::GetCpuCfsPeriodPath, "period", child,
       "/sys/fs/cgroup/vantrelset/4242-99/cpu.cfs_period_us"},
      {Layout::V2, &R::GetCpuCfsQuotaPath, "quota", child,
       "/sys/fs/cgroup/vantrelset/4242-99/cpu.cfs_quota_us"},

      {Layout::V1Cpu, &R::GetManagedCpusetCgroupPath, "cpuset dir", "vantrelset",
       "/sys/fs/cgroup/cpuset/vantrelset"},
      {Layout::V1Cpu, &R::GetManagedCpuCgroupPath, "cpu dir", "vantrelset",
       "/sys/fs/cgroup/cpu/vantrelset"},
      {Layout::V1Cpu, &R::GetCgroupProcsPath, "procs", child,
       "/sys/fs/cgroup/cpuset/vantrelset/4242-99/cgroup.procs"},
      {Layout::V1Cpu, &R::GetCpuCgroupProcsPath, "cpu procs", child,
       "/sys/fs/cgroup/cpu/vantrelset/4242-99/cgroup.procs"},
      {Layout::V1Cpu, &R::GetCpusetCpusPath, "cpus", child,
       "/sys/fs/cgroup/cpuset/vantrelset/4242-99/cpuset.cpus"},
      {Layout::V1Cpu, &R::GetCpusetMemsPath, "mems", child,
       "/sys/fs/cgroup/cpuset/vantrelset/4242-99/cpuset.mems"},
      {Layout::V1Cpu, &R::GetCpuMaxPath, "cpu.max", child,
       "/sys/fs/cgroup/cpu/vantrelset/4242-99/cpu.max"},
      {Layout::V1Cpu, &R::GetCpuCfsPeriodPath, "period", child,
       "/sys/fs/cgroup/cpu/vantrelset/4242-99/cpu.cfs_period_us"},
      {Layout::V1Cpu, &R::GetCpuCfsQuotaPath, "quota", child,
       "/sys/fs/cgroup/cpu/vantrelset/4242-99/cpu.cfs_quota_us"},

      {Layout::V1CpuCpuacct, &R::GetManagedCpuCgroupPath, "cpu dir", "vantrelset",
       "/sys/fs/cgroup/cpu,cpuacct/vantrelset"},
      {Layout::V1CpuCpuacct, &R::GetCpuCfsQuotaPath, "quota", child,
       "/sys/fs/cgroup/cpu,cpuacct/vantrelset/4242-99/cpu.cfs_quota_us"},
      {Layout::V1CpuCpuacct, &R::GetCgroupProcsPath, "procs", child,
       "/sys/fs/cgroup/cpuset/vantrelset/4242-99/cgroup.procs"},
      {Layout::V1Both, &R::GetManagedCpuCgroupPath, "cpu dir", "vantrelset",
       "/sys/fs/cgroup/cpu/vantrelset"},
      {Layout::V1Neither, &R::GetManagedCpuCgroupPath, "cpu dir", "vantrelset",
       "/sys/fs/cgroup/cpu/vantrelset"},
      {Layout::V1Neither, &R::GetCpuCgroupProcsPath, "cpu procs", child,
       "/sys/fs/cgroup/cpu/vantrelset/4242-99/cgroup.procs"},

      // A leading slash must not lift the name out of the hierarchy.
      {Layout::V1Cpu, &R::GetManagedCpusetCgroupPath, "cpuset dir", "/vantrelset",
       "/sys/fs/cgroup/cpuset/vantrelset"},
      {Layout::V2, &R::GetCgroupProcsPath, "procs", "/vantrelset",
       "/sys/fs/cgroup/vantrelset/cgroup.procs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(LayoutName(c.layout) + " " + c.operationName + " of " + c.cgroupName);
    const Cgroups::CgroupPaths resources(Host(c.layout));
    // The call goes through the interface, as it does for a caller that holds only an
    // ICgroupPaths.
    const Interfaces::ICgroupPaths& service = resources;
    EXPECT_EQ((service.*c.operation)(c.cgroupName), c.expected);
  }
}

// Without the check an empty name would give the directory of the hierarchy itself, such as
// /sys/fs/cgroup/cgroup.procs, and so the root cgroup in place of a managed one.
TEST(CgroupPathsTest, EveryNamedOperationRejectsAnEmptyNameUnwrapped) {
  using R = Interfaces::ICgroupPaths;
  const std::vector<std::pair<const char*, PathOperation>> operations = {
      {"GetManagedCpusetCgroupPath", &R::GetManagedCpusetCgroupPath},
      {"GetManagedCpuCgroupPath", &R::GetManagedCpuCgroupPath},
      {"GetCgroupProcsPath", &R::GetCgroupProcsPath},
      {"GetCpusetCpusPath", &R::GetCpusetCpusPath},
      {"GetCpuCgroupProcsPath", &R::GetCpuCgroupProcsPath},
      {"GetCpusetMemsPath", &R::GetCpusetMemsPath},
      {"GetCpuMaxPath", &R::GetCpuMaxPath},
      {"GetCpuCfsPeriodPath", &R::GetCpuCfsPeriodPath},
      {"GetCpuCfsQuotaPath", &R::GetCpuCfsQuotaPath},
  };
  const std::string message = "Invalid argument: cgroupName. Reason: cannot be empty";
  // The two versions build their paths differently, so the check has to hold on both.
  for (const Layout layout : {Layout::V1Cpu, Layout::V2}) {
    const Cgroups::CgroupPaths resources(Host(layout));
    for (const auto& [name, operation] : operations) {
      SCOPED_TRACE(LayoutName(layout) + " " + name);
      // Copied: clang before 16 lets no lambda capture a structured binding.
      ExpectError<Exceptions::XInvalidArgument>(
          [&, method = operation] { (resources.*method)(""); }, message);
    }
    // This method returns a number, so it does not fit PathOperation and is called apart from the
    // table. It wraps its other failures in XCgroupUnusable, but an empty name must come out as
    // the plain XInvalidArgument.
    SCOPED_TRACE(LayoutName(layout) + " GetCgroupCpuCount");
    ExpectError<Exceptions::XInvalidArgument>([&] { resources.GetCgroupCpuCount(""); }, message);
  }
}

// A failed probe is not the same as a missing marker. If it were read as "no such file", the host
// would silently be taken for version 1 and given the wrong paths.
TEST(CgroupPathsTest, ProbeFailuresPassUnchanged) {
  const auto fileSystem = Host(Layout::V1Cpu);
  // The list is present and valid, so only the probe can make the CPU count fail.
  fileSystem->AddFile("/sys/fs/cgroup/cpuset/vantrelset/cpuset.cpus", "0-3\n");
  const std::string text =
      "Error checking if file: /sys/fs/cgroup/cgroup.controllers, exists. "
      "Error:Permission denied";
  fileSystem->FailOn("exists", "/sys/fs/cgroup/cgroup.controllers",
                     std::make_exception_ptr(Exceptions::XSystemError(
                         std::make_error_code(std::errc::permission_denied), text)));
  // Built outside ExpectError: the constructor must not throw, and the failure shows up only when
  // the version is needed.
  const Cgroups::CgroupPaths resources(fileSystem);
  // The message of the error code is appended to the text, so "Permission denied" stands in it
  // twice.
  const std::string message = text + ": Permission denied";
  ExpectError<Exceptions::XSystemError>([&] { resources.IsCgroupV2(); }, message);
  // The same service throws again here, so the failed probe of the line before was not kept as an
  // answer.
  ExpectError<Exceptions::XSystemError>([&] { resources.GetCpuCfsQuotaPath("vantrelset"); },
                                        message);
  // The CPU count wraps it, keeping it whole as the cause.
  ExpectError<Exceptions::XCgroupUnusable>(
      [&] { resources.GetCgroupCpuCount("vantrelset"); },
      "Unable to read CPU list for cgroup 'vantrelset'. Reason: " + message);
  // Called a second time because ExpectError looks at the outer exception, while this looks at the
  // one nested in it.
  ExpectCause<Exceptions::XSystemError>([&] { resources.GetCgroupCpuCount("vantrelset"); },
                                        message);
}

TEST(CgroupPathsTest, CpuProbeFailureOnVersion1PassesUnchanged) {
  const auto fileSystem = Host(Layout::V1CpuCpuacct);
  // This layout has no "cpu" directory, so the search for the controller has to go on to
  // "cpu,cpuacct", where it meets the failure.
  fileSystem->FailOn("exists", "/sys/fs/cgroup/cpu,cpuacct",
                     std::make_exception_ptr(Exceptions::XSystemError(
                         std::make_error_code(std::errc::too_many_symbolic_link_levels), "probe")));
  const Cgroups::CgroupPaths resources(fileSystem);
  // The cpuset path does not depend on where the cpu controller lies, so it must still be given.
  EXPECT_EQ(resources.GetManagedCpusetCgroupPath("vantrelset"),
            Path("/sys/fs/cgroup/cpuset/vantrelset"));
  EXPECT_THROW(resources.GetManagedCpuCgroupPath("vantrelset"), Exceptions::XSystemError);
}

// One row holds either a count or a reason; an empty reason tells the loop to compare the count,
// and otherwise the count is ignored and written as 0.
struct CountCase {
  std::string content;
  std::uint32_t count;  // when reason is empty
  std::string reason;   // the text inside the wrapper
};

TEST(CgroupPathsTest, CpuCountFromTheFirstLineOfCpusetCpus) {
  // Twenty-one digits do not fit in 64 bits, so the parser must notice the overflow while it
  // converts.
  const std::string tooBig = "123456789012345678901";
  // In "0-3,,5" the empty entry is skipped, leaving 0, 1, 2, 3 and 5, so 5 CPUs. In "0-3\n8-15\n"
  // reading stops at the line feed, so 4 and not 12. "0 - 3" splits at its blanks into three
  // entries, and the error names the lone "-". The first bad entry is the one reported: "x-3,1-0"
  // names x-3.
  const std::vector<CountCase> cases = {
      {"0-3\n", 4, ""},
      {"0-3,8-11\n", 8, ""},
      {"5\n", 1, ""},
      {"0,2,4\n", 3, ""},
      {"0-3,,5\n", 5, ""},
      {",0-1,\n", 2, ""},
      // The capacity the kernel gives: each CPU once, blanks and empty entries between entries.
      {"0-3,2\n", 4, ""},
      {" 3\n", 1, ""},
      {"1,,2\n", 2, ""},
      {"+3\n", 0, "Invalid CPU list entry: +3"},
      {"3abc\n", 0, "Invalid CPU list entry: 3abc"},
      {"1-2-3\n", 0, "Invalid CPU list entry: 1-2-3"},
      {"0 - 3\n", 0, "Invalid CPU list entry: -"},
      {" 7,+8\n", 0, "Invalid CPU list entry: +8"},
      {"0-3\n8-15\n", 4, ""},
      {"0-3", 4, ""},
      {"4294967295", 0, "CPU list entry out of range: 4294967295"},
      {"\n", 0, "No CPUs assigned to cgroup: vantrelset"},
      {"", 0, "No CPUs assigned to cgroup: vantrelset"},
      {",,\n", 0, "No CPUs assigned to cgroup: vantrelset"},
      {"3-1\n", 0, "Invalid CPU range: 3-1"},
      {"0-3,7-6\n", 0, "Invalid CPU range: 7-6"},
      {"x\n", 0, "Invalid CPU list entry: x"},
      {"5-\n", 0, "Invalid CPU list entry: 5-"},
      {"-5\n", 0, "Invalid CPU list entry: -5"},
      {"0, x\n", 0, "Invalid CPU list entry: x"},
      {"x-3,1-0\n", 0, "Invalid CPU list entry: x-3"},
      {tooBig + "\n", 0, "CPU list entry out of range: " + tooBig},
      {"0-" + tooBig + "\n", 0, "CPU list entry out of range: 0-" + tooBig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("cpuset.cpus \"" + c.content + "\"");
    const auto fileSystem = Host(Layout::V1Cpu);
    fileSystem->AddFile("/sys/fs/cgroup/cpuset/vantrelset/cpuset.cpus", c.content);
    const Cgroups::CgroupPaths resources(fileSystem);
    if (c.reason.empty()) {
      EXPECT_EQ(resources.GetCgroupCpuCount("vantrelset"), c.count);
    } else {
      ExpectError<Exceptions::XCgroupUnusable>(
          [&] { resources.GetCgroupCpuCount("vantrelset"); },
          "Unable to read CPU list for cgroup 'vantrelset'. Reason: " + c.reason);
    }
  }
}

// The list 2-5 holds 2, 3, 4 and 5. There is no cpuset.cpus.effective here, so the count has to
// come from cpuset.cpus.
TEST(CgroupPathsTest, CpuCountReadsTheChildFileOnVersion2) {
  const auto fileSystem = Host(Layout::V2);
  fileSystem->AddFile("/sys/fs/cgroup/vantrelset/4242-99/cpuset.cpus", "2-5\n");
  const Cgroups::CgroupPaths resources(fileSystem);
  EXPECT_EQ(resources.GetCgroupCpuCount("vantrelset/4242-99"), 4u);
}

// The CPUs the kernel lets the cgroup use: one that went offline stays in cpuset.cpus, and an
// empty cpuset.cpus means all of the parent's.
TEST(CgroupPathsTest, CpuCountOnVersion2IsTheEffectiveList) {
  struct Case {
    const char* cpus;
    const char* effective;
    std::uint32_t count;
  };
  // In the first row CPU 3 is in cpuset.cpus but not in effect, so the count is 3. In the second,
  // cpuset.cpus alone would give "No CPUs assigned". The third is the usual host, where both files
  // agree.
  for (const Case& c :
       {Case{"0-3\n", "0-2\n", 3}, Case{"\n", "0-3\n", 4}, Case{"0-3\n", "0-3\n", 4}}) {
    SCOPED_TRACE(std::string("cpuset.cpus ") + c.cpus + "effective " + c.effective);
    const auto fileSystem = Host(Layout::V2);
    fileSystem->AddFile("/sys/fs/cgroup/vantrelset/cpuset.cpus", c.cpus);
    fileSystem->AddFile("/sys/fs/cgroup/vantrelset/cpuset.cpus.effective", c.effective);
    EXPECT_EQ(Cgroups::CgroupPaths(fileSystem).GetCgroupCpuCount("vantrelset"), c.count);
  }
}

// Whatever the file system reports is put behind the same wrapper text, which names the cgroup.
// Each block builds its own host, so a failure set in one does not reach the next.
TEST(CgroupPathsTest, CpuCountWrapsReadFailuresOfTheFileSystem) {
  const std::string file = "/sys/fs/cgroup/cpuset/vantrelset/cpuset.cpus";
  const std::string wrapper = "Unable to read CPU list for cgroup 'vantrelset'. Reason: ";
  {
    SCOPED_TRACE("missing file");
    const Cgroups::CgroupPaths resources(Host(Layout::V1Cpu));
    ExpectError<Exceptions::XCgroupUnusable>(
        [&] { resources.GetCgroupCpuCount("vantrelset"); },
        wrapper + "Invalid argument: " + file + ". Reason: The file specified doesn't exist");
  }
  {
    SCOPED_TRACE("unreadable file");
    const auto fileSystem = Host(Layout::V1Cpu);
    // The file exists, so the failure comes from reading it and not from finding it missing.
    fileSystem->AddFile(file, "0-3\n");
    fileSystem->FailOn(
        "read", file,
        std::make_exception_ptr(Exceptions::XRuntimeError("Failed to open file: " + file)));
    const Cgroups::CgroupPaths resources(fileSystem);
    ExpectError<Exceptions::XCgroupUnusable>([&] { resources.GetCgroupCpuCount("vantrelset"); },
                                             wrapper + "Failed to open file: " + file);
  }
  {
    SCOPED_TRACE("system error");
    const auto fileSystem = Host(Layout::V1Cpu);
    fileSystem->AddFile(file, "0-3\n");
    fileSystem->FailOn("read", file,
                       std::make_exception_ptr(Exceptions::XSystemError(
                           std::make_error_code(std::errc::io_error), "read " + file)));
    const Cgroups::CgroupPaths resources(fileSystem);
    ExpectError<Exceptions::XCgroupUnusable>([&] { resources.GetCgroupCpuCount("vantrelset"); },
                                             wrapper + "read " + file + ": Input/output error");
    // The cause keeps its type under the wrapper, so a caller can still tell a system error from a
    // missing file.
    ExpectCause<Exceptions::XSystemError>([&] { resources.GetCgroupCpuCount("vantrelset"); },
                                          "read " + file + ": Input/output error");
  }
}

}  // namespace
