/*
 * Checks how a process is admitted to a CPU quota cgroup when the parent's capacity limits how
 * many may run at once. An admission checks the quota against the capacity, then makes passes
 * under the allocation lock: it drops ended holders and their cgroups, and either adds the new
 * process or waits and tries again until the deadline. The tests drive this through QuotaRig and
 * read the outcome from the registry file, the recorded cgroup calls, the log and the file
 * operations. An admitted process has to be added to the fake process manager by the test before
 * it counts as a live holder.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "exceptions/XInvalidArgument.h"
#include "exceptions/XRuntimeError.h"
#include "tests/unit/cores/CoreRig.h"

namespace {

using Registry::AllocationRegistryPath;
using Testing::CoreRig;

constexpr const char* Sleep = "/usr/bin/sleep";
constexpr const char* Parent = "vantrelset";

// Deadlines are points on the steady clock, so changes of the wall clock do not shift them.
Interfaces::Deadline After(std::chrono::milliseconds delay) {
  return std::chrono::steady_clock::now() + delay;
}

// Capacity is 100 % for each CPU, and the number of slots is capacity divided by quota, rounded
// down: QuotaRig(4, 150) has 400 / 150 = 2 slots.
struct QuotaRig : CoreRig {
  QuotaRig(std::uint32_t cpus, std::uint32_t quota) {
    resources->cpuCount = cpus;
    configuration->quota = quota;
  }
  // A live quota holder recorded in the allocation registry, with its cgroup.
  void Hold(int pid, std::uint64_t startTime, const std::string& executable = "/usr/bin/sleep") {
    processes->AddProcess(pid, executable, startTime);
    // The lines already there are written back in front of the new one, so two calls leave two
    // holders.
    fileSystem->AddFile(AllocationRegistryPath, Allocations() + "sleep:" + std::to_string(pid) +
                                                    ":" + std::to_string(startTime) + "\n");
    // Here the cgroup is named by pid and start time alone, such as 10-1, which is the shape the
    // cleanup removes once the holder is gone.
    processes->AddChildCgroup(Parent, std::to_string(pid) + "-" + std::to_string(startTime));
  }
  // Does not make the pid known to the fake process manager. A later admission would take the line
  // for that of an ended process unless the test adds it.
  void Admit(int pid, std::uint64_t startTime, Interfaces::Deadline deadline) {
    manager.AssignQuotaCgroupForProcess(Sleep, pid, startTime, Parent, deadline);
  }
  std::string Allocations() const { return fileSystem->Content(AllocationRegistryPath); }
};

// Matches 4 CPUs at 150 % only: two holders use 300 of 400, which leaves 100.
const std::string UnusedRecord =
    "info: CPU quota capacity leaves unused capacity for cgroup 'vantrelset'. Total capacity: "
    "400%, quota: 150%, max active managed processes: 2, unused capacity: 100%. Consider "
    "fine-tuning Vantrel_ManagedProcessCpuQuotaPercentage if this is unexpected.";

// 4 CPUs at 150 % each: room for two holders, 100 % left over; the third has to wait.
TEST(QuotaAssignmentTest, WorkedExample) {
  QuotaRig rig(4, 150);

  rig.Admit(42, 7, After(std::chrono::seconds(5)));

  // The CPU count is asked once, and for the parent cgroup, whose capacity is being shared.
  EXPECT_EQ(rig.resources->cpuCountQueries, std::vector<std::string>{Parent});
  EXPECT_EQ(rig.logger->records,
            (std::vector<std::string>{
                UnusedRecord,
                "info: PID: 42 assigned to quota cgroup: quota-42-7-sleep with quota: 150%"}));
  EXPECT_EQ(rig.processes->cgroupCalls,
            std::vector<std::string>{"add 42 vantrelset quota-42-7-sleep 150"});
  EXPECT_EQ(rig.Allocations(), "sleep:42:7\n");
  // The lock is released and the file closed before the admission returns.
  EXPECT_EQ(rig.OperationsWithoutWrites(),
            (std::vector<std::string>{std::string("open ") + AllocationRegistryPath,
                                      std::string("lock ") + AllocationRegistryPath,
                                      std::string("unlock ") + AllocationRegistryPath,
                                      std::string("close ") + AllocationRegistryPath}));

  // Makes the first holder live. Without it the next pass would drop sleep:42:7 and the slots
  // would not fill up.
  rig.processes->AddProcess(42, Sleep, 7);
  rig.Admit(43, 8, After(std::chrono::seconds(5)));
  rig.processes->AddProcess(43, Sleep, 8);
  EXPECT_EQ(rig.Allocations(), "sleep:42:7\nsleep:43:8\n");
  try {
    // A third holder would need 450 of 400 %, so this waits out its short deadline and fails.
    rig.Admit(44, 9, After(std::chrono::milliseconds(120)));
    FAIL() << "a third holder was admitted";
  } catch (const Exceptions::XRuntimeError& error) {
    EXPECT_STREQ(error.what(), "Unable to allocate CPU quota for: /usr/bin/sleep");
  }
  EXPECT_EQ(rig.processes->ChildCgroups(Parent),
            (std::set<std::string>{"quota-42-7-sleep", "quota-43-8-sleep"}));
  // The failed admission leaves neither a line nor a cgroup behind.
  EXPECT_EQ(rig.Allocations(), "sleep:42:7\nsleep:43:8\n");
  EXPECT_TRUE(rig.fileSystem->HeldLocks().empty());
  EXPECT_EQ(rig.fileSystem->OpenDescriptors(), 0u);
}

TEST(QuotaAssignmentTest, QuotaAboveCapacityIsRefusedBeforeAnythingIsLocked) {
  struct Case {
    std::uint32_t cpus;
    std::uint32_t quota;
    std::string message;
  };
  // 401 is one above the 400 of four CPUs; with no CPU the capacity is 0 and even 1 % is too much.
  const std::vector<Case> cases = {
      {4, 401,
       "Vantrel_ManagedProcessCpuQuotaPercentage (401) exceeds available capacity for cgroup "
       "'vantrelset' (400)."},
      {0, 1,
       "Vantrel_ManagedProcessCpuQuotaPercentage (1) exceeds available capacity for cgroup "
       "'vantrelset' (0)."},
  };
  for (const auto& [cpus, quota, message] : cases) {
    SCOPED_TRACE(message);
    QuotaRig rig(cpus, quota);
    try {
      rig.Admit(42, 7, After(std::chrono::seconds(5)));
      FAIL() << "admitted";
    } catch (const Exceptions::XRuntimeError& error) {
      EXPECT_EQ(error.what(), message);
    }
    // An empty operation log shows that the file was not even opened, so an impossible quota fails
    // at once instead of waiting for its deadline.
    EXPECT_TRUE(rig.fileSystem->operations.empty());
    EXPECT_TRUE(rig.processes->cgroupCalls.empty());
    EXPECT_TRUE(rig.logger->records.empty());
  }
}

TEST(QuotaAssignmentTest, NoQuotaIsRefusedBeforeAnythingIsTouched) {
  QuotaRig rig(4, 0);
  try {
    rig.Admit(42, 7, After(std::chrono::seconds(5)));
    FAIL() << "admitted";
  } catch (const Exceptions::XInvalidArgument& error) {
    // With a quota of 0 there is no number of holders that would fill the capacity, so it is
    // refused as an argument and not as a lack of room.
    EXPECT_STREQ(error.what(), "Invalid argument: quotaPercentage. Reason: must be greater than 0");
  }
  EXPECT_TRUE(rig.fileSystem->operations.empty());
  EXPECT_TRUE(rig.processes->cgroupCalls.empty());
}

// Capacity for exactly one holder: no unused-capacity record, and a second admission waits for
// the first holder until its deadline.
TEST(QuotaAssignmentTest, QuotaEqualToCapacityAdmitsOneHolder) {
  // 400 / 400 gives one slot with no remainder.
  QuotaRig rig(4, 400);
  rig.Admit(42, 7, After(std::chrono::seconds(5)));
  rig.processes->AddProcess(42, Sleep, 7);
  const auto start = std::chrono::steady_clock::now();
  // Kept in a variable so that the time of the failure can be compared with it.
  const auto deadline = start + std::chrono::milliseconds(160);

  try {
    rig.Admit(43, 8, deadline);
    FAIL() << "a second holder was admitted";
  } catch (const Exceptions::XRuntimeError& error) {
    EXPECT_STREQ(error.what(), "Unable to allocate CPU quota for: /usr/bin/sleep");
  }
  // The admission may not give up early: a full cgroup is an error only once the deadline has
  // passed.
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_EQ(rig.logger->records,
            std::vector<std::string>{
                "info: PID: 42 assigned to quota cgroup: quota-42-7-sleep with quota: 400%"});
  EXPECT_EQ(rig.processes->cgroupCalls,
            std::vector<std::string>{"add 42 vantrelset quota-42-7-sleep 400"});
  EXPECT_EQ(rig.Allocations(), "sleep:42:7\n");
  std::size_t writes = 0;
  // The comparison adds 1 for a write and 0 for any other operation.
  for (const auto& operation : rig.fileSystem->operations) writes += operation.kind == "write";
  EXPECT_EQ(writes, 1u) << "only the first admission writes; waiting passes drop nothing";
  // Between passes the admission waits for the holder whose end frees the slot.
  EXPECT_GE(rig.processes->waits.size(), 2u);
  for (const auto& pids : rig.processes->waits) EXPECT_EQ(pids, std::vector<int>{42});
  EXPECT_TRUE(rig.fileSystem->HeldLocks().empty());
  EXPECT_EQ(rig.fileSystem->OpenDescriptors(), 0u);
}

TEST(QuotaAssignmentTest, WaitingAdmissionSucceedsOnThePassAfterAHolderEnded) {
  QuotaRig rig(4, 200);
  rig.Hold(10, 1);
  rig.Hold(11, 1);
  // The first look at pid 10 still finds it running, the second finds it ended; the first pass is
  // therefore full and the second has room.
  rig.processes->EndAfterProbes(10, 1);
  const auto start = std::chrono::steady_clock::now();

  rig.Admit(42, 7, start + std::chrono::seconds(5));

  // Well below the deadline of five seconds, so the end of the holder let the process in and not
  // the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(rig.processes->probes[10], 2);
  // The ended holder's cgroup is removed before the new one is added.
  EXPECT_EQ(rig.processes->cgroupCalls,
            (std::vector<std::string>{"remove vantrelset 10-1",
                                      "add 42 vantrelset quota-42-7-sleep 200"}));
  EXPECT_EQ(rig.processes->ChildCgroups(Parent),
            (std::set<std::string>{"11-1", "quota-42-7-sleep"}));
  std::vector<std::string> writes;
  for (const auto& operation : rig.fileSystem->operations) {
    if (operation.kind == "write") writes.push_back(operation.content);
  }
  // Dropping pid 10 and adding pid 42 reach the file in a single write, so no reader sees the
  // state in between.
  EXPECT_EQ(writes, (std::vector<std::string>{"sleep:11:1\nsleep:42:7\n"}));
}

// A launch waiting for capacity holds the allocation lock only during its passes: stopped
// between them (Ctrl-Z), it holds up no other admission.
TEST(QuotaAssignmentTest, WaitingForCapacityHoldsNoLockBetweenPasses) {
  QuotaRig rig(4, 200);
  rig.Hold(10, 1);
  rig.Hold(11, 1);
  rig.processes->EndAfterProbes(10, 1);

  rig.Admit(42, 7, After(std::chrono::seconds(5)));

  std::vector<std::string> locking;
  for (const auto& operation : rig.fileSystem->operations) {
    if (operation.path == AllocationRegistryPath &&
        (operation.kind == "lock" || operation.kind == "unlock")) {
      locking.push_back(operation.kind);
    }
  }
  // Two passes, each with its own lock and unlock: the first finds both slots taken, the second
  // finds one free.
  EXPECT_EQ(locking, (std::vector<std::string>{"lock", "unlock", "lock", "unlock"}));
  ASSERT_EQ(rig.processes->waits.size(), 1u);
}

// Only cgroups this component names ("<pid>-<start time>") are cleaned up, and only when no
// live allocation holds them.
TEST(QuotaAssignmentTest, RemovesOnlyUnheldCgroupsOfTheQuotaShape) {
  struct Case {
    std::string child;
    bool removed;
  };
  // A name qualifies when it is digits, one dash and digits. A missing part, a letter, a space or
  // a second dash keeps the cgroup.
  const std::vector<Case> cases = {{"812-907", true}, {"0-0", true},   {"812", false},
                                   {"812-", false},   {"-907", false}, {"8a2-907", false},
                                   {"1-2-3", false},  {"-", false},    {"812-90 7", false},
                                   {"11-5", false} /* held by the live holder */};
  for (const auto& [child, removed] : cases) {
    SCOPED_TRACE("child cgroup '" + child + "'");
    // Four slots for one holder and the new process, so the admission succeeds on its first pass
    // and nothing is removed for want of room.
    QuotaRig rig(4, 100);
    rig.Hold(11, 5);
    rig.processes->AddChildCgroup(Parent, child);

    rig.Admit(42, 7, After(std::chrono::seconds(5)));

    const auto& calls = rig.processes->cgroupCalls;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "remove vantrelset " + child),
              removed ? 1 : 0);
    // The total counts the one add plus the expected removal, which also shows that the live
    // holder's own 11-5 stays in every case.
    EXPECT_EQ(calls.size(), removed ? 2u : 1u) << ::testing::PrintToString(calls);
  }
}

