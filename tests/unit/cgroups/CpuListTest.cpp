// The one reader of CPU lists, for the launcher's quota capacity, the core topology and
// vantrel-status: a table of lists, and the real kernel's own reading of the same lists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cgroups/CpuList.h"
#include "exceptions/XRuntimeError.h"

namespace {

namespace fs = std::filesystem;
using Cpus = std::vector<std::uint32_t>;

// The CPUs, or the text of the refusal.
std::string Read(const std::string& list) {
  try {
    return "cpus " + Cgroups::FormatCpuList(Cgroups::ParseCpuList(list));
  } catch (const Exceptions::XRuntimeError& error) {
    return error.what();
  }
}

TEST(CpuList, ReadsAListAsTheKernelDoes) {
  const std::string tooBig = "123456789012345678901";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "cpus "},
      {"\n", "cpus "},
      {"3", "cpus 3"},
      {"0-3", "cpus 0-3"},
      {"0-3\n", "cpus 0-3"},
      {"0-3,8-11", "cpus 0-3,8-11"},
      // Each CPU once, however often the list names it.
      {"0-3,2", "cpus 0-3"},
      {"8,0-1,1", "cpus 0-1,8"},
      // Commas and blanks separate entries, any number of them.
      {" 3", "cpus 3"},
      {"1,,2", "cpus 1-2"},
      {",0-1,", "cpus 0-1"},
      {"1 2\t4", "cpus 1-2,4"},
      {"0-3\n8-15", "cpus 0-3"},
      {"007", "cpus 7"},
      // A stride: the first `used` CPUs of every group.
      {"0-15:2/4", "cpus 0-1,4-5,8-9,12-13"},
      {"0-5:1/2", "cpus 0,2,4"},
      {"0-3:0/2", "cpus "},
      {"65535", "cpus 65535"},
      // Digits only: no signs, nothing after a number.
      {"+3", "Invalid CPU list entry: +3"},
      {"3abc", "Invalid CPU list entry: 3abc"},
      {"-1", "Invalid CPU list entry: -1"},
      {"5-", "Invalid CPU list entry: 5-"},
      {"1-2-3", "Invalid CPU list entry: 1-2-3"},
      {"0 - 3", "Invalid CPU list entry: -"},
      {"0x1", "Invalid CPU list entry: 0x1"},
      {"3:1/2", "Invalid CPU list entry: 3:1/2"},
      {"0-3:1", "Invalid CPU list entry: 0-3:1"},
      {"0-3:1/2x", "Invalid CPU list entry: 0-3:1/2x"},
      {"all", "Invalid CPU list entry: all"},
      {"0, x", "Invalid CPU list entry: x"},
      {"3-1", "Invalid CPU range: 3-1"},
      {"0-3,7-6", "Invalid CPU range: 7-6"},
      {"0-3:3/2", "Invalid CPU range: 0-3:3/2"},
      {"0-3:1/0", "Invalid CPU range: 0-3:1/0"},
      {"65536", "CPU list entry out of range: 65536"},
      {"0-4294967295", "CPU list entry out of range: 0-4294967295"},
      {tooBig, "CPU list entry out of range: " + tooBig},
      {"0-" + tooBig, "CPU list entry out of range: 0-" + tooBig},
      {"4294967296-1", "CPU list entry out of range: 4294967296-1"},
  };
  for (const auto& [list, expected] : cases) {
    EXPECT_EQ(Read(list), expected) << "list \"" << list << "\"";
  }
}

TEST(CpuList, FormatsTheShortestList) {
  EXPECT_EQ(Cgroups::FormatCpuList({8, 0, 1, 2, 3, 5, 6}), "0-3,5-6,8");
  EXPECT_EQ(Cgroups::FormatCpuList({3, 3, 1}), "1,3");
  EXPECT_EQ(Cgroups::FormatCpuList({}), "");
}

bool IsCgroupV1Cpuset(const fs::path& path) {
  struct statfs info {};
  return statfs(path.c_str(), &info) == 0 && info.f_type == CGROUP_SUPER_MAGIC &&
         fs::exists(path / "cpuset.cpus");
}

std::string FirstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The kernel's answer to list written to cpuset.cpus: the list it then holds, or nothing when
// it refused the write.
std::optional<std::string> KernelReading(const fs::path& cpus, const std::string& list) {
  const int fd = open(cpus.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return "open failed: " + std::string(std::strerror(errno));
  // A write of nothing never reaches the kernel; the kernel strips a line feed at the end.
  const std::string text = list.empty() ? "\n" : list;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written) return std::nullopt;
  return FirstLine(cpus);
}

// Every list is written to a cpuset cgroup of the test's own on the real kernel, which parses
// it; the parser must refuse what the kernel refuses and read the CPUs the kernel then holds.
TEST(CpuList, AgreesWithTheKernel) {
  const fs::path hierarchy = "/sys/fs/cgroup/cpuset";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a cgroup";
  if (!IsCgroupV1Cpuset(hierarchy)) GTEST_SKIP() << "no cgroup v1 cpuset hierarchy";
  const auto hostCpus = Cgroups::ParseCpuList(FirstLine(hierarchy / "cpuset.cpus"));
  const Cpus firstFour = {0, 1, 2, 3};
  if (!std::includes(hostCpus.begin(), hostCpus.end(), firstFour.begin(), firstFour.end())) {
    GTEST_SKIP() << "the lists name CPUs 0 to 3, which this host's cpuset lacks";
  }
  const fs::path cgroup = hierarchy / ("vantrel-cpulist-test-" + std::to_string(getpid()));
  if (mkdir(cgroup.c_str(), 0755) != 0) {
    GTEST_SKIP() << "cannot create " << cgroup << ": " << std::strerror(errno);
  }
  // CPU numbers stay below 4 or go past any kernel's CPU count: between the two, the kernel
  // refuses CPUs that this host lacks, which no list it writes names. Nor does it write "all"
  // or "N", which stand for its own CPU count and which the parser refuses.
  const std::vector<std::string> lists = {
      "0-3",   "0-3,2",   " 3",          "1,,2",    "+3",      "3abc",    "",        ",1",
      "1 2",   "0-1\t3",  "0-3\n",       "2,1",     "01",      "0x1",     "3-1",     "0-",
      "-1",    "1-2-3",   "0 - 3",       "0-3:1/2", "0-3:0/2", "0-3:3/2", "0-3:1/0", "3:1/2",
      "70000", "0-70000", "99999999999", "0,,,3,",  "\t2",     "1-1",     "3 ,1",
  };
  for (const auto& list : lists) {
    const auto kernel = KernelReading(cgroup / "cpuset.cpus", list);
    const std::string ours = Read(list);
    if (kernel) {
      EXPECT_EQ(ours, "cpus " + *kernel) << "list \"" << list << "\", which the kernel reads";
    } else {
      EXPECT_NE(ours.rfind("cpus ", 0), 0u)
          << "list \"" << list << "\", which the kernel refuses, read as " << ours;
    }
  }
  EXPECT_EQ(rmdir(cgroup.c_str()), 0) << std::strerror(errno);
}

}  // namespace
