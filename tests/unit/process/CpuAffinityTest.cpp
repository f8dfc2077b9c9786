/*
 * Checks the reported cores and the pinning to one core against the real kernel. Expected values
 * come from OwnAffinity, which asks sched_getaffinity itself, so the code under test is never
 * compared with its own answer. Masks are changed in a child that reports back by text or exit
 * status, because a mask set in the test process would stay with it and alter later cases.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "exceptions/XRuntimeError.h"
#include "process/CpuAffinity.h"
#include "tests/unit/cgroups/CgroupTestSupport.h"

namespace {

std::vector<std::uint32_t> Range(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> cpus;
  for (std::uint32_t cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  return cpus;
}

// The test process's own mask, read independently of the code under test.
std::vector<std::uint32_t> OwnAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<std::uint32_t> cpus;
  for (std::uint32_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Once a test has built this instance, children inherit an object made before their mask changed,
// so their answers must come from the mask at the time of the call.
const Process::CpuAffinity& Resources() {
  static const Process::CpuAffinity affinity;
  return affinity;
}

TEST(AvailableCoresTest, UnrestrictedProcessGetsEveryOnlineCpu) {
  const auto online = static_cast<std::uint32_t>(sysconf(_SC_NPROCESSORS_ONLN));
  ASSERT_GT(online, 0u);
  // Range includes both ends, so 8 online CPUs give 0 to 7. A gap in the numbering also lands in
  // the skip.
  if (OwnAffinity() != Range(0, online - 1)) {
    GTEST_SKIP() << "the test process runs with a restricted affinity ("
                 << CgroupTests::Join(OwnAffinity()) << " of " << online << " online CPUs)";
  }
  EXPECT_EQ(Resources().GetAvailableCores(), Range(0, online - 1));
}

TEST(AvailableCoresTest, FollowsTheCallersAffinityMask) {
  const auto own = OwnAffinity();
  ASSERT_FALSE(own.empty());
  std::vector<std::vector<std::uint32_t>> masks = {{own.front()}, {own.back()}};
  if (own.size() >= 2) masks.push_back({own.front(), own.back()});
  const auto twoToFive = Range(2, 5);
  // std::includes needs sorted ranges; OwnAffinity collects its CPUs in rising order.
  if (std::includes(own.begin(), own.end(), twoToFive.begin(), twoToFive.end())) {
    masks.push_back(twoToFive);
  }
  for (const auto& mask : masks) {
    SCOPED_TRACE("mask " + CgroupTests::Join(mask));
    const auto result = CgroupTests::RunInChild([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (const auto cpu : mask) CPU_SET(cpu, &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) return std::string("setaffinity failed");
      return CgroupTests::Join(Resources().GetAvailableCores());
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, CgroupTests::Join(mask));
  }
}

TEST(AffinityTest, CoresOutsideTheSetAreRefused) {
  const Process::CpuAffinity affinity;
  // 1024 is the first number past a cpu_set_t, and the other is the largest the parameter can
  // hold.
  for (const std::uint32_t core : {1024u, 0xFFFFFFFFu}) {
    try {
      affinity.SetAffinity(core);
      FAIL() << "pinned to " << core;
    } catch (const Exceptions::XRuntimeError& error) {
      EXPECT_EQ(error.what(), "Failed to set CPU affinity on core: " + std::to_string(core));
    }
  }
}

TEST(AffinityTest, PinsTheCallingProcessToOneCore) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  std::uint32_t core = 0;
  for (std::uint32_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    // The last hit wins, so the highest allowed core is chosen and the kernel has no reason to
    // refuse it.
    if (CPU_ISSET(cpu, &allowed)) core = cpu;
  }
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    try {
      const Process::CpuAffinity affinity;
      affinity.SetAffinity(core);
    } catch (...) {
      _exit(2);
    }
    cpu_set_t pinned;
    if (sched_getaffinity(0, sizeof(pinned), &pinned) != 0) _exit(3);
    _exit(CPU_COUNT(&pinned) == 1 && CPU_ISSET(core, &pinned) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "core " << core << "; 1: wrong set, 2: refused";
}

}  // namespace
