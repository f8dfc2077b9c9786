/*
 * Sets up small machines in a StatusRig, with cgroup files, registry files, processes and
 * settings, and checks what the status report makes of them. In the larger tests the settings are
 * loaded and described, GatherFacts combines them with the rig's services, and the same facts are
 * then checked directly and, in several tests, as text and JSON. Running commands are known from
 * two sources, the names of cgroups below vantrelset and the "name:pid:start time" lines of the
 * registry files in /tmp, and much of the code is about where these disagree. Everything has to be
 * in place before the facts are gathered. Smaller tests call DescribeCgroup or LoadSettings alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "status/GatherFacts.h"
#include "status/JsonReport.h"
#include "status/Settings.h"
#include "status/TextReport.h"
#include "tests/support/FakeMachine.h"
#include "tests/unit/status/StatusRig.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Several tests never add this file; their settings are then those of a missing file.
const std::string kAgentFile = "/etc/quorvane.d/agent.conf";

// Reads the file at the time of the call, so a test adds kAgentFile before it calls this.
Status::SettingsFacts SettingsOf(Testing::StatusRig& rig) {
  const auto loaded = Status::LoadSettings(rig.fileSystem, kAgentFile);
  return Status::DescribeSettings(*rig.fileSystem, kAgentFile, loaded);
}

// Keeps the order of the facts. The tests pick cores by position and not by number, so this list
// also shows which position belongs to which core.
std::vector<std::uint32_t> CoresOf(const Status::StatusFacts& facts) {
  std::vector<std::uint32_t> cores;
  for (const auto& core : facts.cores) cores.push_back(core.core);
  return cores;
}

TEST(GatherFacts, CoreModeOnCgroupV1) {
  Testing::StatusRig rig;
  rig.MakeV1Vantrelset("1-2,6");
  // Core 9 is neither on the host nor in vantrelset, to show that a configured core is reported
  // anyway. The bad Vantrel_ShareCore value is there to make one record.
  rig.fileSystem->AddFile(kAgentFile,
                          "Vantrel_CoreDistribution=sleep:9\nVantrel_ShareCore=maybe\n");
  rig.processManager.AddProcess(40, "/usr/bin/sleep", 1000);
  // The core is in the file's name, here core 1. Pid 40 runs with the start time of its line, so
  // that line is live; nothing runs as pid 41, so the second is stale.
  rig.fileSystem->AddFile("/tmp/core_pids_1.lock", "sleep:40:1000\nsleep:41:5\n");

  const auto facts = Status::GatherFacts(rig.Services(), SettingsOf(rig));

  EXPECT_EQ(facts.cgroup.version, 1);
  EXPECT_EQ(facts.cgroup.cpusetPath, "/sys/fs/cgroup/cpuset/vantrelset");
  EXPECT_EQ(facts.cgroup.cpuPath, "/sys/fs/cgroup/cpu/vantrelset");
  EXPECT_TRUE(facts.cgroup.exists);
  EXPECT_EQ(facts.cgroup.cpus, "1-2,6");
  EXPECT_EQ(facts.cgroup.mems, "0");
  EXPECT_THAT(facts.cgroup.missingQuotaControllers, IsEmpty());
  // The record is that of Vantrel_ShareCore=maybe; the out-of-range core 9 adds none at this
  // stage.
  EXPECT_EQ(facts.settings.records, 1u);
  EXPECT_EQ(facts.settings.coreDistribution.at("sleep"), std::vector<std::uint32_t>{9});
  // The cores a launcher may pick, those of vantrelset and the configured ones.
  EXPECT_THAT(CoresOf(facts), ElementsAre(0, 1, 2, 3, 6, 9));
  // Position 1 is core 1 because the host's cores 0 to 3 come first without a gap. Core 6 from
  // vantrelset and core 9 from the settings follow at positions 4 and 5.
  const auto& core1 = facts.cores[1].registry;
  ASSERT_EQ(core1.live.size(), 1u);
  EXPECT_EQ(core1.live[0].pid, 40);
  EXPECT_EQ(core1.staleLines, 1u);
  // Having no registry file is a state of its own, apart from a file with no live lines.
  EXPECT_EQ(facts.cores[0].registry.state, Status::RegistryState::Missing);
  // The report leaves the machine as it found it: the stale line of pid 41 is counted, not
  // removed.
  EXPECT_THAT(Testing::Changes(*rig.fileSystem), IsEmpty());
}

// Capacity counts the quota each holder's cgroup really has, out of 100 per CPU of vantrelset.
TEST(GatherFacts, QuotaHoldersWithTheirCgroupsAndCapacity) {
  Testing::StatusRig rig;
  rig.MakeV1Vantrelset("0-3");
  // The configured 150 applies to new launches. One holder below has 50 in its cgroup, which shows
  // that a holder's figure is not taken from here.
  rig.fileSystem->AddFile(kAgentFile, "Vantrel_ManagedProcessCpuQuotaPercentage=150\n");
  rig.processManager.AddProcess(50, "/usr/bin/sleep", 2000);
  rig.processManager.AddProcess(51, "/usr/bin/stress", 2100);
  // Quota mode has one registry for all its commands instead of one per core. No process 52
  // exists, so the third line is stale.
  rig.fileSystem->AddFile("/tmp/vantrel_allocations.lock",
                          "sleep:50:2000\nstress:51:2100\nsleep:52:7\n");
  // The percentage is quota over period: 150000 of 100000 microseconds is 150, and 50000 of 100000
  // is 50.
  for (const auto& [cgroup, quota] :
       {std::pair{"50-2000", "150000"}, std::pair{"51-2100", "50000"}}) {
    // These cgroups are named by pid and start time alone, so a holder's cgroup is found from its
    // registry line.
    const std::string directory = std::string("/sys/fs/cgroup/cpu/vantrelset/") + cgroup;
    rig.fileSystem->AddFile(directory + "/cpu.cfs_quota_us", std::string(quota) + "\n");
    rig.fileSystem->AddFile(directory + "/cpu.cfs_period_us", "100000\n");
  }

  const auto facts = Status::GatherFacts(rig.Services(), SettingsOf(rig));

  EXPECT_EQ(facts.settings.quotaPercentage, 150u);
  ASSERT_EQ(facts.quota.holders.size(), 2u);
  EXPECT_EQ(facts.quota.holders[0].command.cgroup, "vantrelset/50-2000");
  EXPECT_EQ(facts.quota.holders[0].quotaPercentage, 150u);
  EXPECT_EQ(facts.quota.holders[1].command.process.name, "stress");
  EXPECT_EQ(facts.quota.holders[1].quotaPercentage, 50u);
  EXPECT_EQ(facts.quota.registry.staleLines, 1u);
  // 150 + 50 = 200. The stale line adds nothing; taking the configured 150 for each of the three
  // lines would give 450.
  EXPECT_EQ(facts.quota.usedPercentage, 200u);
  // Four CPUs, 0-3, at 100 each.
  EXPECT_EQ(facts.quota.totalPercentage, 400u);
  EXPECT_THAT(Testing::Changes(*rig.fileSystem), IsEmpty());
}

// The cgroup tree against the registry lines, as a launch weighs them: the tree holds where it
// has the command's cgroup, the pid and start time where it has none.
TEST(GatherFacts, EachCoresCommandsFromTheTreeAndTheRegistryMarkedWhereTheyDisagree) {
  Testing::StatusRig rig;
  rig.MakeV1Vantrelset("0-3");
  // The member list tells whether a command still runs: with a pid in it the cgroup is in use, and
  // empty it has ended. Only the cpuset hierarchy is filled, so CPU time, memory and limits come
  // out as unknown further down.
  const auto addCgroup = [&](const std::string& cgroup, const std::string& members) {
    rig.fileSystem->AddFile("/sys/fs/cgroup/cpuset/vantrelset/" + cgroup + "/cgroup.procs",
                            members);
  };
  // Both agree.
  rig.processManager.AddProcess(40, "/usr/bin/sleep", 1000);
  rig.processDetails.commandLines[40] = {"sleep", "600"};
  addCgroup("core1-40-1000-sleep", "40\n");
  // Runs with no line: its registry lost it. Its program is read back from the cgroup's name.
  rig.processManager.AddProcess(41, "/opt/my job", 1100);
  // The blank in the program's name is written as %20 in the cgroup's name. The report shows "my
  // job" as the name and keeps the cgroup's path in its written form.
  addCgroup("core1-41-1100-my%20job", "41\n");
  // A line of an earlier launcher: no cgroup, live by its pid.
  rig.processManager.AddProcess(42, "/usr/bin/make", 1200);
  // Ended, its cgroup still there: the line is stale though the pid runs again.
  rig.processManager.AddProcess(43, "/usr/bin/sleep", 1300);
  // The process added above matches the pid and start time of the registry line, so a judgement by
  // pid alone would wrongly call this command live.
  addCgroup("core1-43-1300-sleep", "");
  // Of another pid namespace: the tree says it runs, the pid here is another process's.
  rig.processDetails.commandLines[44] = {"someone", "else"};
  // The member, 4, is not the 44 of the name. A member is enough for the command to count as
  // running, but the command line set for pid 44 belongs to another process and must not be shown
  // as this one's.
  addCgroup("core1-44-1400-sleep", "4\n");
  // There is no line for pid 41. The order of the lines matters, as the expected commands follow
  // it.
  rig.fileSystem->AddFile("/tmp/core_pids_1.lock",
                          "sleep:40:1000\nmake:42:1200\nsleep:43:1300\nsleep:44:1400\n");
  // A whole registry gone under a running command, on a core vantrelset has lost since.
  rig.processManager.AddProcess(50, "/usr/bin/sleep", 2000);
  // No registry file is made for core 7, and vantrelset is 0-3, so this cgroup's name is the one
  // thing that brings the core into the report.
  addCgroup("core7-50-2000-sleep", "50\n");
  // Not the launcher's, and never counted.
  addCgroup("something-else", "60\n");

  const auto facts = Status::GatherFacts(rig.Services(), SettingsOf(rig));

  // The parts of a command's facts that this test compares. The defaulted equality lets whole
  // lists be compared at once, so a surplus command or a wrong order fails too.
  struct Seen {
    std::int32_t pid;
    std::string name;
    std::string cgroup;
    bool inTree;
    // Optional, so that having no answer differs from false; each expected entry below has an
    // answer.
    std::optional<bool> inRegistry;
    std::vector<std::string> commandLine;
    bool operator==(const Seen&) const = default;
  };
  const auto seen = [](const Status::CoreFacts& core) {
    std::vector<Seen> all;
    for (const auto& command : core.commands) {
      all.push_back({command.process.pid, command.process.name, command.cgroup, command.inTree,
                     command.inRegistry, command.process.commandLine});
    }
    return all;
  };
  // Core 7 is the fifth entry, which is why it is cores[4] below.
  EXPECT_THAT(CoresOf(facts), ElementsAre(0, 1, 2, 3, 7));
  // Commands with a registry line come first, in the order of the file: 40, 42, 44. Pid 41, known
  // from the tree alone, follows them. Pid 43 is absent although a process with that pid and start
  // time runs, because its cgroup is empty.
  EXPECT_EQ(seen(facts.cores[1]),
            (std::vector<Seen>{
                {40, "sleep", "vantrelset/core1-40-1000-sleep", true, true, {"sleep", "600"}},
                {42, "make", "", false, true, {}},
                {44, "sleep", "vantrelset/core1-44-1400-sleep", true, true, {}},
                {41, "my job", "vantrelset/core1-41-1100-my%20job", true, false, {}},
            }));
  // The stale line is that of pid 43, dropped from the list above.
  EXPECT_EQ(facts.cores[1].registry.staleLines, 1u);
  EXPECT_EQ(seen(facts.cores[4]),
            (std::vector<Seen>{{50, "sleep", "vantrelset/core7-50-2000-sleep", true, false, {}}}));
  EXPECT_EQ(facts.cores[4].registry.state, Status::RegistryState::Missing);

  // The 4 live are the three commands with a valid line plus pid 41. Pid 42 has no cgroup line
  // under it, as no cgroup of its own was found, and carries the mark that it was judged by its
  // pid.
  const auto text = Status::RenderText(facts);
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "  core 1: 4 live, 1 stale line; 1 with no registry line; 1 not in the "
                        "cgroup tree\n"
                        "    sleep  pid 40  running 1m40s  sleep 600\n"
                        "      cgroup vantrelset/core1-40-1000-sleep  1 process  CPU unknown  "
                        "memory unknown  limits: memory unknown, tasks unknown\n"
                        "    make  pid 42  running 2m00s  (no command line)  [not in the cgroup "
                        "tree: judged by its pid]\n"
                        "    sleep  pid 44  running 2m20s  (no command line)\n"
                        "      cgroup vantrelset/core1-44-1400-sleep  1 process  CPU unknown  "
                        "memory unknown  limits: memory unknown, tasks unknown\n"
                        "    my job  pid 41  running 1m50s  (no command line)  [no registry "
                        "line]\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("  core 7: 1 live, no registry file; 1 with no registry "
                                         "line\n"));
  // The JSON list has the order checked above: live[0] is pid 40, live[1] is pid 42 with no
  // cgroup, and live[3] is pid 41 with no line.
  const auto json = nlohmann::json::parse(Status::RenderJson(facts)).at("cores");
  EXPECT_EQ(json[1].at("liveCount"), 4);
  EXPECT_EQ(json[1].at("notInRegistry"), 1);
  EXPECT_EQ(json[1].at("notInTree"), 1);
  EXPECT_EQ(json[1].at("live")[1].at("cgroup"), nullptr);
  // A line with no cgroup of its own has no figures to show, which is not none.
  EXPECT_EQ(json[1].at("live")[1].at("processes"), nullptr);
  EXPECT_EQ(json[1].at("live")[0].at("processes"), 1);
  EXPECT_EQ(json[1].at("live")[3].at("inRegistry"), false);
  EXPECT_EQ(json[1].at("live")[0].at("inTree"), true);
  EXPECT_THAT(Testing::Changes(*rig.fileSystem), IsEmpty());
}

// Each command's figures and limits come from its cgroup as the launcher reads them; what the
// host does not count (no cpuacct, memory or pids hierarchy on v1, no controller passed on
// on v2) is unknown, in the text and as null, never 0, and "no limit" is told apart from it.
TEST(GatherFacts, EachCommandsCgroupFiguresAndLimits) {
  // One cgroup layout with the same command in it, and how its figures must read in both reports.
  struct Case {
    std::string what;
    bool v2;
    // The files of the core-mode command's cgroup, below its directory in each hierarchy.
    std::vector<std::pair<std::string, std::string>> files;
    // The end of the cgroup line, from the process count on; the part before it is the same for
    // all cases.
    std::string text;
    // The fields to compare, not the whole object. Null stands for unknown and the string "max"
    // for no limit.
    nlohmann::json json;
  };
  // On v2 there is one tree, so this is a full path. On v1 each hierarchy has a directory of its
  // own for the command, so the next constant is a suffix to be put after the hierarchy's path.
  const std::string v2 = "/sys/fs/cgroup/vantrelset/core1-40-1000-sleep/";
  const std::string v1 = "/vantrelset/core1-40-1000-sleep/";
  // cpuacct.usage is in nanoseconds: 83000000000 is 83 seconds, shown as 1m23s and as 83000000
  // microseconds. 5452595 bytes over 1048576 is 5.2 MiB, and 67108864 is 64 MiB. The 7
  // microseconds on v2 round to 0.00s in the text but stay 7 in JSON. Where a limit hierarchy
  // exists on v1 but the command has no limit file in it, the limit is "none"; without the
  // hierarchy it is "unknown". A memory.current of 0 is a measured 0 B, not unknown.
  const std::vector<Case> cases = {
      {"v1 with every hierarchy and both limits",
       false,
       {{"/sys/fs/cgroup/cpuacct/cgroup.procs", ""},
        {"/sys/fs/cgroup/cpuacct" + v1 + "cpuacct.usage", "83000000000\n"},
        {"/sys/fs/cgroup/memory/cgroup.procs", ""},
        {"/sys/fs/cgroup/memory" + v1 + "memory.usage_in_bytes", "5452595\n"},
        {"/sys/fs/cgroup/memory" + v1 + "memory.limit_in_bytes", "67108864\n"},
        {"/sys/fs/cgroup/pids/cgroup.procs", ""},
        {"/sys/fs/cgroup/pids" + v1 + "pids.max", "20\n"}},
       "2 processes  CPU 1m23s  memory 5.2 MiB  limits: memory 64 MiB, tasks 20",
       {{"processes", 2},
        {"cpuMicroseconds", 83000000},
        {"memoryBytes", 5452595},
        {"memoryLimitBytes", 67108864},
        {"taskLimit", 20}}},
      {"v1 with the limit hierarchies, no limit set",
       false,
       {{"/sys/fs/cgroup/memory/cgroup.procs", ""}, {"/sys/fs/cgroup/pids/cgroup.procs", ""}},
       "2 processes  CPU unknown  memory unknown  limits: memory none, tasks none",
       {{"processes", 2},
        {"cpuMicroseconds", nullptr},
        {"memoryBytes", nullptr},
        {"memoryLimitBytes", "max"},
        {"taskLimit", "max"}}},
      {"v1 with neither limit hierarchy",
       false,
       {},
       "2 processes  CPU unknown  memory unknown  limits: memory unknown, tasks unknown",
       {{"processes", 2},
        {"cpuMicroseconds", nullptr},
        {"memoryBytes", nullptr},
        {"memoryLimitBytes", nullptr},
        {"taskLimit", nullptr}}},
      {"v2 with memory and pids passed on",
       true,
       {{v2 + "cpu.stat", "usage_usec 420000\nuser_usec 400000\n"},
        {v2 + "memory.current", "0\n"},
        {v2 + "memory.max", "max\n"},
        {v2 + "pids.max", "20\n"}},
       "2 processes  CPU 0.42s  memory 0 B  limits: memory none, tasks 20",
       {{"processes", 2},
        {"cpuMicroseconds", 420000},
        {"memoryBytes", 0},
        {"memoryLimitBytes", "max"},
        {"taskLimit", 20}}},
      {"v2 without memory and pids passed on",
       true,
       {{v2 + "cpu.stat", "usage_usec 7\n"}},
       "2 processes  CPU 0.00s  memory unknown  limits: memory unknown, tasks unknown",
       {{"processes", 2},
        {"cpuMicroseconds", 7},
        {"memoryBytes", nullptr},
        {"memoryLimitBytes", nullptr},
        {"taskLimit", nullptr}}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    Testing::StatusRig rig;
    if (testCase.v2) {
      // The cgroup.controllers file at the root marks the host as v2; the v1 branch makes none.
      rig.fileSystem->AddFile("/sys/fs/cgroup/cgroup.controllers", "cpuset cpu memory pids\n");
      rig.fileSystem->AddFile("/sys/fs/cgroup/vantrelset/cpuset.cpus", "0-3\n");
      rig.fileSystem->AddFile("/sys/fs/cgroup/vantrelset/cpuset.mems", "0\n");
      // On v2 the kernel says here whether a cgroup or one below it has live processes, so it is
      // kept in step with the member list on the next line.
      rig.fileSystem->AddFile(v2 + "cgroup.events", "populated 1\nfrozen 0\n");
      rig.fileSystem->AddFile(v2 + "cgroup.procs", "40\n41\n");
    } else {
      rig.MakeV1Vantrelset("0-3");
      // Two members, as on v2, give the "2 processes" of every case. Pid 41 is a further process
      // in the command's cgroup and is not listed as a command.
      rig.fileSystem->AddFile("/sys/fs/cgroup/cpuset" + v1 + "cgroup.procs", "40\n41\n");
    }
    for (const auto& [path, content] : testCase.files) rig.fileSystem->AddFile(path, content);
    rig.processManager.AddProcess(40, "/usr/bin/sleep", 1000);
    // The line agrees with the cgroup in pid and start time, so no mark about a disagreement may
    // follow the command line in the text.
    rig.fileSystem->AddFile("/tmp/core_pids_1.lock", "sleep:40:1000\n");

    const auto facts = Status::GatherFacts(rig.Services(), SettingsOf(rig));

    // The line break at the end is part of the match, so nothing may follow the task limit.
    EXPECT_THAT(Status::RenderText(facts),
                ::testing::HasSubstr("    sleep  pid 40  running 1m40s  (no command line)\n"
                                     "      cgroup vantrelset/core1-40-1000-sleep  " +
                                     testCase.text + "\n"));
    const auto command = nlohmann::json::parse(Status::RenderJson(facts))["cores"][1]["live"][0];
    // A lookup with at() throws when the field is missing, so an unknown figure must be present as
    // null and cannot just be left out.
    for (const auto& [field, value] : testCase.json.items()) {
      EXPECT_EQ(command.at(field), value) << field;
    }
    EXPECT_THAT(Testing::Changes(*rig.fileSystem), IsEmpty());
  }
}

// A holder whose line is gone still takes its quota; one of an earlier launcher keeps its
// "<pid>-<start time>" cgroup, which the tree does not name.
TEST(GatherFacts, QuotaHoldersFromTheTreeAndTheRegistry) {
  Testing::StatusRig rig;
  // Two CPUs give a capacity of 200%.
  rig.MakeV1Vantrelset("0-1");
  // Members go into the cpuset hierarchy, quota and period into the cpu hierarchy, as v1 keeps
  // them apart. 50000 of 100000 is 50% for each holder.
  const auto holder = [&](const std::string& cgroup, const std::string& members) {
    rig.fileSystem->AddFile("/sys/fs/cgroup/cpuset/vantrelset/" + cgroup + "/cgroup.procs",
                            members);
    rig.fileSystem->AddFile("/sys/fs/cgroup/cpu/vantrelset/" + cgroup + "/cpu.cfs_quota_us",
                            "50000\n");
    rig.fileSystem->AddFile("/sys/fs/cgroup/cpu/vantrelset/" + cgroup + "/cpu.cfs_period_us",
                            "100000\n");
  };
  rig.processManager.AddProcess(50, "/usr/bin/sleep", 2000);
  holder("quota-50-2000-sleep", "50\n");
  rig.processManager.AddProcess(51, "/usr/bin/sleep", 2100);
  holder("quota-51-2100-sleep", "51\n");
  rig.processManager.AddProcess(52, "/usr/bin/sleep", 2200);
  // Without the "quota-" prefix and a program name the tree does not list this cgroup. It is found
  // through the line of pid 52 below.
  holder("52-2200", "52\n");
  // Pid 51 has no line, so its cgroup's name is what keeps its quota in the sum.
  rig.fileSystem->AddFile("/tmp/vantrel_allocations.lock", "sleep:50:2000\nsleep:52:2200\n");

  const auto facts = Status::GatherFacts(rig.Services(), SettingsOf(rig));

  // Holders with a line come first, in the order of the file, 50 and 52; pid 51, known from the
  // tree, is last.
  ASSERT_EQ(facts.quota.holders.size(), 3u);
  // std::tie holds references, so the three names refer to the holders inside facts and copy
  // nothing. Their order must follow that of the list.
  const auto& [agreed, earlier, unlined] =
      std::tie(facts.quota.holders[0], facts.quota.holders[1], facts.quota.holders[2]);
  EXPECT_EQ(agreed.command.cgroup, "vantrelset/quota-50-2000-sleep");
  EXPECT_TRUE(agreed.command.inTree);
  EXPECT_EQ(earlier.command.cgroup, "vantrelset/52-2200");
  EXPECT_FALSE(earlier.command.inTree);
  EXPECT_EQ(unlined.command.process.pid, 51);
  // Compared with false and not merely tested for it, so that a value with no answer would not
  // pass.
  EXPECT_EQ(unlined.command.inRegistry, false);
  EXPECT_EQ(unlined.quotaPercentage, 50u);
  // 3 x 50. Leaving out the holder with no line, or the one the tree does not name, would give 100
  // and make the capacity look freer than it is.
  EXPECT_EQ(facts.quota.usedPercentage, 150u);
  const auto text = Status::RenderText(facts);
  EXPECT_THAT(text,
              ::testing::HasSubstr("Quota holders: 3 live, 0 stale lines; 1 with no registry "
                                   "line; 1 not in the cgroup tree; capacity used 150% of 200%\n"));
  // The tree's holders with their cgroups' figures; the earlier launcher's cgroup has its quota
  // only, as its processes are not counted in the cpuset hierarchy.
  EXPECT_THAT(text, ::testing::HasSubstr("      cgroup vantrelset/quota-50-2000-sleep  quota 50%  "
                                         "1 process  CPU unknown  memory unknown  limits: "
                                         "memory unknown, tasks unknown\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("      cgroup vantrelset/52-2200  quota 50%\n"));
  EXPECT_THAT(Testing::Changes(*rig.fileSystem), IsEmpty());
}

// Quota mode needs both cpuset and cpu for the cgroups of its commands; each case takes away a
// different part of that.
TEST(GatherFacts, ControllersQuotaModeLacks) {
  struct Case {
    std::string what;
    // Gets a rig with no cgroup files, so a case describes its whole host, and the last one leaves
    // it bare.
    std::function<void(Testing::StatusRig&)> arrange;
    std::vector<std::string> missing;
  };
  // On v2 it is vantrelset's cgroup.subtree_control that counts, not what the root offers: in the
  // second case the root lists cpu, yet cpu is missing since it is not handed down. The order of
  // the names in that file does not matter. On v1 a cpu hierarchy without vantrelset in it is as
  // good as none.
  const std::vector<Case> cases = {
      {"v2 with both controllers handed down",
       [](auto& rig) {
         rig.fileSystem->AddFile("/sys/fs/cgroup/cgroup.controllers", "cpuset cpu\n");
         rig.fileSystem->AddFile("/sys/fs/cgroup/vantrelset/cpuset.cpus", "0-1\n");
         rig.fileSystem->AddFile("/sys/fs/cgroup/vantrelset/cgroup.subtree_control",
                                 "cpu cpuset\n");
       },
       {}},
      {"v2 with cpuset only",
       [](auto& rig) {
         rig.fileSystem->AddFile("/sys/fs/cgroup/cgroup.controllers", "cpuset cpu\n");
         rig.fileSystem->AddFile("/sys/fs/cgroup/vantrelset/cpuset.cpus", "0-1\n");
         rig.fileSystem->AddFile("/sys/fs/cgroup/vantrelset/cgroup.subtree_control", "cpuset\n");
       },
       {"cpu"}},
      {"v1 without vantrelset in the cpu hierarchy",
       [](auto& rig) {
         rig.fileSystem->AddFile("/sys/fs/cgroup/cpuset/vantrelset/cpuset.cpus", "0\n");
         rig.fileSystem->AddDirectory("/sys/fs/cgroup/cpu");
       },
       {"cpu"}},
      {"no vantrelset at all", [](auto&) {}, {"cpuset", "cpu"}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    Testing::StatusRig rig;
    testCase.arrange(rig);
    // Describes the cgroup alone, so no settings or registries are needed.
    const auto cgroup = Status::DescribeCgroup(rig.Services());
    EXPECT_EQ(cgroup.missingQuotaControllers, testCase.missing);
  }
}

TEST(GatherFacts, AMissingVantrelsetSaysHowToMakeIt) {
  Testing::StatusRig rig;
  // The two empty hierarchies are enough to tell version 1, so the problem reported is the missing
  // vantrelset and not a missing cgroup file system.
  rig.fileSystem->AddDirectory("/sys/fs/cgroup/cpuset");
  rig.fileSystem->AddDirectory("/sys/fs/cgroup/cpu");
  const auto cgroup = Status::DescribeCgroup(rig.Services());
  EXPECT_EQ(cgroup.version, 1);
  EXPECT_FALSE(cgroup.exists);
  // One problem, although vantrelset is missing from the cpu hierarchy as well: the same command
  // makes both, so the advice is given once.
  EXPECT_THAT(cgroup.problems,
              ElementsAre("/sys/fs/cgroup/cpuset/vantrelset does not exist: run vantrel-setup "
                          "(scripts/setup-vantrelset.sh in a checkout) as root"));
}

// Neither the v2 marker nor a v1 hierarchy: the report does not guess a version.
TEST(GatherFacts, NoCgroupFileSystemIsNoVersion) {
  Testing::StatusRig rig;
  // The mount point is there but empty. Its existence alone must not be read as either version.
  rig.fileSystem->AddDirectory("/sys/fs/cgroup");
  const auto cgroup = Status::DescribeCgroup(rig.Services());
  // A value of its own for having found no version, so callers must not treat the field as always
  // 1 or 2.
  EXPECT_EQ(cgroup.version, Status::NoCgroupFileSystem);
  EXPECT_FALSE(cgroup.exists);
  EXPECT_THAT(cgroup.problems,
              ElementsAre("no cgroup file system: neither cgroup v2 nor a cpuset or cpu "
                          "hierarchy of cgroup v1 is mounted below /sys/fs/cgroup"));
}

// The make-up core selection uses, with the commands placed per package and node, in both
// forms; a level the machine lacks reads "none".
TEST(GatherFacts, TheMachinesMakeUpWithThePlacedCommandsPerPackageAndNode) {
  Testing::StatusRig rig;
  rig.MakeV1Vantrelset("0-7");
  // The rig's host has cores 0 to 3, so the answer is widened to the eight CPUs of this machine.
  // ON_CALL sets what is returned without demanding a number of calls.
  ON_CALL(rig.cpuAffinity, GetAvailableCores())
      .WillByDefault(::testing::Return(std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  // The machine this makes can be read from the expected text: eight CPUs in two packages,
  // siblings four apart, two nodes that match the packages, no last-level caches, and CPU 7
  // isolated.
  Testing::FakeMachine::Of(2, 2, 2, 0, 1, "7").Install(*rig.fileSystem);
  rig.processManager.AddProcess(40, "/usr/bin/sleep", 1000);
  rig.processManager.AddProcess(41, "/usr/bin/sleep", 1001);
  // One command on core 1 and one on core 6, in different packages, so that each package and node
  // must count exactly one and a mix-up would show.
  rig.fileSystem->AddFile("/tmp/core_pids_1.lock", "sleep:40:1000\n");
  rig.fileSystem->AddFile("/tmp/core_pids_6.lock", "sleep:41:1001\n");

  const auto facts = Status::GatherFacts(rig.Services(), SettingsOf(rig));

  const auto text = Status::RenderText(facts);
  // Core 1 falls in 0-1,4-5 and core 6 in 2-3,6-7. The CPU numbers of a package are not
  // contiguous, since the siblings of 0 and 1 are 4 and 5.
  EXPECT_THAT(text, ::testing::HasSubstr("Topology\n"
                                         "  SMT siblings:       0,4  1,5  2,6  3,7\n"
                                         "  packages:           0-1,4-5 (1 placed)  2-3,6-7 "
                                         "(1 placed)\n"
                                         "  NUMA nodes:         node 0: 0-1,4-5 (1 placed)  node "
                                         "1: 2-3,6-7 (1 placed)\n"
                                         "  last-level caches:  none\n"
                                         "  isolated CPUs:      7\n"));
  const auto json = nlohmann::json::parse(Status::RenderJson(facts)).at("topology");
  // The whole object is compared, so an added field fails here as well. The caches that read
  // "none" in the text are an empty list in JSON.
  EXPECT_EQ(json, nlohmann::json::parse(R"({
    "smtSiblings": ["0,4", "1,5", "2,6", "3,7"],
    "packages": [{"cpus": "0-1,4-5", "placed": 1}, {"cpus": "2-3,6-7", "placed": 1}],
    "nodes": [{"node": 0, "cpus": "0-1,4-5", "placed": 1},
              {"node": 1, "cpus": "2-3,6-7", "placed": 1}],
    "lastLevelCaches": [],
    "isolated": "7"})"));
  EXPECT_THAT(Testing::Changes(*rig.fileSystem), IsEmpty());
}

TEST(Settings, AnInvalidQuotaIsTheRefusalTheLauncherRecords) {
  Testing::StatusRig rig;
  // Zero is a well-formed number but out of range, and so gets another message than "50%", which
  // fails for the character after its digits.
  rig.fileSystem->AddFile(kAgentFile, "Vantrel_ManagedProcessCpuQuotaPercentage=0\n");
  const auto loaded = Status::LoadSettings(rig.fileSystem, kAgentFile);
  // A refused file leaves no configuration object, so a caller has to look at the refusal before
  // it uses the pointer.
  EXPECT_EQ(loaded.configuration, nullptr);
  const std::string text =
      "Vantrel_ManagedProcessCpuQuotaPercentage must be greater than 0. Got: 0.";
  // The same text appears as the refusal and as the error record; the record also has the line, 1,
  // which the refusal does not carry.
  EXPECT_EQ(loaded.refusal, text);
  EXPECT_THAT(loaded.records, ElementsAre(Status::Record{"error", text, 1}));
}

}  // namespace
