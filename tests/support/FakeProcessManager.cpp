/*
 * Answers process and cgroup questions from tables that a test fills, and updates them when the
 * code under test adds or removes a cgroup or stops a process. Liveness goes through
 * IsProcessAlive, which counts the probe and may end the process after a preset number of them;
 * the start-time queries build on it, while RequireAlive, ProcessKill and WaitForAnyEnd read the
 * table without counting. ThrowIfFailing raises scripted errors before a cgroup call is logged or
 * changes anything. Fork, Execute and the waits for a job throw std::logic_error.
 */
#include "tests/support/FakeProcessManager.h"

#include <stdexcept>
#include <thread>

#include "exceptions/XInvalidArgument.h"

namespace Testing {

namespace {

void ValidatePid(int pid) {
  if (pid <= 0) throw Exceptions::XInvalidArgument("pid", "must be greater than 0");
}

}  // namespace

// Replaces any entry for the same pid, so a test can model a reused pid by adding it again with
// another start time. A count set by EndAfterProbes is kept.
void FakeProcessManager::AddProcess(int pid, const std::filesystem::path& executable,
                                    std::uint64_t startTime) {
  processes[pid] = Process{true, executable, startTime};
}

// The cgroup stays listed as a child, now unpopulated, until it is removed. ProcessShutdown,
// ProcessKill and a used-up probe count clear only alive; a test that needs the cgroup empty ends
// the process here or calls SetCgroupPopulated.
void FakeProcessManager::EndProcess(int pid) {
  processes[pid].alive = false;
  // The kernel takes an ended process out of its cgroup.
  for (const auto& [cgroup, holder] : cgroupHolders) {
    if (holder == pid) populatedCgroups.erase(cgroup);
  }
}

// The process answers alive to this many probes and is found dead by the next. With 2, the first
// two probes lower the count to 1 and 0, and the third ends it. A negative count never ends it.
void FakeProcessManager::EndAfterProbes(int pid, int remaining) { probesLeft[pid] = remaining; }

// A later error for the same kind and pid replaces the earlier one. The kinds "populated",
// "remove" and "list" concern no single process and are looked up under AnyPid.
void FakeProcessManager::FailOn(const std::string& kind, int pid, std::exception_ptr error) {
  failures[{kind, pid}] = std::move(error);
}

// No holder is recorded here, so EndProcess does not empty a cgroup known only from this call.
void FakeProcessManager::AddChildCgroup(const std::string& parent, const std::string& child,
                                        bool populated) {
  childCgroups[parent].insert(child);
  SetCgroupPopulated(parent, child, populated);
}

void FakeProcessManager::SetCgroupPopulated(const std::string& parent, const std::string& child,
                                            bool populated) {
  if (populated) {
    populatedCgroups.insert(parent + "/" + child);
  } else {
    populatedCgroups.erase(parent + "/" + child);
  }
}

std::set<std::string> FakeProcessManager::ChildCgroups(const std::string& parent) const {
  const auto children = childCgroups.find(parent);
  return children == childCgroups.end() ? std::set<std::string>{} : children->second;
}

// An error set for the pid itself wins over one set for AnyPid. The entry stays in place, so the
// call fails again each time.
void FakeProcessManager::ThrowIfFailing(const std::string& kind, int pid) const {
  for (const int key : {pid, AnyPid}) {
    const auto failure = failures.find({kind, key});
    if (failure != failures.end()) std::rethrow_exception(failure->second);
  }
}

// Counts no probe and uses up none of EndAfterProbes, so callers that have just probed can fetch
// the entry without a second count.
const FakeProcessManager::Process& FakeProcessManager::RequireAlive(int pid) const {
  ValidatePid(pid);
  const auto process = processes.find(pid);
  if (process == processes.end() || !process->second.alive) {
    throw Exceptions::XInvalidArgument(
        "pid", "process with PID: " + std::to_string(pid) + " is not alive");
  }
  return process->second;
}

bool FakeProcessManager::IsProcessAlive(int pid) const {
  ValidatePid(pid);
  ThrowIfFailing("alive", pid);
  // Comes after both checks, so a call that throws is not counted, while a question about an
  // unknown pid is.
  ++probes[pid];
  const auto process = processes.find(pid);
  if (process == processes.end()) return false;
  const auto left = probesLeft.find(pid);
  if (left != probesLeft.end()) {
    // Zero is tested before the count is lowered; the other way round, the probe that brings it
    // from 1 to 0 would already report the process dead.
    if (left->second == 0) process->second.alive = false;
    if (left->second > 0) --left->second;
  }
  return process->second.alive;
}

std::filesystem::path FakeProcessManager::GetProcessExecutablePath(int pid) const {
  ThrowIfFailing("executable", pid);
  return RequireAlive(pid).executable;
}

std::uint64_t FakeProcessManager::GetProcessStartTime(int pid) const {
  // Counted as a probe, the one question a registry scan asks about each entry; a process
  // that is gone is refused as the real one refuses it, before any read can fail.
  if (!IsProcessAlive(pid)) {
    throw Exceptions::XInvalidArgument(
        "pid", "process with PID: " + std::to_string(pid) + " is not alive");
  }
  ThrowIfFailing("startTime", pid);
  return RequireAlive(pid).startTime;
}

// A process that is gone gives nullopt here, where GetProcessStartTime throws; a pid of 0 or below
// still throws.
std::optional<std::uint64_t> FakeProcessManager::FindProcessStartTime(int pid) const {
  if (!IsProcessAlive(pid)) return std::nullopt;
  ThrowIfFailing("startTime", pid);
  return RequireAlive(pid).startTime;
}

// An empty optional equals no number, so a process that is gone gives false, as does a reused pid
// with another start time.
bool FakeProcessManager::IsProcessStartedAt(int pid, std::uint64_t startTime) const {
  return FindProcessStartTime(pid) == startTime;
}

Interfaces::WaitResult FakeProcessManager::ProcessWait(int, Interfaces::Deadline) const {
  throw std::logic_error("FakeProcessManager runs no processes to wait for");
}

// The process ends at once whatever the deadline. The check counts as a probe, and it also ensures
// that the index below finds an existing entry.
bool FakeProcessManager::ProcessShutdown(int pid, Interfaces::Deadline) const {
  if (IsProcessAlive(pid)) processes[pid].alive = false;
  return true;
}

// Unlike ProcessShutdown, this neither validates the pid nor counts a probe, and it returns false
// when there was nothing alive to kill.
bool FakeProcessManager::ProcessKill(int pid) const {
  const auto process = processes.find(pid);
  if (process == processes.end() || !process->second.alive) return false;
  process->second.alive = false;
  return true;
}

int FakeProcessManager::Fork() const { throw std::logic_error("FakeProcessManager does not fork"); }

int FakeProcessManager::ForkJob() const { return Fork(); }

Interfaces::JobEvent FakeProcessManager::WaitForJobEvent(int, Interfaces::Deadline) const {
  throw std::logic_error("FakeProcessManager runs no jobs to wait for");
}

Interfaces::JobEvent FakeProcessManager::StopJob(int, int, Interfaces::Deadline) const {
  throw std::logic_error("FakeProcessManager runs no jobs to stop");
}

Interfaces::JobEvent FakeProcessManager::AwaitJobEnd(int, Interfaces::Deadline) const {
  throw std::logic_error("FakeProcessManager runs no jobs to wait for");
}

void FakeProcessManager::EndBySignal(int) const {
  throw std::logic_error("FakeProcessManager ends no process");
}

void FakeProcessManager::FollowJobStop(int) const {}

void FakeProcessManager::ReclaimTerminal(int) const {}

void FakeProcessManager::PreventOrphanProcess() const {}

// Only logged: neither the holder nor the populated state of a cgroup changes.
void FakeProcessManager::MoveProcessToCgroup(int pid, const std::string& cgroupName) const {
  ValidatePid(pid);
  ThrowIfFailing("move", pid);
  cgroupCalls.push_back("move " + std::to_string(pid) + " " + cgroupName);
}

void FakeProcessManager::AddCgroupForManagedProcess(int pid, const std::string& parentCgroupName,
                                                    const std::string& childCgroupName,
                                                    std::uint32_t quotaPercentage,
                                                    int launcherPid) const {
  ValidatePid(pid);
  ThrowIfFailing("add", pid);
  cgroupCalls.push_back("add " + std::to_string(pid) + " " + parentCgroupName + " " +
                        childCgroupName + " " + std::to_string(quotaPercentage));
  // The four tables share the parent/child pair and must change together: listing, populated
  // state, holder and launcher mark. A second add for the same pair replaces the holder, so
  // EndProcess on the earlier pid no longer empties it.
  childCgroups[parentCgroupName].insert(childCgroupName);
  populatedCgroups.insert(parentCgroupName + "/" + childCgroupName);
  cgroupHolders[parentCgroupName + "/" + childCgroupName] = pid;
  launcherMarks[parentCgroupName + "/" + childCgroupName] = launcherPid;
}

void FakeProcessManager::AddCoreCgroupForManagedProcess(int pid,
                                                        const std::string& parentCgroupName,
                                                        const std::string& childCgroupName,
                                                        std::uint32_t core, int launcherPid) const {
  ValidatePid(pid);
  ThrowIfFailing("core", pid);
  cgroupCalls.push_back("core " + std::to_string(pid) + " " + parentCgroupName + " " +
                        childCgroupName + " " + std::to_string(core));
  childCgroups[parentCgroupName].insert(childCgroupName);
  populatedCgroups.insert(parentCgroupName + "/" + childCgroupName);
  cgroupHolders[parentCgroupName + "/" + childCgroupName] = pid;
  launcherMarks[parentCgroupName + "/" + childCgroupName] = launcherPid;
}

// Tells a cgroup that does not exist (nullopt) from one that exists without a process (false).
std::optional<bool> FakeProcessManager::IsCgroupPopulated(
    const std::string& parentCgroupName, const std::string& childCgroupName) const {
  ThrowIfFailing("populated", AnyPid);
  if (ChildCgroups(parentCgroupName).count(childCgroupName) == 0) return std::nullopt;
  return populatedCgroups.count(parentCgroupName + "/" + childCgroupName) != 0;
}

void FakeProcessManager::RemoveCgroupForManagedProcess(const std::string& parentCgroupName,
                                                       const std::string& childCgroupName) const {
  ThrowIfFailing("remove", AnyPid);
  // Logged even when the removal is then refused, so the log shows attempts;
  // ListManagedChildCgroups shows whether the cgroup is gone.
  cgroupCalls.push_back("remove " + parentCgroupName + " " + childCgroupName);
  // The kernel refuses to remove a cgroup that holds a process.
  if (populatedCgroups.count(parentCgroupName + "/" + childCgroupName) != 0) return;
  childCgroups[parentCgroupName].erase(childCgroupName);
}

// The names come sorted and in a copy, so a caller may remove cgroups while it walks the list.
std::vector<std::string> FakeProcessManager::ListManagedChildCgroups(
    const std::string& parentCgroupName) const {
  ThrowIfFailing("list", AnyPid);
  const auto children = ChildCgroups(parentCgroupName);
  return {children.begin(), children.end()};
}

// The fake keeps one tree, as cgroup v2 does.
std::vector<std::string> FakeProcessManager::ListCommandCgroups(
    const std::string& parentCgroupName) const {
  return ListManagedChildCgroups(parentCgroupName);
}

// Returns at once if one of the pids is unknown or dead; otherwise it really sleeps until the
// deadline, also for an empty list. The table is read once, before the sleep, so a process ended
// meanwhile does not cut it short.
void FakeProcessManager::WaitForAnyEnd(const std::vector<int>& pids,
                                       Interfaces::Deadline until) const {
  waits.push_back(pids);
  for (const int pid : pids) {
    const auto process = processes.find(pid);
    if (process == processes.end() || !process->second.alive) return;
  }
  std::this_thread::sleep_until(until);
}

int FakeProcessManager::GetCurrentPid() const { return currentPid; }

int FakeProcessManager::GetParentPid() const { return parentPid; }

void FakeProcessManager::Execute(const std::string&, const std::vector<std::string>&) const {
  throw std::logic_error("FakeProcessManager executes nothing");
}

}  // namespace Testing
