#pragma once

#include <exception>
#include <string>
#include <vector>

namespace App {

// What the user can do about failure, one sentence each; empty when no fix is obvious. Chosen
// by the failure's type and, for a system error, its errno, looking through the causes that
// wrappers keep nested (std::throw_with_nested), never by the wording of a message.
// The settings of the run that change what the user is told.
struct HintSettings {
  // Whole physical cores were waited for: a free SMT sibling was no free core.
  bool reserveSmtSiblings = false;
};
std::vector<std::string> HintsFor(const std::exception& failure, const HintSettings& settings = {});

// The lines that show the user a record ending a run with the launcher's own failure:
// "vantrel: <record>", followed by each hint as "vantrel: hint: <hint>".
std::string FailureReportText(const std::string& record, const std::vector<std::string>& hints);

// Writes FailureReportText to standard error, so that a host without a system-log daemon still
// shows why the run failed. Never throws.
void ReportFailure(const std::string& record, const std::vector<std::string>& hints) noexcept;

}  // namespace App
