#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "exceptions/XInvalidArgument.h"
#include "exceptions/XNullArgument.h"
#include "exceptions/XRuntimeError.h"
#include "exceptions/XSystemError.h"
#include "exceptions/XTimeoutError.h"
#include "tests/unit/cores/CoreRig.h"

namespace {

using Registry::CoreFilePath;
using Testing::CoreRig;
using Testing::FakeFileSystem;

constexpr const char* Sleep = "/usr/bin/sleep";

Interfaces::Deadline After(std::chrono::milliseconds delay) {
  return std::chrono::steady_clock::now() + delay;
}

const std::string SelfLine = "sleep:4242:700\n";

// The cores whose registry lock the selection took, in the order it took them.
std::vector<std::uint32_t> LockedCores(const CoreRig& rig) {
  std::vector<std::uint32_t> locked;
  for (const auto& operation : rig.fileSystem->operations) {
    for (std::uint32_t core = 0; core < 16; ++core) {
      if (operation.kind == "lock" && operation.path == CoreFilePath(core)) locked.push_back(core);
    }
  }
  return locked;
}

TEST(CoreManagerTest, ConstructorNamesTheFirstMissingService) {
  const CoreRig rig;
  const std::vector<std::string> names = {"configuration",   "fileSystem",     "processControl",
                                          "processIdentity", "managedCgroups", "cgroupPaths",
                                          "cpuAffinity",     "logger"};
  for (std::size_t missingFrom = 0; missingFrom < names.size(); ++missingFrom) {
    SCOPED_TRACE("services from " + names[missingFrom] + " on are null");
    const auto keep = [&](std::size_t index, auto service) {
      return index < missingFrom ? service : nullptr;
    };
    try {
      Cores::CoreManager manager(keep(0, rig.configuration), keep(1, rig.fileSystem),
                                 keep(2, rig.processControl()), keep(3, rig.processIdentity()),
                                 keep(4, rig.managedCgroups()), keep(5, rig.cgroupPaths()),
                                 keep(6, rig.cpuAffinity()), keep(7, rig.logger));
      FAIL() << "constructed";
    } catch (const Exceptions::XNullArgument& error) {
      EXPECT_EQ(error.what(),
                "Invalid argument: " + names[missingFrom] + ". Reason: cannot be null");
    }
  }
}

// Shared use: the candidate with the fewest related processes wins, the first one on a tie.
TEST(CoreSelectionTest, SharingChoosesTheFirstLeastLoadedCandidate) {
  struct Case {
    std::vector<int> loads;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0}, 4}, {{2, 0, 0}, 5}, {{1, 2, 0}, 6}, {{3, 1, 1}, 5}, {{1, 1, 2}, 4}};
  for (const auto& [loads, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(loads));
    CoreRig rig;
    rig.processes->SetParentPid(4000);
    rig.configuration->schemas["sleep"] = {4, 5, 6};
    rig.resources->cores = {0, 1, 2, 3, 4, 5, 6, 7};
    int pid = 100;
    for (std::uint32_t index = 0; index < 3; ++index) {
      for (int n = 0; n < loads[index]; ++n) rig.Run(4 + index, "sleep", pid++);
    }

    EXPECT_EQ(rig.manager.SelectCoreForProcess(Sleep, After(std::chrono::seconds(5))), expected);

    const std::string registry = rig.CoreFile(expected);
    ASSERT_GE(registry.size(), SelfLine.size());
    EXPECT_EQ(registry.substr(registry.size() - SelfLine.size()), SelfLine);
    EXPECT_TRUE(rig.logger->records.empty());
    // The command's cgroup names the launcher that forked the calling process.
    EXPECT_EQ(rig.processes->LauncherMarks(),
              (std::map<std::string, int>{
                  {"vantrelset/core" + std::to_string(expected) + "-4242-700-sleep", 4000}}));
  }
}

