#pragma once

#include <string>

#include "status/Facts.h"

namespace Status {

// Raised when a field changes its meaning or type or goes away; new fields keep the number.
inline constexpr int JsonFormatVersion = 1;

// The facts of RenderText as one JSON document for monitoring. The field names are part of the
// program's interface (documented in vantrel-status(1)): pids, counts, seconds and percentages
// are numbers, a fact that could not be read is null.
std::string RenderJson(const StatusFacts& facts);

}  // namespace Status
