#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "interfaces/IFileSystem.h"
#include "interfaces/IProcessControl.h"
#include "interfaces/IProcessIdentity.h"

// The registry files through which concurrent launchers share what they placed where. Private to
// the core component; a header only so its two sources and its tests share one definition.
namespace Cores {
class LivenessCache;
}  // namespace Cores

namespace Cores::Registry {

// One registered process: the pair (pid, startTime) identifies it across pid reuse.
struct ManagedProcessInfo {
  std::int32_t pid = 0;
  std::string name;
  std::uint64_t startTime = 0;

  bool operator==(const ManagedProcessInfo&) const = default;
};

using CoreScan = std::unordered_map<std::uint32_t, std::vector<ManagedProcessInfo>>;

// The names whose entries a scan must know to be the recorded process, because its caller counts
// them. Of an entry of any other name the scan only asks whether its pid still exists: the entry
// is kept while it does and dropped once it is gone. An identity check costs more than that
// probe (a status query, and the stat file's read where that does not settle it), and a launch
// counts only its own relatives. Where a scan takes no such set, every name counts.
using CountedNames = std::unordered_set<std::string>;

inline constexpr const char* AllocationRegistryPath = "/tmp/vantrel_allocations.lock";

// Launchers poll the registries at this interval while they wait for a core or for quota.
inline constexpr std::chrono::milliseconds PassInterval{50};

// "/tmp/core_pids_<core>.lock".
std::string CoreFilePath(std::uint32_t core);

// The text after the last slash (empty for a trailing slash); the whole text without a slash.
std::string GetBasename(const std::filesystem::path& path);

// "name:pid:startTime" per entry, in order.
std::vector<std::string> ToLines(const std::vector<ManagedProcessInfo>& entries);

// The name a process is recorded and counted under: its base name with every ':' and line break
// replaced by '_', so that its line always reads back as written.
std::string RegistryName(const std::string& baseName);

// The entry of one registry line, or nothing when the line is not as a launcher writes it: a
// name, a pid of 1 to 2147483647 and a start time, both in plain decimal digits.
std::optional<ManagedProcessInfo> ParseRegistryLine(const std::string& line);

// Whether the process recorded by entry still runs: its pid is alive and has the recorded start
// time. A process that vanished meanwhile or whose identity may not be read is not live; other
// system errors pass through.
bool IsLive(const ManagedProcessInfo& entry, const Interfaces::IProcessIdentity& processIdentity);

// The entries of the file at path whose process is still the recorded one, in file order.
// Errors of ReadLines and system errors of the process checks pass through. The caller holds
// the file's lock.
std::vector<ManagedProcessInfo> ScanManagedProcesses(
    const Interfaces::IFileSystem& fileSystem, const Interfaces::IProcessIdentity& processIdentity,
    const std::string& path);

// The active entries of a registry file and whether the scan left out any of its lines. An
// entry of a name outside the scan's counted names is active while its pid exists.
struct RegistryScan {
  std::vector<ManagedProcessInfo> active;
  bool dropped = false;
};
// lockedFd, when not -1, is the descriptor that holds the file's lock: the file is read through
// it rather than opened again. learnt, when given, answers for the processes it knows and learns
// the others.
RegistryScan ScanRegistryFile(const Interfaces::IFileSystem& fileSystem,
                              const Interfaces::IProcessIdentity& processIdentity,
                              const std::string& path, int lockedFd = -1,
                              LivenessCache* learnt = nullptr,
                              const CountedNames* counted = nullptr);

// The descriptor that holds each core's registry lock.
using LockedDescriptors = std::unordered_map<std::uint32_t, int>;

// Scans each core's registry file and rewrites it with its active entries when it held others. A
// core listed twice keeps its first result. The caller holds the lock of every listed core; a
// core's file is read through its descriptor in locked, by path when it has none there.
CoreScan ScanCoreManagedProcesses(const Interfaces::IFileSystem& fileSystem,
                                  const Interfaces::IProcessIdentity& processIdentity,
                                  const std::vector<std::uint32_t>& cores,
                                  const LockedDescriptors& locked = {},
                                  LivenessCache* learnt = nullptr,
                                  const CountedNames* counted = nullptr);

std::uint64_t CountProcessesByName(const std::vector<ManagedProcessInfo>& entries,
                                   const std::string& name);

// Waits until one of the processes of entries ends or one PassInterval has passed, whichever
// comes first: a waiting launcher takes a freed core or quota slot at once.
void WaitBetweenPasses(const Interfaces::IProcessControl& processControl,
                       const std::vector<ManagedProcessInfo>& entries);

}  // namespace Cores::Registry
