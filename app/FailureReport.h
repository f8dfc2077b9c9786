#pragma once

#include <string>
#include <vector>

namespace App {

// What the user can do about the failure a record describes, one sentence each; empty when
// no fix is obvious from the record alone.
std::vector<std::string> HintsFor(const std::string& record);

// The lines that show the user a record ending a run with the launcher's own failure:
// "vantrel: <record>", followed by its hints as "vantrel: hint: <hint>".
std::string FailureReportText(const std::string& record);

// Writes FailureReportText to standard error, so that a host without a system-log daemon still
// shows why the run failed. Never throws.
void ReportFailure(const std::string& record) noexcept;

}  // namespace App