// Locks go in ascending core order whatever the candidate order, so launchers whose lists order
// shared cores differently cannot deadlock; the candidate order still wins the tie (core 6).
TEST(CoreSelectionTest, LocksAllCandidatesInAscendingOrderAroundScanAndRegistration) {
  CoreRig rig;
  rig.configuration->schemas["sleep"] = {6, 2, 4};
  rig.resources->cores = {0, 1, 2, 3, 4, 5, 6, 7};
  rig.Run(2, "sleep", 100);
  rig.fileSystem->AddFile(CoreFilePath(4), "sleep:101:1\n");  // ended long ago

  EXPECT_EQ(rig.manager.SelectCoreForProcess(Sleep, After(std::chrono::seconds(5))), 6u);

  const auto f6 = CoreFilePath(6), f2 = CoreFilePath(2), f4 = CoreFilePath(4);
  EXPECT_EQ(rig.OperationsWithoutWrites(),
            (std::vector<std::string>{"open " + f2, "lock " + f2, "open " + f4, "lock " + f4,
                                      "open " + f6, "lock " + f6, "append " + f6, "unlock " + f2,
                                      "close " + f2, "unlock " + f4, "close " + f4, "unlock " + f6,
                                      "close " + f6}));
  EXPECT_EQ(rig.CoreFile(6), SelfLine);
  EXPECT_EQ(rig.CoreFile(2), "sleep:100:1\n");
  EXPECT_EQ(rig.CoreFile(4), "") << "the scan prunes every candidate's file";
  EXPECT_EQ(rig.fileSystem->OpenDescriptors(), 0u);
}

TEST(CoreSelectionTest, ExclusiveUseTreatsUnrelatedProcessesAsFree) {
  CoreRig rig;
  rig.configuration->shareCore = false;
  rig.configuration->schemas["sleep"] = {0, 1};
  rig.resources->cores = {0, 1};
  rig.Run(0, "python3", 100);
  rig.Run(0, "sleepy", 101);
  rig.Run(1, "sleep", 102);

  EXPECT_EQ(rig.manager.SelectCoreForProcess(Sleep, After(std::chrono::seconds(5))), 0u);
  EXPECT_EQ(rig.CoreFile(0), "python3:100:1\nsleepy:101:1\n" + SelfLine);
}

// sleep and worker form a group; worker is configured for core 5 only, so a worker on core 6 is
// no load there, while the one on core 5 and the sleep on core 4 are.
TEST(CoreSelectionTest, GroupMembersCountOnlyOnTheirConfiguredCores) {
  CoreRig rig;
  rig.configuration->shareCore = false;
  rig.configuration->groups = {{"g", {"sleep", "worker"}}, {"other", {"cat"}}};
  rig.configuration->schemas = {{"sleep", {4, 5, 6}}, {"worker", {5}}, {"cat", {4, 5, 6}}};
  rig.resources->cores = {4, 5, 6};
  rig.Run(4, "sleep", 100);
  rig.Run(5, "worker", 101);
  rig.Run(6, "worker", 102);
  rig.Run(6, "cat", 103);

  EXPECT_EQ(rig.manager.SelectCoreForProcess(Sleep, After(std::chrono::seconds(5))), 6u);
}

// Without a core distribution every member may run anywhere, so the group's members are load
// on whichever core they run: with sharing disabled a second sleep, or a cat, must not join
// the sleep on core 0.
TEST(CoreSelectionTest, GroupMembersWithoutConfiguredCoresCountEverywhere) {
  CoreRig rig;
  rig.configuration->shareCore = false;
  rig.configuration->groups = {{"g", {"sleep", "cat"}}};
  rig.resources->cores = {0, 1, 2};
  rig.Run(0, "sleep", 100);
  rig.Run(1, "cat", 101);

  EXPECT_EQ(rig.manager.SelectCoreForProcess(Sleep, After(std::chrono::seconds(5))), 2u);
}

