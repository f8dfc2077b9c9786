// The managed cgroups on the real kernel's cgroup v1 hierarchies. The test makes a subtree of its
// own in the host's cpuset and cpu hierarchies, and a forked child mounts those subtrees at
// /sys/fs/cgroup/{cpuset,cpu} over a tmpfs in a private mount namespace, so the code under test
// sees them as the whole cgroup file system and cannot reach anything else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cgroups/CgroupPaths.h"
#include "cgroups/ManagedCgroups.h"
#include "exceptions/XRuntimeError.h"
#include "filesystem/FileSystem.h"
#include "process/CpuAffinity.h"
#include "tests/unit/cgroups/CgroupTestSupport.h"

namespace {

namespace fs = std::filesystem;

const fs::path HostCpuset = "/sys/fs/cgroup/cpuset";
const fs::path HostCpu = "/sys/fs/cgroup/cpu";

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string FirstLine(const fs::path& path) {
  const std::string content = ReadFile(path);
  return content.substr(0, content.find('\n'));
}

// One write(2), as the kernel wants for a cgroup control file; empty on success.
std::string WriteFile(const fs::path& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoText("open " + path.string());
  const ssize_t written = write(fd, text.data(), text.size());
  std::string error;
  if (written != static_cast<ssize_t>(text.size())) error = ErrnoText("write " + path.string());
  close(fd);
  return error;
}

bool IsCgroupV1Mount(const fs::path& path) {
  struct statfs info {};
  return statfs(path.c_str(), &info) == 0 && info.f_type == CGROUP_SUPER_MAGIC;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool ListsPid(const fs::path& procs, pid_t pid) {
  const auto lines = Lines(ReadFile(procs));
  return std::find(lines.begin(), lines.end(), std::to_string(pid)) != lines.end();
}

// The cgroup of pid in the v1 hierarchy whose controller list holds exactly controller.
std::string CgroupOf(pid_t pid, const std::string& controller) {
  for (const auto& line : Lines(ReadFile("/proc/" + std::to_string(pid) + "/cgroup"))) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::istringstream controllers(line.substr(first + 1, second - first - 1));
    for (std::string name; std::getline(controllers, name, ',');) {
      if (name == controller) return line.substr(second + 1);
    }
  }
  return "?";
}

std::string StatusField(pid_t pid, const std::string& field) {
  for (const auto& line : Lines(ReadFile("/proc/" + std::to_string(pid) + "/status"))) {
    if (line.starts_with(field + ":")) {
      const auto value = line.find_first_not_of(" \t", field.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "?";
}

// Field 22 of the stat line, counted past the command name, which may hold blanks.
std::string StartTime(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int index = 3; index <= 22 && rest >> field; ++index) {
  }
  return field;
}

// Moves every process of each cgroup below root back to the hierarchy's root cgroup and removes
// the cgroups leaf first. A process that was just killed may take a moment to leave its cgroup.
std::vector<std::string> RemoveCgroupTree(const fs::path& root, const fs::path& hierarchy) {
  std::vector<fs::path> cgroups;
  std::error_code error;
  if (!fs::is_directory(root, error)) return {};
  cgroups.push_back(root);
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_directory(error)) cgroups.push_back(it->path());
  }
  std::sort(cgroups.begin(), cgroups.end(), [](const fs::path& a, const fs::path& b) {
    return a.string().size() > b.string().size();
  });
  std::vector<std::string> problems;
  for (const auto& cgroup : cgroups) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      for (const auto& pid : Lines(ReadFile(cgroup / "cgroup.procs"))) {
        WriteFile(hierarchy / "cgroup.procs", pid);
      }
      if (rmdir(cgroup.c_str()) == 0 || errno == ENOENT) break;
      if (std::chrono::steady_clock::now() > until) {
        problems.push_back(ErrnoText("rmdir " + cgroup.string()));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return problems;
}

// Removes the test's subtrees from the host hierarchies however the test ends.
class SubtreeGuard {
 public:
  explicit SubtreeGuard(std::string subtreeName) : name(std::move(subtreeName)) {}
  ~SubtreeGuard() { Remove(); }
  SubtreeGuard(const SubtreeGuard&) = delete;
  SubtreeGuard& operator=(const SubtreeGuard&) = delete;

  std::vector<std::string> Remove() {
    auto problems = RemoveCgroupTree(HostCpuset / name, HostCpuset);
    for (auto& problem : RemoveCgroupTree(HostCpu / name, HostCpu)) problems.push_back(problem);
    return problems;
  }

 private:
  std::string name;
};

// A forked process that waits to be killed, dies with its parent, and first runs action, whose
// result it sends back before it waits.
struct Sleeper {
  pid_t pid = -1;
  std::string report;
};

Sleeper StartSleeper(const std::function<std::string()>& action = {}) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    std::string report;
    try {
      if (action) report = action();
    } catch (const std::exception& error) {
      report = std::string("exception: ") + error.what();
    }
    CgroupTests::WriteAll(fds[1], report);
    close(fds[1]);
    for (;;) pause();
  }
  close(fds[1]);
  Sleeper sleeper{pid, pid > 0 ? CgroupTests::ReadAll(fds[0]) : ""};
  close(fds[0]);
  return sleeper;
}

