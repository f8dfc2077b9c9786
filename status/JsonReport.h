#pragma once

#include <string>

#include "status/Facts.h"

namespace Status {

// The facts of RenderText as one JSON document for monitoring. The field names are part of the
// program's interface (documented in vantrel-status(1)): pids, counts, seconds and percentages
// are numbers, a fact that could not be read is null.
std::string RenderJson(const StatusFacts& facts);

}  // namespace Status