TEST(CoreSelectionTest, CandidateFallbacksAndTheirRecords) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> schema;
    std::vector<std::uint32_t> candidates;
    std::vector<std::string> records;
    std::optional<std::vector<std::uint32_t>> callerCpus = std::nullopt;
  };
  const std::string noCoresConfigured =
      "info: No specific cores were assigned to sleep in the configuration file. Using all "
      "available cores.";
  const std::vector<Case> cases = {
      {"no cores configured",
       {},
       {0, 1, 2},
       {"info: No specific cores were assigned to sleep in the configuration file. Using all "
        "available cores."}},
      {"a configured core is not available",
       {1, 9, 11, 2},
       {0, 1, 2},
       {"error: CoreAssignmentSchema contains invalid core ID: 9",
        "info: Ignoring CoreAssignmentSchema for process: /usr/bin/sleep and using all available "
        "cores."}},
      {"configured cores in their own order", {2, 0}, {2, 0}, {}},
      // A batch system's step or taskset gave the launcher some of the CPUs: it places within
      // them, and a binding that shares none with the candidates leaves them as they are.
      {"a bound caller is placed within its CPUs", {}, {1, 2}, {noCoresConfigured}, {{1, 2}}},
      {"configured cores narrowed by the caller's binding", {2, 0}, {0}, {}, {{0, 1}}},
      {"a binding outside the candidates", {}, {0, 1, 2}, {noCoresConfigured}, {{7}}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    CoreRig rig;
    if (!testCase.schema.empty()) rig.configuration->schemas["sleep"] = testCase.schema;
    rig.resources->cores = {0, 1, 2};
    rig.resources->callerCpus = testCase.callerCpus;
    // No core is idle, so every candidate is scanned; all counts are equal, so the first
    // candidate wins.
    for (std::uint32_t core = 0; core < 3; ++core) {
      rig.Run(core, "cat", 100 + static_cast<int>(core));
    }

    EXPECT_EQ(rig.manager.SelectCoreForProcess(Sleep, After(std::chrono::seconds(5))),
              testCase.candidates.front());

    auto ascending = testCase.candidates;
    std::sort(ascending.begin(), ascending.end());
    EXPECT_EQ(LockedCores(rig), ascending) << "every candidate is locked, in ascending order";
    EXPECT_EQ(rig.logger->records, testCase.records);
  }
}

