#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace App {

// What the user can do about the failure a record describes, one sentence each; empty when
// no fix is obvious from the record alone.
std::vector<std::string> HintsFor(const std::string& record);

// Writes the record that ends a run with the launcher's own failure to the terminal as
// "vantrel: <record>", followed by its hints as "vantrel: hint: <hint>", so that a host
// without a system-log daemon still shows why the run failed. Never throws.
void ReportFailure(std::ostream& terminal, const std::string& record) noexcept;

}  // namespace App
