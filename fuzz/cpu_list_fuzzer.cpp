// The CPU lists of cgroups and of the core topology, read by the one parser every program uses:
// directly, and through the cgroup paths' count that sizes the quota capacity.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cgroups/CgroupPaths.h"
#include "cgroups/CpuList.h"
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
    if (first >= Cgroups::CpuNumberLimit - 32) break;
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

// Either a list as the kernel writes it, which must be read exactly and formatted back to the
// same text, or fuzzed text, which must be refused cleanly or read as CPUs ascending, each
// once, that format to a list the parser reads the same again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [kernelWritten, rest] = Fuzzing::SplitChoice(data, size);
  std::uint32_t expected = 0;
  const std::string content = kernelWritten ? KernelList(rest, expected) : rest;

  try {
    const auto cpus = Cgroups::ParseCpuList(content);
    for (std::size_t index = 1; index < cpus.size(); ++index) {
      Fuzzing::Require(cpus[index - 1] < cpus[index], "CPUs ascending, each once");
    }
    Fuzzing::Require(!cpus.empty() ? cpus.back() < Cgroups::CpuNumberLimit : true,
                     "no CPU beyond the limit");
    const std::string formatted = Cgroups::FormatCpuList(cpus);
    Fuzzing::Require(Cgroups::ParseCpuList(formatted) == cpus, "a formatted list reads the same");
    Fuzzing::Require(!kernelWritten || formatted + "\n" == content,
                     "a kernel's list formats to itself");
    Fuzzing::Require(!kernelWritten || cpus.size() == expected, "a kernel's list is read exactly");
  } catch (const Exceptions::XRuntimeError&) {
    Fuzzing::Require(!kernelWritten, "a kernel's list is read");
  }

  const auto fileSystem = std::make_shared<Testing::FakeFileSystem>();
  fileSystem->AddFile(CpusPath, content);
  const Cgroups::CgroupPaths cgroupPaths(fileSystem);
  try {
    const std::uint32_t count = cgroupPaths.GetCgroupCpuCount(CgroupName);
    Fuzzing::Require(count > 0, "a counted list holds a CPU");
    Fuzzing::Require(!kernelWritten || count == expected, "a kernel's list is counted exactly");
  } catch (const Exceptions::XRuntimeError&) {
    Fuzzing::Require(!kernelWritten || expected == 0, "a kernel's list with CPUs is counted");
  }
  return 0;
}