// An idle core (no live entry of any name) is as good as a core gets, so the pass stops at the
// first one once every candidate before it in candidate order has been scanned: the cores after
// it are neither locked nor read.
TEST(CoreSelectionTest, FirstIdleCandidateEndsThePass) {
  struct Case {
    const char* what;
    bool share;
    std::vector<std::uint32_t> schema;
    std::vector<std::uint32_t> loaded;
    std::uint32_t expected;
    std::vector<std::uint32_t> locked;
  };
  const std::vector<Case> cases = {
      {"empty registries, sharing", true, {}, {}, 0, {0}},
      {"empty registries, exclusive use", false, {}, {}, 0, {0}},
      {"the first cores are busy", false, {}, {0, 1}, 2, {0, 1, 2}},
      {"an idle core after a loaded earlier candidate", true, {3, 1, 2}, {3}, 1, {1, 2, 3}},
      {"the lowest core idle but not the first candidate", true, {2, 0}, {}, 2, {0, 2}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    CoreRig rig;
    rig.configuration->shareCore = testCase.share;
    if (!testCase.schema.empty()) rig.configuration->schemas["sleep"] = testCase.schema;
    rig.resources->cores = {0, 1, 2, 3, 4, 5, 6, 7};
    int pid = 100;
    for (const auto core : testCase.loaded) rig.Run(core, "cat", pid++);

    EXPECT_EQ(rig.manager.SelectCoreForProcess(Sleep, After(std::chrono::seconds(5))),
              testCase.expected);

    EXPECT_EQ(LockedCores(rig), testCase.locked);
    EXPECT_EQ(rig.CoreFile(testCase.expected)
                  .substr(rig.CoreFile(testCase.expected).size() - SelfLine.size()),
              SelfLine);
    EXPECT_EQ(rig.fileSystem->OpenDescriptors(), 0u);
  }
}

// With sharing, a launcher that waits for a lock learns from the registries meanwhile, and under
// the locks asks about none of the processes it learnt: each is asked once.
TEST(CoreSelectionTest, SharingLauncherAsksOnceAboutEachProcessWhileWaitingForTheLocks) {
  CoreRig rig;
  rig.configuration->schemas["sleep"] = {0, 1, 2};
  rig.resources->cores = {0, 1, 2};
  rig.Run(0, "sleep", 100);
  rig.Run(1, "sleep", 101);
  rig.Run(1, "make", 102);
  rig.fileSystem->HoldLockElsewhere(CoreFilePath(0), 2);

  EXPECT_EQ(rig.manager.SelectCoreForProcess(Sleep, After(std::chrono::seconds(5))), 2u);

  // The other registries were read while the first lock was still refused.
  const auto operations = rig.OperationsWithoutWrites();
  const auto firstLock = std::find(operations.begin(), operations.end(), "lock " + CoreFilePath(0));
  EXPECT_NE(std::find(operations.begin(), firstLock, "open " + CoreFilePath(1)), firstLock);
  for (const int pid : {100, 101, 102}) EXPECT_EQ(rig.processes->probes[pid], 1) << pid;
  EXPECT_EQ(rig.CoreFile(2), SelfLine);
  EXPECT_EQ(rig.fileSystem->OpenDescriptors(), 0u);
}

// Without sharing, so that the waiting launcher reads nothing meanwhile and the operations are
// exactly the locks'.
TEST(CoreSelectionTest, LockNotTakenReleasesTheEarlierLocksAndPassesTheError) {
  CoreRig rig;
  rig.configuration->shareCore = false;
  rig.configuration->schemas["sleep"] = {0, 1, 2};
  rig.resources->cores = {0, 1, 2};
  // Core 0 is free but not idle, so the pass goes on to core 1.
  rig.Run(0, "cat", 100);
  rig.fileSystem->HoldLockElsewhere(CoreFilePath(1));

  try {
    rig.manager.SelectCoreForProcess(Sleep, After(std::chrono::seconds(5)));
    FAIL() << "a core was selected";
  } catch (const Exceptions::XTimeoutError& error) {
    EXPECT_STREQ(error.what(),
                 "Timeout reached while trying to acquire lock on file descriptor: 101, errno: 11 "
                 "(Resource temporarily unavailable)");
  }
  const auto f0 = CoreFilePath(0), f1 = CoreFilePath(1);
  EXPECT_EQ(rig.OperationsWithoutWrites(),
            (std::vector<std::string>{"open " + f0, "lock " + f0, "open " + f1, "close " + f1,
                                      "unlock " + f0, "close " + f0}));
  EXPECT_EQ(rig.fileSystem->OpenDescriptors(), 0u);
  EXPECT_TRUE(rig.logger->records.empty());
}

// A lock granted late lets the deadline pass before the next candidate's lock: the selection
// ran out of time and says so, with or without sharing, rather than blaming its caller's deadline.
TEST(CoreSelectionTest, DeadlinePassingBetweenTheLocksGivesUpTheSelection) {
  for (const bool share : {true, false}) {
    SCOPED_TRACE(share ? "sharing" : "exclusive use");
    CoreRig rig;
    rig.configuration->shareCore = share;
    rig.configuration->schemas["sleep"] = {0, 1};
    rig.resources->cores = {0, 1};
    // Core 0 is not idle, so the pass needs core 1's lock too.
    rig.Run(0, "cat", 100);
    rig.fileSystem->GrantLockLate(CoreFilePath(0), std::chrono::milliseconds(60));

    EXPECT_EQ(rig.manager.SelectCoreForProcess(Sleep, After(std::chrono::milliseconds(20))),
              std::nullopt);

    EXPECT_EQ(rig.logger->records, (std::vector<std::string>{"error: Unable to select a core "
                                                             "for: /usr/bin/sleep"}));
    EXPECT_TRUE(rig.fileSystem->HeldLocks().empty());
    EXPECT_EQ(rig.fileSystem->OpenDescriptors(), 0u);
    EXPECT_EQ(rig.CoreFile(0), "cat:100:1\n");
    EXPECT_EQ(rig.CoreFile(1), "");
  }
}

TEST(CoreSelectionTest, ExclusiveUseGivesUpAtTheDeadline) {
  CoreRig rig;
  rig.configuration->shareCore = false;
  rig.configuration->schemas["sleep"] = {0, 1};
  rig.resources->cores = {0, 1};
  rig.Run(0, "sleep", 100);
  rig.Run(1, "sleep", 101);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(160);

  EXPECT_EQ(rig.manager.SelectCoreForProcess(Sleep, deadline), std::nullopt);

  const auto end = std::chrono::steady_clock::now();
  EXPECT_GE(end, deadline);
  EXPECT_LT(end - start, std::chrono::seconds(3));
  EXPECT_EQ(rig.logger->records,
            std::vector<std::string>{"error: Unable to select a core for: /usr/bin/sleep"});
  std::size_t passes = 0;
  for (const auto& operation : rig.fileSystem->operations) {
    passes += operation.kind == "lock" && operation.path == CoreFilePath(0);
    EXPECT_NE(operation.kind, "write") << "a file that lost no line was rewritten";
  }
  EXPECT_GE(passes, 2u) << "each 50 ms pass rescans";
  EXPECT_LE(passes, 5u) << "passes are 50 ms apart";
  // Between passes the launcher waits for the processes that keep it from a core.
  EXPECT_GE(rig.processes->waits.size(), 1u);
  for (const auto& pids : rig.processes->waits) EXPECT_EQ(pids, (std::vector<int>{100, 101}));
  EXPECT_EQ(rig.CoreFile(0), "sleep:100:1\n");
  EXPECT_EQ(rig.CoreFile(1), "sleep:101:1\n");
  EXPECT_TRUE(rig.fileSystem->HeldLocks().empty());
  EXPECT_EQ(rig.fileSystem->OpenDescriptors(), 0u);
}

// A waiting launcher lets go of the locks between passes; a registry deleted, emptied or replaced
// meanwhile by someone who keeps no lines does not make it take the core of a process it saw
// running there, and the file gets that process's line back.
TEST(CoreSelectionTest, ExclusiveUseKeepsTheLinesItSawWhenTheRegistryLosesThem) {
  const std::vector<std::pair<std::string, std::function<void(FakeFileSystem&)>>> cases = {
      {"unlinked", [](FakeFileSystem& files) { files.Unlink(CoreFilePath(0)); }},
      {"truncated", [](FakeFileSystem& files) { files.AddFile(CoreFilePath(0), ""); }},
      {"replaced", [](FakeFileSystem& files) { files.ReplaceFile(CoreFilePath(0), "cat:7:7\n"); }},
  };
  for (const auto& [what, loseTheLines] : cases) {
    SCOPED_TRACE(what);
    CoreRig rig;
    rig.configuration->shareCore = false;
    rig.resources->cores = {0};
    rig.Run(0, "sleep", 100);
    auto& files = *rig.fileSystem;
    // In the second pass, between its open and its lock.
    files.OnNextLock(CoreFilePath(0), [&files, lose = loseTheLines] {
      files.OnNextLock(CoreFilePath(0), [&files, lose] { lose(files); });
    });

    EXPECT_EQ(rig.manager.SelectCoreForProcess(Sleep, After(std::chrono::milliseconds(250))),
              std::nullopt);
    EXPECT_THAT(rig.CoreFile(0), ::testing::EndsWith("sleep:100:1\n"));
    EXPECT_THAT(rig.CoreFile(0), ::testing::Not(::testing::HasSubstr(":4242:")));
    EXPECT_EQ(rig.fileSystem->OpenDescriptors(), 0u);
  }
}

// A waiting launcher holds the candidate locks only during a pass, so a launcher of an unrelated
// program may use those cores while it waits.
TEST(CoreSelectionTest, ExclusiveUseTakesACoreOnThePassAfterItsHolderEnded) {
  CoreRig rig;
  rig.configuration->shareCore = false;
  rig.configuration->schemas["sleep"] = {3};
  rig.resources->cores = {3};
  rig.Run(3, "sleep", 100);
  rig.processes->EndAfterProbes(100, 2);

  EXPECT_EQ(rig.manager.SelectCoreForProcess(Sleep, After(std::chrono::seconds(5))), 3u);
  EXPECT_EQ(rig.processes->probes[100], 3);
  EXPECT_EQ(rig.CoreFile(3), SelfLine);
  const std::string f3 = CoreFilePath(3);
  const std::vector<std::string> waitingPass = {"open " + f3, "lock " + f3, "unlock " + f3,
                                                "close " + f3};
  std::vector<std::string> expected = waitingPass;
  expected.insert(expected.end(), waitingPass.begin(), waitingPass.end());
  expected.insert(expected.end(),
                  {"open " + f3, "lock " + f3, "append " + f3, "unlock " + f3, "close " + f3});
  EXPECT_EQ(rig.OperationsWithoutWrites(), expected);
}

// A name with a colon or a line break would write a line that reads back as another entry, or
// two; it is recorded with '_' in their place and counted in that form.
TEST(CoreSelectionTest, NamesAreRecordedAndCountedWithColonsAndLineBreaksReplaced) {
  CoreRig rig;
  rig.configuration->shareCore = false;
  rig.resources->cores = {2, 3};
  rig.processes->AddProcess(100, "/usr/bin/sleep", 1);
  rig.fileSystem->AddFile(CoreFilePath(2), "x_y_z:100:1\n");

  EXPECT_EQ(rig.manager.SelectCoreForProcess("/opt/x:y\nz", After(std::chrono::seconds(5))), 3u);
  EXPECT_EQ(rig.CoreFile(3), "x_y_z:4242:700\n");
}

// Ties in the related count go to the core with the fewest live entries of any name, then to
// candidate order; the related count always decides first.
TEST(CoreSelectionTest, TiesGoToTheCoreWithTheFewestEntries) {
  struct Case {
    std::vector<int> related;
    std::vector<int> unrelated;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {{{0, 0, 0}, {2, 0, 1}, 5},
                                   {{0, 0, 0}, {1, 1, 1}, 4},
                                   {{0, 0, 0}, {3, 2, 2}, 5},
                                   {{1, 0, 0}, {0, 3, 2}, 6},
                                   {{0, 1, 1}, {3, 0, 0}, 4}};
  for (const bool share : {true, false}) {
    for (const auto& [related, unrelated, expected] : cases) {
      SCOPED_TRACE((share ? "shared " : "exclusive ") + ::testing::PrintToString(related) + " " +
                   ::testing::PrintToString(unrelated));
      CoreRig rig;
      rig.configuration->shareCore = share;
      rig.configuration->schemas["sleep"] = {4, 5, 6};
      rig.resources->cores = {0, 1, 2, 3, 4, 5, 6, 7};
      int pid = 100;
      for (std::uint32_t index = 0; index < 3; ++index) {
        for (int n = 0; n < related[index]; ++n) rig.Run(4 + index, "sleep", pid++);
        for (int n = 0; n < unrelated[index]; ++n)
          rig.Run(4 + index, "cat" + std::to_string(n), pid++);
      }

      EXPECT_EQ(rig.manager.SelectCoreForProcess(Sleep, After(std::chrono::seconds(5))), expected);
    }
  }
}

// With candidates to lock, a passed deadline is the lock's error, not a quiet "no core": the
// caller must see why, and nothing may be scanned or pruned without the locks.
TEST(CoreSelectionTest, PassedDeadlineFailsAtTheFirstLock) {
  for (const bool share : {true, false}) {
    SCOPED_TRACE(share ? "shared" : "exclusive");
    CoreRig rig;
    rig.configuration->shareCore = share;
    rig.configuration->schemas["sleep"] = {0, 1};
    rig.resources->cores = {0, 1};
    rig.Run(0, "sleep", 100);

    try {
      rig.manager.SelectCoreForProcess(Sleep, std::chrono::steady_clock::now());
      FAIL() << "a core was selected";
    } catch (const Exceptions::XInvalidArgument& error) {
      EXPECT_STREQ(error.what(),
                   "Invalid argument: deadline. Reason: deadline must be a future time point");
    }
    const auto f0 = CoreFilePath(0);
    EXPECT_EQ(rig.fileSystem->operations, (std::vector<Testing::FakeFileSystem::Operation>{
                                              {"open", f0, ""}, {"close", f0, ""}}));
    EXPECT_EQ(rig.CoreFile(0), "sleep:100:1\n");
    EXPECT_TRUE(rig.logger->records.empty());
  }
}

TEST(CoreSelectionTest, EmptyCandidateListSelectsNothing) {
  for (const bool share : {true, false}) {
    SCOPED_TRACE(share ? "shared, deadline ahead" : "exclusive, deadline passed");
    CoreRig rig;
    rig.configuration->shareCore = share;
    const auto deadline = share ? After(std::chrono::seconds(5)) : std::chrono::steady_clock::now();

    EXPECT_EQ(rig.manager.SelectCoreForProcess(Sleep, deadline), std::nullopt);

    EXPECT_TRUE(rig.fileSystem->operations.empty());
    EXPECT_EQ(rig.logger->records,
              (std::vector<std::string>{
                  "info: No specific cores were assigned to sleep in the configuration file. "
                  "Using all available cores.",
                  "error: Unable to select a core for: /usr/bin/sleep"}));
  }
}

TEST(CoreSelectionTest, RegistrationErrorsPassAndReleaseTheLocks) {
  CoreRig rig;
  rig.configuration->schemas["sleep"] = {0, 1};
  rig.resources->cores = {0, 1};
  rig.processes->FailOn("startTime", CoreRig::SelfPid,
                        std::make_exception_ptr(Exceptions::XSystemError(
                            std::make_error_code(std::errc::io_error), "stat")));

  EXPECT_THROW(rig.manager.SelectCoreForProcess(Sleep, After(std::chrono::seconds(5))),
               Exceptions::XSystemError);
  EXPECT_EQ(rig.CoreFile(0), "");
  EXPECT_TRUE(rig.fileSystem->HeldLocks().empty());
  EXPECT_EQ(rig.fileSystem->OpenDescriptors(), 0u);
}

// Two launchers' children, both registered but neither yet running the command: the second must
// see the first one's fresh line as live, or both would end up on one core.
TEST(CoreSelectionTest, FreshRegistrationsOfOtherLaunchersKeepTheirCore) {
  CoreRig rig;
  rig.configuration->shareCore = false;
  rig.configuration->schemas["sleep"] = {0, 1};
  rig.resources->cores = {0, 1};

  EXPECT_EQ(rig.manager.SelectCoreForProcess(Sleep, After(std::chrono::seconds(5))), 0u);
  rig.processes->AddProcess(4243, CoreRig::Launcher, 701);
  rig.processes->SetCurrentPid(4243);
  EXPECT_EQ(rig.manager.SelectCoreForProcess(Sleep, After(std::chrono::seconds(5))), 1u);

  EXPECT_EQ(rig.CoreFile(0), SelfLine);
  EXPECT_EQ(rig.CoreFile(1), "sleep:4243:701\n");
}

}  // namespace
