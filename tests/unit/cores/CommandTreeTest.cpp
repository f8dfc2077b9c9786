#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cores/CommandCgroup.h"
#include "exceptions/XRuntimeError.h"
#include "tests/unit/cores/CoreRig.h"

namespace {

using Cores::CommandCgroup::DecodeProgram;
using Cores::CommandCgroup::EncodeProgram;
using Cores::CommandCgroup::ForCore;
using Cores::CommandCgroup::ForQuota;
using Cores::CommandCgroup::Parse;
using Cores::CommandCgroup::QuotaPlacement;
using Testing::CoreRig;

constexpr const char* Parent = "vantrelset";

Interfaces::Deadline After(std::chrono::milliseconds delay) {
  return std::chrono::steady_clock::now() + delay;
}

TEST(CommandCgroupName, TellsPlacementPidStartTimeAndProgram) {
  EXPECT_EQ(ForCore(3, 812, 907, "sleep"), "core3-812-907-sleep");
  EXPECT_EQ(ForQuota(812, 907, "python3.11"), "quota-812-907-python3.11");
  // Any byte a file name may hold becomes something a cgroup name may hold, and reads back.
  for (const std::string program : {"my prog", "a%b", "x\ny", "tab\there", "\xff\x01", "-", ""}) {
    const auto encoded = EncodeProgram(program);
    EXPECT_EQ(encoded.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789._+-%"),
              std::string::npos)
        << encoded;
    if (!program.empty()) {
      EXPECT_EQ(DecodeProgram(encoded), program) << encoded;
    }
    const auto parsed = Parse(ForCore(1, 2, 3, program));
    ASSERT_TRUE(parsed.has_value()) << encoded;
    EXPECT_EQ(parsed->program, encoded);
  }
  // Long names are cut with a hash of the whole: the cgroup's name stays within 255 bytes and
  // two long names that share their start still differ.
  const std::string longName(300, 'a');
  const auto first = ForCore(4294967294u, 2147483647, UINT64_MAX, longName);
  const auto second = ForCore(4294967294u, 2147483647, UINT64_MAX, longName + "b");
  EXPECT_LE(first.size(), 255u);
  EXPECT_NE(first, second);
  EXPECT_EQ(Parse(first)->program, EncodeProgram(longName));
}

TEST(CommandCgroupName, ParsesOnlyItsOwnShape) {
  const auto core = Parse("core3-812-907-my-prog");
  ASSERT_TRUE(core.has_value());
  EXPECT_EQ(*core, (Cores::CommandCgroup::Name{3, 812, 907, "my-prog"}));
  const auto quota = Parse("quota-812-907-sleep");
  ASSERT_TRUE(quota.has_value());
  EXPECT_TRUE(quota->IsQuota());
  EXPECT_EQ(quota->core, QuotaPlacement);
  // An earlier launcher's "<pid>-<start time>" and everyone else's cgroups are not commands.
  for (const std::string other : {"812-907", "keepme", "core-812-907-sleep", "corex-1-2-s",
                                  "core3-812-907-", "quota-0-907-sleep", "quota-812-+9-sleep",
                                  "core4294967295-1-2-s", "quota-812-907", "cpu.shares"}) {
    EXPECT_FALSE(Parse(other).has_value()) << other;
  }
}

struct TreeRig : CoreRig {
  TreeRig() {
    resources->cores = {0, 1};
    configuration->shareCore = false;
  }
  // A command of another launcher as the tree shows it on core, with or without its line.
  void Command(std::uint32_t core, const std::string& name, int pid, std::uint64_t startTime,
               bool populated, bool lined) {
    processes->AddChildCgroup(Parent, ForCore(core, pid, startTime, name), populated);
    if (lined) {
      fileSystem->AddFile(Registry::CoreFilePath(core), CoreFile(core) + name + ":" +
                                                            std::to_string(pid) + ":" +
                                                            std::to_string(startTime) + "\n");
    }
  }
  std::optional<std::uint32_t> Place() {
    return manager.SelectCoreForProcess("/usr/bin/sleep", After(std::chrono::milliseconds(150)));
  }
};

// A command whose cgroup holds a process runs, whatever the registry holds: the pid means
// nothing here (another pid namespace's), and a registry that lost its line gets it back.
TEST(CommandTreeCounting, APopulatedCgroupIsLiveWithoutALineOrAPidOfOurs) {
  for (const bool lined : {false, true}) {
    SCOPED_TRACE(lined ? "with its line" : "its registry deleted");
    TreeRig rig;
    rig.Command(0, "sleep", 5, 900, true, lined);
    EXPECT_EQ(rig.Place(), std::optional<std::uint32_t>(1));
    EXPECT_EQ(rig.CoreFile(0), "sleep:5:900\n") << "core 0's registry, written again";
    EXPECT_EQ(rig.CoreFile(1), "sleep:4242:700\n");
    // The placement made the command's own cgroup on its core before it registered.
    EXPECT_EQ(rig.processes->cgroupCalls.back(),
              "core 4242 vantrelset " + ForCore(1, 4242, 700, "sleep") + " 1");
  }
}

// A cgroup that holds no process is an ended command, even where its pid still answers (a
// zombie, or another process of another namespace): its core is free, its cgroup removed.
TEST(CommandTreeCounting, AnEmptyCgroupIsAnEndedCommandWhateverItsPid) {
  TreeRig rig;
  rig.resources->cores = {0};
  rig.processes->AddProcess(5, "/usr/bin/sleep", 900);
  rig.Command(0, "sleep", 5, 900, false, true);
  EXPECT_EQ(rig.Place(), std::optional<std::uint32_t>(0));
  EXPECT_EQ(rig.CoreFile(0), "sleep:4242:700\n");
  EXPECT_EQ(rig.processes->ChildCgroups(Parent).count(ForCore(0, 5, 900, "sleep")), 0u);
}

// Only the relatives' cgroups are read; another program's line is kept while its cgroup exists,
// and a line without a cgroup (an earlier launcher's) is judged by its pid as before.
TEST(CommandTreeCounting, OtherProgramsAndEarlierLinesAsBefore) {
  TreeRig rig;
  rig.resources->cores = {0};
  rig.Command(0, "cat", 6, 901, false, true);
  rig.Run(0, "sleep", 7, 902);
  rig.processes->FailOn("populated", Testing::FakeProcessManager::AnyPid,
                        std::make_exception_ptr(Exceptions::XRuntimeError("read")));
  EXPECT_EQ(rig.Place(), std::nullopt) << "the earlier launcher's sleep holds the core";
  EXPECT_EQ(rig.CoreFile(0), "cat:6:901\nsleep:7:902\n");
  rig.processes->EndProcess(7);
  EXPECT_EQ(rig.Place(), std::optional<std::uint32_t>(0));
}

// Whether a command left an orphaned job is asked of its cgroup's members. Another program's
// command that itself still runs has none, and nothing else needs its members: they are not
// read. A relative's members are, as they tell whether it runs; so are those of a command that
// has gone, whose job may be orphaned.
TEST(CommandTreeCounting, OnlyTheMembersOfRelativesAndOfGoneCommandsAreRead) {
  TreeRig rig;
  rig.resources->cores = {0};
  rig.processes->AddProcess(6, "/usr/bin/cat", 901);
  rig.Command(0, "cat", 6, 901, true, true);
  rig.Command(0, "cat", 8, 903, true, true);
  rig.processes->AddProcess(7, "/usr/bin/sleep", 902);
  rig.Command(0, "sleep", 7, 902, true, true);
  EXPECT_EQ(rig.Place(), std::nullopt) << "the running relative holds the core";
  const std::set<std::string> asked(rig.resources->procsQueries.begin(),
                                    rig.resources->procsQueries.end());
  EXPECT_EQ(asked,
            (std::set<std::string>{std::string(Parent) + "/" + ForCore(0, 8, 903, "cat"),
                                   std::string(Parent) + "/" + ForCore(0, 7, 902, "sleep")}));
}

// Quota holders count by the tree too: a deleted allocation registry admits no one beyond
// capacity, and the holders' lines are written again.
TEST(CommandTreeCounting, QuotaHoldersCountWithoutTheirLines) {
  TreeRig rig;
  rig.resources->cpuCount = 2;
  rig.configuration->quota = 100;
  rig.processes->AddChildCgroup(Parent, ForQuota(5, 900, "sh"), true);
  rig.processes->AddChildCgroup(Parent, ForQuota(6, 901, "nap"), true);
  rig.processes->AddChildCgroup(Parent, ForQuota(7, 902, "gone"), false);
  EXPECT_THROW(rig.manager.AssignQuotaCgroupForProcess("/usr/bin/sleep", 4242, 700, Parent,
                                                       After(std::chrono::milliseconds(120))),
               Exceptions::XRuntimeError);
  EXPECT_EQ(rig.fileSystem->Content(Registry::AllocationRegistryPath), "sh:5:900\nnap:6:901\n");
  EXPECT_EQ(rig.processes->ChildCgroups(Parent).count(ForQuota(7, 902, "gone")), 0u);
  rig.processes->SetCgroupPopulated(Parent, ForQuota(5, 900, "sh"), false);
  rig.manager.AssignQuotaCgroupForProcess("/usr/bin/sleep", 4242, 700, Parent,
                                          After(std::chrono::milliseconds(500)));
  EXPECT_EQ(rig.fileSystem->Content(Registry::AllocationRegistryPath),
            "nap:6:901\nsleep:4242:700\n");
}

}  // namespace
