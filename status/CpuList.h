#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Status {

// The CPUs of a kernel CPU list such as "0-3,8", ascending and each once; nothing when the text
// is no such list. An empty text is the empty list.
std::optional<std::vector<std::uint32_t>> ParseCpuList(const std::string& text);

// The shortest kernel CPU list for cpus, ranges joined: {0,1,2,3,8} gives "0-3,8".
std::string FormatCpuList(const std::vector<std::uint32_t>& cpus);

}  // namespace Status
