#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The cgroup of its own that every command runs in, below the managed cgroup. Its name alone
// tells what runs there: the placement (a core or the quota), the command's pid and start time
// and its program, e.g. "core3-812-907-sleep" or "quota-812-907-python3". Launchers of every
// pid namespace see the same tree, so the cgroup, not the pid, tells whether the command runs.
//
// Earlier launchers list the managed cgroup's children as "<pid>-<start time>" and remove those
// whose holder they judge ended; a name that starts with letters never has that shape, so they
// leave these alone.
namespace Cores::CommandCgroup {

// The placement of a quota holder, which has no core.
inline constexpr std::uint32_t QuotaPlacement = 0xFFFFFFFFu;

struct Name {
  // The core of a core-mode command; QuotaPlacement for a quota holder.
  std::uint32_t core = QuotaPlacement;
  std::int32_t pid = 0;
  std::uint64_t startTime = 0;
  // The program as EncodeProgram writes it; compare with EncodeProgram of a registry name.
  std::string program;

  bool IsQuota() const { return core == QuotaPlacement; }
  bool operator==(const Name&) const = default;
};

// The program's registry name made safe for a cgroup name: letters, digits and ". _ + -" stay,
// every other byte becomes %XX (a file name may hold any byte but '/' and NUL; a cgroup name may
// hold no line feed). A name that would make the cgroup's name too long for the file system is
// cut and ends in "~" and a hash of the whole, so two long names still differ.
std::string EncodeProgram(const std::string& registryName);

// The program as people read it: %XX turned back into its byte (a cut name keeps its "~hash").
std::string DecodeProgram(const std::string& encoded);

// "core<core>-<pid>-<start time>-<program>" or "quota-<pid>-<start time>-<program>".
std::string Format(const Name& name);
std::string ForCore(std::uint32_t core, std::int32_t pid, std::uint64_t startTime,
                    const std::string& registryName);
std::string ForQuota(std::int32_t pid, std::uint64_t startTime, const std::string& registryName);

// The name of a command's cgroup, or nothing for a child of any other shape (an earlier
// launcher's "<pid>-<start time>", a cgroup someone else made).
std::optional<Name> Parse(const std::string& cgroupName);

}  // namespace Cores::CommandCgroup
