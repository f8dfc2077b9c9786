#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "interfaces/IFileSystem.h"
#include "interfaces/IProcessControl.h"
#include "interfaces/IProcessIdentity.h"
#include "registry/FileLock.h"
#include "registry/RegistryFile.h"

// How the core component scans the registry files it holds the locks of. Private to the core
// component: what other programs share (the line format, the lock, the liveness rule) is the
// public registry module in registry/.
namespace Cores {
class CommandTree;
class LivenessCache;
}  // namespace Cores

namespace Registry {

using CoreScan = std::unordered_map<std::uint32_t, std::vector<ManagedProcessInfo>>;

// The names whose entries a scan must know to be the recorded process, because its caller counts
// them. Of an entry of any other name the scan only asks whether its pid still exists: the entry
// is kept while it does and dropped once it is gone. An identity check costs more than that
// probe (a status query, and the stat file's read where that does not settle it), and a launch
// counts only its own relatives. Where a scan takes no such set, every name counts.
using CountedNames = std::unordered_set<std::string>;

// Launchers poll the registries at this interval while they wait for a core or for quota.
inline constexpr std::chrono::milliseconds PassInterval{50};

// The active entries of a registry file, and whether they differ from its lines (lines left out,
// or entries put back), so that the file is to be rewritten with them. An entry of a name outside
// the scan's counted names is active while its pid exists.
struct RegistryScan {
  std::vector<ManagedProcessInfo> active;
  bool dropped = false;
};

// The entries among lines (a registry file's) whose process is still the recorded one, in file
// order. learnt, when given, answers for the processes it knows and learns the others. Entries of
// seenBefore that the lines lack and whose process still runs are put back after them: a holder
// that saw them earlier keeps them when someone who keeps no lines (a cleaner, an operator)
// deleted, emptied or replaced the file meanwhile. System errors of the process checks pass
// through. tree, when given, answers first for the lines whose command has a cgroup of the
// file's placement (a core, or CommandCgroup::QuotaPlacement for the allocation registry), and
// adds the commands it shows running without a line; these count as left out, so the file is
// written again with them.
RegistryScan ScanRegistryLines(const std::vector<std::string>& lines,
                               const Interfaces::IProcessIdentity& processIdentity,
                               Cores::LivenessCache* learnt = nullptr,
                               const CountedNames* counted = nullptr,
                               const std::vector<ManagedProcessInfo>* seenBefore = nullptr,
                               Cores::CommandTree* tree = nullptr,
                               std::uint32_t placement = 0xFFFFFFFFu);

// ScanRegistryLines of the file whose lock the caller holds, read through that lock.
RegistryScan ScanRegistryFile(const FileLock& lock,
                              const Interfaces::IProcessIdentity& processIdentity,
                              Cores::LivenessCache* learnt = nullptr,
                              const CountedNames* counted = nullptr,
                              const std::vector<ManagedProcessInfo>* seenBefore = nullptr,
                              Cores::CommandTree* tree = nullptr,
                              std::uint32_t placement = 0xFFFFFFFFu);

// The lock held on each core's registry file.
using LockedRegistries = std::unordered_map<std::uint32_t, const FileLock*>;

// Scans each core's registry file through its lock in locked and rewrites it with its active
// entries when they differ from its lines; seenBefore holds each core's entries of an earlier
// scan, to be put back (see ScanRegistryLines). A core listed twice keeps its first result. The
// caller holds the lock of every listed core; XInvalidArgument for a core without one.
CoreScan ScanCoreManagedProcesses(const Interfaces::IProcessIdentity& processIdentity,
                                  const std::vector<std::uint32_t>& cores,
                                  const LockedRegistries& locked,
                                  Cores::LivenessCache* learnt = nullptr,
                                  const CountedNames* counted = nullptr,
                                  const CoreScan* seenBefore = nullptr,
                                  Cores::CommandTree* tree = nullptr);

std::uint64_t CountProcessesByName(const std::vector<ManagedProcessInfo>& entries,
                                   const std::string& name);

// Waits until one of the processes of entries ends or one PassInterval has passed, whichever
// comes first: a waiting launcher takes a freed core or quota slot at once.
void WaitBetweenPasses(const Interfaces::IProcessControl& processControl,
                       const std::vector<ManagedProcessInfo>& entries);

}  // namespace Registry
