// The fork into a cgroup on the real kernel. Its version 2 cases need a cgroup version 2
// hierarchy that the test may write (this host's /sys/fs/cgroup/unified beside version 1, or
// /sys/fs/cgroup itself); the test makes a cgroup of its own there and removes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "process/CloneIntoCgroup.h"

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> WritableUnifiedHierarchy() {
  for (const fs::path candidate : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
    struct statfs info {};
    if (statfs(candidate.c_str(), &info) == 0 && info.f_type == CGROUP2_SUPER_MAGIC &&
        access((candidate / "cgroup.procs").c_str(), W_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// The child's unified cgroup, as it sees it itself, sent back as its exit status: 0 when it is
// expected.
int ChildCheck(const std::string& expected) {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("0::", 0) == 0) return line.substr(3) == expected ? 0 : 1;
  }
  return 2;
}

class CgroupDirectory {
 public:
  explicit CgroupDirectory(fs::path directory) : path(std::move(directory)) {
    made = mkdir(path.c_str(), 0755) == 0;
  }
  ~CgroupDirectory() {
    if (made) rmdir(path.c_str());
  }
  CgroupDirectory(const CgroupDirectory&) = delete;
  CgroupDirectory& operator=(const CgroupDirectory&) = delete;
  bool Made() const { return made; }
  const fs::path path;

 private:
  bool made = false;
};

TEST(CloneIntoCgroupTest, ChildStartsInTheCgroupWithAPidfdOfIt) {
  const auto hierarchy = WritableUnifiedHierarchy();
  if (!hierarchy) GTEST_SKIP() << "no writable cgroup version 2 hierarchy";
  const std::string name = "vantrel-clone-test-" + std::to_string(getpid());
  const CgroupDirectory cgroup(*hierarchy / name);
  ASSERT_TRUE(cgroup.Made()) << cgroup.path;
  const int directory = open(cgroup.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);

  const auto child = Process::CloneIntoCgroup(directory);
  if (!child) {
    close(directory);
    GTEST_SKIP() << "the kernel refuses clone3 into a cgroup here";
  }
  // The cgroup lies right below the hierarchy's root.
  if (child->pid == 0) _exit(ChildCheck("/" + name));
  close(directory);
  ASSERT_GE(child->pidDescriptor, 0);
  pollfd ended{child->pidDescriptor, POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, 10000), 1) << "the pidfd tells of the child's end";
  int status = -1;
  ASSERT_EQ(waitpid(child->pid, &status, 0), child->pid);
  close(child->pidDescriptor);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child did not start in " << cgroup.path;
}

// Where the kernel will not clone into the directory, the caller falls back to a fork.
TEST(CloneIntoCgroupTest, NothingForADirectoryThatIsNoUnifiedCgroup) {
  for (const char* path : {"/tmp", "/sys/fs/cgroup/cpuset"}) {
    const int directory = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) continue;
    const auto child = Process::CloneIntoCgroup(directory);
    if (child && child->pid == 0) _exit(0);
    close(directory);
    if (child) {
      waitpid(child->pid, nullptr, 0);
      ADD_FAILURE() << "cloned into " << path;
    }
  }
  EXPECT_FALSE(Process::CloneIntoCgroup(-1)) << "no descriptor";
}

}  // namespace