// The holder's child is registered before it executes the command, so it still runs the
// launcher; it holds its slot as long as its pid and start time match.
TEST(QuotaAssignmentTest, FreshHoldersStillRunningTheLauncherKeepTheirSlot) {
  for (const bool sameStart : {true, false}) {
    SCOPED_TRACE(sameStart ? "same start time" : "pid reused by another launcher");
    QuotaRig rig(4, 400);
    rig.Hold(11, 5);
    // Replaces the process that Hold added: same pid, now running the launcher, with start time 5
    // as recorded or 6 as a stranger.
    rig.processes->AddProcess(11, CoreRig::Launcher, sameStart ? 5 : 6);

    if (sameStart) {
      EXPECT_THROW(rig.Admit(42, 7, After(std::chrono::milliseconds(60))),
                   Exceptions::XRuntimeError);
      EXPECT_EQ(rig.Allocations(), "sleep:11:5\n");
      EXPECT_TRUE(rig.processes->cgroupCalls.empty());
    } else {
      // Start time 6 does not match the recorded 5, so the line is dropped, cgroup 11-5 is removed
      // and the single slot is free.
      rig.Admit(42, 7, After(std::chrono::seconds(5)));
      EXPECT_EQ(rig.Allocations(), "sleep:42:7\n");
      EXPECT_EQ(rig.processes->cgroupCalls,
                (std::vector<std::string>{"remove vantrelset 11-5",
                                          "add 42 vantrelset quota-42-7-sleep 400"}));
    }
  }
}

