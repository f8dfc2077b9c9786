#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/IProcessIdentity.h"

// The registry files through which concurrent launchers share what they placed where, as the
// launcher writes them and vantrel-status reads them: their paths, their line format, the rule
// that tells a live line from a stale one, and the names of the cgroups the lines stand beside.
// Earlier launchers run beside newer ones during an upgrade and operators read the files, so the
// paths and the format never change.
namespace Registry {

// One registered process: the pair (pid, startTime) identifies it across pid reuse.
struct ManagedProcessInfo {
  std::int32_t pid = 0;
  std::string name;
  std::uint64_t startTime = 0;

  bool operator==(const ManagedProcessInfo&) const = default;
};

inline constexpr const char* AllocationRegistryPath = "/tmp/vantrel_allocations.lock";

// The cgroup the host administrator prepares; every launched command is placed below it.
inline constexpr const char* ManagedCgroup = "vantrelset";

// "/tmp/core_pids_<core>.lock".
std::string CoreFilePath(std::uint32_t core);

// The text after the last slash (empty for a trailing slash); the whole text without a slash.
std::string GetBasename(const std::filesystem::path& path);

// "name:pid:startTime".
std::string ToLine(const ManagedProcessInfo& entry);
// One line per entry, in order.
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

// The name of a command's own cgroup below ManagedCgroup: "<pid>-<start time>".
std::string CommandCgroupName(std::int32_t pid, std::uint64_t startTime);

// Whether name has the shape CommandCgroupName gives: digits, one hyphen, digits. Only such
// cgroups are ever removed; the parent may hold cgroups of other owners.
bool HasCommandCgroupShape(const std::string& name);

}  // namespace Registry
