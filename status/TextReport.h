#pragma once

#include <string>

#include "status/Facts.h"

namespace Status {

// The report for a person at a terminal: the managed cgroup, the settings, the cores with their
// live commands, and the quota holders.
std::string RenderText(const StatusFacts& facts);

// "45s", "2m05s", "1h02m", "3d04h": two units at most, as wide as a column needs.
std::string FormatDuration(std::chrono::seconds duration);

// "512 B", "4 KiB", "5.2 MiB": binary units, one decimal where it is not a whole number.
std::string FormatBytes(std::uint64_t bytes);

// CPU time: "0.42s" to the hundredth below a minute, as FormatDuration from there on.
std::string FormatCpuTime(std::uint64_t microseconds);

}  // namespace Status