TEST(QuotaAssignmentTest, PassedDeadlineFailsAtTheLockAfterTheCapacityCheck) {
  QuotaRig rig(4, 150);
  try {
    // The deadline has already been reached by the time the lock compares it with the clock.
    rig.Admit(42, 7, std::chrono::steady_clock::now());
    FAIL() << "admitted";
  } catch (const Exceptions::XInvalidArgument& error) {
    EXPECT_STREQ(error.what(),
                 "Invalid argument: deadline. Reason: deadline must be a future time point");
  }
  // The record is logged after the capacity check, so its presence shows that the check came
  // before the failing lock.
  EXPECT_EQ(rig.logger->records, std::vector<std::string>{UnusedRecord});
  // Opened and closed without a lock in between: the descriptor is released although the lock was
  // refused.
  EXPECT_EQ(rig.OperationsWithoutWrites(),
            (std::vector<std::string>{std::string("open ") + AllocationRegistryPath,
                                      std::string("close ") + AllocationRegistryPath}));
  EXPECT_TRUE(rig.processes->cgroupCalls.empty());
}

TEST(QuotaAssignmentTest, CgroupErrorsPassUnchangedAndReleaseTheLock) {
  QuotaRig rig(4, 100);
  rig.Hold(11, 5);
  const std::string message =
      "Unable to configure subcgroup 'quota-42-7-sleep' for process with PID: 42. Reason: no "
      "cpuset.cpus";
  // The failure strikes when the process is put into its cgroup, while the allocation lock is
  // held.
  rig.processes->FailOn("add", 42, std::make_exception_ptr(Exceptions::XRuntimeError(message)));

  try {
    rig.Admit(42, 7, After(std::chrono::seconds(5)));
    FAIL() << "admitted";
  } catch (const Exceptions::XRuntimeError& error) {
    EXPECT_EQ(error.what(), message);
  }
  // No line for pid 42 remains, so the failed admission takes up no slot.
  EXPECT_EQ(rig.Allocations(), "sleep:11:5\n");
  EXPECT_TRUE(rig.fileSystem->HeldLocks().empty());
  EXPECT_EQ(rig.fileSystem->OpenDescriptors(), 0u);
  // 400 / 100 leaves nothing unused, and the assignment is logged only after it succeeded, so
  // there is no record at all.
  EXPECT_EQ(rig.logger->records.size(), 0u);
}

}  // namespace
