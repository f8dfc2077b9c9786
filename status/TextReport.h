#pragma once

#include <string>

#include "status/Facts.h"

namespace Status {

// The report for a person at a terminal: the managed cgroup, the settings, the cores with their
// live commands, and the quota holders.
std::string RenderText(const StatusFacts& facts);

// "45s", "2m05s", "1h02m", "3d04h": two units at most, as wide as a column needs.
std::string FormatDuration(std::chrono::seconds duration);

}  // namespace Status
