// The CPU list of a cgroup's cpuset.cpus, counted to size the quota capacity.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cgroups/CgroupPaths.h"
#include "exceptions/XRuntimeError.h"
#include "fuzz/FuzzInput.h"
#include "tests/support/FakeFileSystem.h"

namespace {

const char* const CgroupName = "vantrelset";
const char* const CpusPath = "/sys/fs/cgroup/cpuset/vantrelset/cpuset.cpus";

// The list as the kernel writes a set: ascending, runs of two or more CPUs as "first-last".
// Each input byte is a gap to the next CPU (its low 7 bits) and whether that CPU starts a run
// of several (its high bit), so lists stay within the CPU numbers kernels are built for.
std::string KernelList(const std::string& bytes, std::uint32_t& count) {
  std::string list;
  std::uint32_t next = 0;
  count = 0;
  for (const char byte : bytes) {
    const auto bits = static_cast<std::uint8_t>(byte);
    const std::uint32_t first = next + (bits & 0x7fu);
    const std::uint32_t last = (bits & 0x80u) ? first + 1 + (bits & 0x0fu) : first;
    if (!list.empty()) list += ",";
    list += std::to_string(first);
    if (last != first) {
      list += '-';
      list += std::to_string(last);
    }
    count += last - first + 1;
    next = last + 2;  // a gap, or the two entries would be one run
  }
  return list + "\n";
}

}  // namespace

// Either a list as the kernel writes it, which must be counted exactly, or fuzzed text, which
// must only be refused cleanly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [kernelWritten, rest] = Fuzzing::SplitChoice(data, size);
  std::uint32_t expected = 0;
  const std::string content = kernelWritten ? KernelList(rest, expected) : rest;

  const auto fileSystem = std::make_shared<Testing::FakeFileSystem>();
  fileSystem->AddFile(CpusPath, content);
  const Cgroups::CgroupPaths cgroupPaths(fileSystem);
  try {
    const std::uint32_t count = cgroupPaths.GetCgroupCpuCount(CgroupName);
    Fuzzing::Require(count > 0, "a counted list holds a CPU");
    Fuzzing::Require(!kernelWritten || count == expected, "a kernel's list is counted exactly");
  } catch (const Exceptions::XRuntimeError&) {
    Fuzzing::Require(!kernelWritten || expected == 0, "a kernel's list with CPUs is read");
  }
  return 0;
}