void Reap(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Collects the failures of the scenario, which runs in a child where gtest cannot report.
class Checks {
 public:
  template <typename Actual, typename Expected>
  void Equal(const Actual& actual, const Expected& expected, const std::string& what) {
    if (actual == expected) return;
    std::ostringstream out;
    out << what << ": got \"" << actual << "\", expected \"" << expected << "\"";
    failures.push_back(out.str());
  }
  void True(bool condition, const std::string& what) {
    if (!condition) failures.push_back(what);
  }
  std::string Text() const {
    std::string text;
    for (const auto& failure : failures) text += failure + "\n";
    return text;
  }

 private:
  std::vector<std::string> failures;
};

struct Setting {
  std::string subtree;  // the test's cgroup below each host hierarchy root
  std::string cpus;     // cpuset.cpus of the subtree and of "vantrelset"
  std::string mems;
  std::string expectedCores;  // the cpus as GetAvailableCores lists them
  std::uint32_t cpuCount = 0;
};

// Runs in a forked child: makes the private cgroup view, then exercises the code under test.
std::string Scenario(const Setting& setting) {
  if (unshare(CLONE_NEWNS) != 0) return ErrnoText("unshare(CLONE_NEWNS)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return ErrnoText("make / private");
  }
  // Handles on the test subtrees for binding them once /sys/fs/cgroup is covered; opened in the
  // new namespace, since a bind source must be a mount of the caller's own namespace.
  const int cpusetFd = open((HostCpuset / setting.subtree).c_str(), O_PATH | O_DIRECTORY);
  const int cpuFd = open((HostCpu / setting.subtree).c_str(), O_PATH | O_DIRECTORY);
  if (cpusetFd < 0 || cpuFd < 0) return ErrnoText("open subtree");
  if (mount("tmpfs", "/sys/fs/cgroup", "tmpfs", 0, "mode=755") != 0) {
    return ErrnoText("mount tmpfs");
  }
  for (const auto& [fd, target] : {std::pair{cpusetFd, HostCpuset}, std::pair{cpuFd, HostCpu}}) {
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    if (mkdir(target.c_str(), 0755) != 0) return ErrnoText("mkdir " + target.string());
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return ErrnoText("bind " + target.string());
    }
    close(fd);
  }
  const fs::path cpusetSet = HostCpuset / "vantrelset";
  const fs::path cpuSet = HostCpu / "vantrelset";
  if (mkdir(cpusetSet.c_str(), 0755) != 0 || mkdir(cpuSet.c_str(), 0755) != 0) {
    return ErrnoText("mkdir vantrelset");
  }
  for (const auto& problem : {WriteFile(cpusetSet / "cpuset.cpus", setting.cpus),
                              WriteFile(cpusetSet / "cpuset.mems", setting.mems)}) {
    if (!problem.empty()) return problem;
  }

  auto fileSystem = std::make_shared<FileSystem::FileSystem>();
  auto resources = std::make_shared<Cgroups::CgroupPaths>(fileSystem);
  const Cgroups::ManagedCgroups processManager(fileSystem, resources);
  const std::string under = "/" + setting.subtree + "/vantrelset";
  Checks checks;

  checks.True(!resources->IsCgroupV2(), "the private view reads as cgroup version 1");
  checks.Equal(resources->GetCgroupCpuCount("vantrelset"), setting.cpuCount,
               "CPU count of vantrelset");

  // A quota child for a live process.
  const Sleeper quotaHolder = StartSleeper();
  const std::string child = std::to_string(quotaHolder.pid) + "-" + StartTime(quotaHolder.pid);
  try {
    processManager.AddCgroupForManagedProcess(quotaHolder.pid, "vantrelset", child, 250, 0);
  } catch (const std::exception& error) {
    checks.True(false, std::string("AddCgroupForManagedProcess: ") + error.what());
  }
  checks.Equal(CgroupOf(quotaHolder.pid, "cpuset"), under + "/" + child, "cpuset cgroup");
  checks.Equal(CgroupOf(quotaHolder.pid, "cpu"), under + "/" + child, "cpu cgroup");
  checks.True(ListsPid(cpusetSet / child / "cgroup.procs", quotaHolder.pid),
              "the kernel lists the pid in the cpuset child");
  checks.True(ListsPid(cpuSet / child / "cgroup.procs", quotaHolder.pid),
              "the kernel lists the pid in the cpu child");
  checks.Equal(FirstLine(cpuSet / child / "cpu.cfs_quota_us"), "250000", "quota");
  checks.Equal(FirstLine(cpuSet / child / "cpu.cfs_period_us"), "100000", "period");
  checks.Equal(FirstLine(cpusetSet / child / "cpuset.cpus"), setting.cpus, "child cpus");
  checks.Equal(FirstLine(cpusetSet / child / "cpuset.mems"), setting.mems, "child mems");
  checks.Equal(StatusField(quotaHolder.pid, "Cpus_allowed_list"), setting.cpus,
               "affinity of the quota child");
  const auto children = processManager.ListManagedChildCgroups("vantrelset");
  checks.Equal(CgroupTests::Join(children), child, "listed children");

  processManager.RemoveCgroupForManagedProcess("vantrelset", child);
  checks.True(fs::is_directory(cpusetSet / child) && fs::is_directory(cpuSet / child),
              "an occupied child stays");
  Reap(quotaHolder.pid);
  processManager.RemoveCgroupForManagedProcess("vantrelset", child);
  checks.True(!fs::exists(cpusetSet / child), "the empty cpuset child is removed");
  checks.True(!fs::exists(cpuSet / child), "the empty cpu child is removed");
  checks.True(processManager.ListManagedChildCgroups("vantrelset").empty(), "no child listed");

  // A process that joins vantrelset itself, as the launcher's child does in core mode, and then
  // asks which cores it may use.
  const std::string ownCpu = CgroupOf(getpid(), "cpu");
  const Sleeper member = StartSleeper([&] {
    processManager.MoveProcessToCgroup(getpid(), "vantrelset");
    return CgroupTests::Join(Process::CpuAffinity().GetAvailableCores());
  });
  checks.Equal(member.report, setting.expectedCores, "available cores inside vantrelset");
  checks.Equal(CgroupOf(member.pid, "cpuset"), under, "cpuset cgroup after the move");
  checks.Equal(CgroupOf(member.pid, "cpu"), ownCpu, "cpu cgroup untouched by the move");
  checks.True(ListsPid(cpusetSet / "cgroup.procs", member.pid),
              "the kernel lists the moved pid in vantrelset");
  Reap(member.pid);

  try {
    processManager.MoveProcessToCgroup(getpid(), "vantrelset/absent");
    checks.True(false, "moving into an absent cgroup succeeded");
  } catch (const Exceptions::XRuntimeError& error) {
    checks.Equal(std::string(error.what()),
                 "cgroup '/sys/fs/cgroup/cpuset/vantrelset/absent/cgroup.procs' does not exist",
                 "absent cgroup");
  }
  return checks.Text();
}

