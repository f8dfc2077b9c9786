/*
 * Turns the lines of registry files into the entries still considered active, and writes a file
 * again when the two differ. ScanCoreManagedProcesses goes through the cores, and for each one
 * ScanRegistryFile reads the lines through the held lock and ScanRegistryLines judges them. The
 * caller must hold the locks from before the scan until it has acted on the result, since another
 * launcher could otherwise change the files in between. The two remaining functions work on the
 * entries such a scan returns: one counts them by name, the other waits on their processes.
 */
#include "cores/ManagedProcessRegistry.h"

#include <algorithm>

#include "cores/CommandTree.h"
#include "cores/LivenessCache.h"
#include "exceptions/XInvalidArgument.h"

namespace Registry {

RegistryScan ScanRegistryLines(const std::vector<std::string>& lines,
                               const Interfaces::IProcessIdentity& processIdentity,
                               Cores::LivenessCache* learnt, const CountedNames* counted,
                               const std::vector<ManagedProcessInfo>* seenBefore,
                               Cores::CommandTree* tree, std::uint32_t placement) {
  RegistryScan scan;
  scan.active.reserve(lines.size());
  std::vector<ManagedProcessInfo> read;
  for (const auto& line : lines) {
    auto entry = ParseRegistryLine(line);
    if (!entry) continue;
    // Keeps dead entries too, so that the loop over seenBefore skips an entry already judged here.
    if (seenBefore != nullptr) read.push_back(*entry);
    bool live = false;
    const bool countedName = counted == nullptr || counted->count(entry->name) != 0;
    // The command tree is asked first, and only where it has no answer does the name decide
    // between the pid probe and the identity check.
    if (const auto answer =
            tree != nullptr ? tree->Answer(placement, *entry, countedName, learnt) : std::nullopt) {
      live = *answer;
    } else if (!countedName) {
      // A reused pid keeps such an entry too, which is tolerable because the caller does not count
      // this name.
      live = processIdentity.IsProcessAlive(entry->pid);
    } else {
      live = learnt != nullptr ? learnt->IsLive(*entry) : IsLive(*entry, processIdentity);
    }
    if (live) scan.active.push_back(std::move(*entry));
  }
  // Malformed lines count as well: five lines with one malformed and one dead leave three active
  // entries, so the file is rewritten without both. Compare before the tree adds entries, or one
  // added could offset one left out and hide the change.
  scan.dropped = scan.active.size() != lines.size();
  if (tree != nullptr && tree->Complete(placement, scan.active)) scan.dropped = true;
  if (seenBefore == nullptr) return scan;
  for (const auto& entry : *seenBefore) {
    if (std::find(read.begin(), read.end(), entry) != read.end()) continue;
    const auto known = [&](const ManagedProcessInfo& other) {
      // Compares pid and start time only, because the tree may have added the same process with
      // other details that differ; a full comparison could then list it twice.
      return other.pid == entry.pid && other.startTime == entry.startTime;
    };
    if (std::find_if(scan.active.begin(), scan.active.end(), known) != scan.active.end()) continue;
    // Neither check is handed learnt, so an answer cached there does not bring back a process that
    // has ended since.
    const auto answer = tree != nullptr ? tree->Answer(placement, entry, true) : std::nullopt;
    if (!answer.value_or(IsLive(entry, processIdentity))) continue;
    scan.active.push_back(entry);
    scan.dropped = true;
  }
  return scan;
}

RegistryScan ScanRegistryFile(const FileLock& lock,
                              const Interfaces::IProcessIdentity& processIdentity,
                              Cores::LivenessCache* learnt, const CountedNames* counted,
                              const std::vector<ManagedProcessInfo>* seenBefore,
                              Cores::CommandTree* tree, std::uint32_t placement) {
  return ScanRegistryLines(lock.ReadLines(), processIdentity, learnt, counted, seenBefore, tree,
                           placement);
}

CoreScan ScanCoreManagedProcesses(const Interfaces::IProcessIdentity& processIdentity,
                                  const std::vector<std::uint32_t>& cores,
                                  const LockedRegistries& locked, Cores::LivenessCache* learnt,
                                  const CountedNames* counted, const CoreScan* seenBefore,
                                  Cores::CommandTree* tree) {
  CoreScan scan;
  for (const auto core : cores) {
    if (scan.contains(core)) continue;
    const auto lock = locked.find(core);
    if (lock == locked.end() || lock->second == nullptr) {
      // Checked as each core is reached, so files of cores earlier in the list may already have
      // been rewritten.
      throw Exceptions::XInvalidArgument("core " + std::to_string(core),
                                         "its registry is scanned only under its lock");
    }
    const std::vector<ManagedProcessInfo>* before = nullptr;
    if (seenBefore != nullptr) {
      if (const auto earlier = seenBefore->find(core); earlier != seenBefore->end()) {
        before = &earlier->second;
      }
    }
    auto file =
        ScanRegistryFile(*lock->second, processIdentity, learnt, counted, before, tree, core);
    // A file that holds only active entries is left as it is, which saves a write per core.
    if (file.dropped) lock->second->Rewrite(ToLines(file.active));
    // Moves the entries out, so this must follow the rewrite that reads them.
    scan.try_emplace(core, std::move(file.active));
  }
  return scan;
}

// Reliable only for names the scan counted; entries of other names may be there on their pid
// alone.
std::uint64_t CountProcessesByName(const std::vector<ManagedProcessInfo>& entries,
                                   const std::string& name) {
  return static_cast<std::uint64_t>(std::count_if(
      entries.begin(), entries.end(), [&](const auto& entry) { return entry.name == name; }));
}

void WaitBetweenPasses(const Interfaces::IProcessControl& processControl,
                       const std::vector<ManagedProcessInfo>& entries) {
  // Only pids are passed on, without start times, so waking proves nothing about an entry; the
  // caller has to scan again.
  std::vector<int> pids;
  pids.reserve(entries.size());
  for (const auto& entry : entries) pids.push_back(entry.pid);
  processControl.WaitForAnyEnd(pids, std::chrono::steady_clock::now() + PassInterval);
}

}  // namespace Registry
