#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Cgroups {

// CPU numbers from this one up are refused: no kernel is built for as many CPUs, and the bound
// keeps a hostile list from asking for billions of them.
inline constexpr std::uint32_t CpuNumberLimit = 65536;

// The CPUs of a CPU list as the kernel reads one written to cpuset.cpus: entries separated by
// commas or blanks, each a CPU ("5"), a range ("0-3") or a range with a stride ("0-15:2/4", the
// first two of every four); digits only, no signs. The text ends at a line feed. Every CPU
// counts once however often the list names it, so "0-3,2" is four CPUs. Ascending; an empty
// list gives none. The kernel's "all" and "N", which stand for its own CPU count and which it
// never writes, are refused. Throws XRuntimeError "Invalid CPU list entry: <entry>" for an entry of
// another shape, "Invalid CPU range: <entry>" for a range that ends before it starts (or a
// stride that takes more than its group) and "CPU list entry out of range: <entry>" for a CPU
// number of CpuNumberLimit or more, the entry quoted as it stands between its separators.
std::vector<std::uint32_t> ParseCpuList(std::string_view text);

// The shortest CPU list for cpus, as the kernel writes one: {0,1,2,3,8} gives "0-3,8".
std::string FormatCpuList(const std::vector<std::uint32_t>& cpus);

}  // namespace Cgroups