TEST(KernelCgroupTest, ManagedCgroupsOnCgroupV1) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create cgroups";
  if (fs::exists("/sys/fs/cgroup/cgroup.controllers") || !IsCgroupV1Mount(HostCpuset) ||
      !IsCgroupV1Mount(HostCpu)) {
    GTEST_SKIP() << "no cgroup v1 cpuset and cpu hierarchies at " << HostCpuset << " and "
                 << HostCpu;
  }

  Setting setting;
  setting.subtree = "vantrel-test-" + std::to_string(getpid());
  SubtreeGuard guard(setting.subtree);
  const fs::path cpusetSubtree = HostCpuset / setting.subtree;
  const fs::path cpuSubtree = HostCpu / setting.subtree;
  if (mkdir(cpusetSubtree.c_str(), 0755) != 0 || mkdir(cpuSubtree.c_str(), 0755) != 0) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) {
      GTEST_SKIP() << "the cgroup v1 hierarchies are not writable: " << std::strerror(errno);
    }
    FAIL() << ErrnoText("mkdir test subtree");
  }

  // CPUs 2-5 when the test may use them all, otherwise the first CPU it may use.
  const auto own = Process::CpuAffinity().GetAvailableCores();
  ASSERT_FALSE(own.empty());
  const std::vector<std::uint32_t> twoToFive = {2, 3, 4, 5};
  if (std::includes(own.begin(), own.end(), twoToFive.begin(), twoToFive.end())) {
    setting.cpus = "2-5";
    setting.expectedCores = "2,3,4,5";
    setting.cpuCount = 4;
  } else {
    setting.cpus = std::to_string(own.front());
    setting.expectedCores = setting.cpus;
    setting.cpuCount = 1;
  }
  setting.mems = FirstLine(HostCpuset / "cpuset.mems");
  const std::string hostCpus = ReadFile(HostCpuset / "cpuset.cpus");
  ASSERT_EQ(WriteFile(cpusetSubtree / "cpuset.cpus", setting.cpus), "");
  ASSERT_EQ(WriteFile(cpusetSubtree / "cpuset.mems", setting.mems), "");

  const auto result = CgroupTests::RunInChild([&] { return Scenario(setting); });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "") << "subtree " << setting.subtree;

  EXPECT_EQ(guard.Remove(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(cpusetSubtree));
  EXPECT_FALSE(fs::exists(cpuSubtree));
  EXPECT_EQ(ReadFile(HostCpuset / "cpuset.cpus"), hostCpus);
}

}  // namespace
