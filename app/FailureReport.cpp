#include "app/FailureReport.h"

#include <unistd.h>

#include <system_error>

#include "app/Terminal.h"
#include "configuration/Keys.h"
#include "exceptions/FailureKinds.h"
#include "exceptions/XInvalidArgument.h"
#include "exceptions/XSystemError.h"
#include "exceptions/XTimeoutError.h"

namespace App {

namespace {

// The error a wrapper keeps nested inside failure, if it keeps one.
const std::exception* CauseOf(const std::exception& failure) {
  const auto* nested = dynamic_cast<const std::nested_exception*>(&failure);
  if (nested == nullptr || !nested->nested_ptr()) return nullptr;
  try {
    nested->rethrow_nested();
  } catch (const std::exception& cause) {
    // The exception object lives on in nested_ptr, which failure owns.
    return &cause;
  } catch (...) {
  }
  return nullptr;
}

template <typename Kind>
const Kind* FindKind(const std::exception& failure) {
  for (const std::exception* level = &failure; level != nullptr; level = CauseOf(*level)) {
    if (const auto* found = dynamic_cast<const Kind*>(level)) return found;
  }
  return nullptr;
}

enum class CgroupTrouble { None, Missing, Refused };

// Why a managed cgroup could not be used, from the innermost cause kept below the failure: a
// file the file system calls missing (XInvalidArgument by its contract, or ENOENT), or a
// refusal of the kernel's. Without a cause the cgroup's control file is not there.
CgroupTrouble TroubleOf(const Exceptions::XCgroupUnusable& failure) {
  const std::exception* innermost = &failure;
  while (const auto* cause = CauseOf(*innermost)) innermost = cause;
  if (innermost == &failure) return CgroupTrouble::Missing;
  if (dynamic_cast<const Exceptions::XInvalidArgument*>(innermost) != nullptr) {
    return CgroupTrouble::Missing;
  }
  const auto* systemError = dynamic_cast<const Exceptions::XSystemError*>(innermost);
  if (systemError == nullptr) return CgroupTrouble::None;
  // Compared as conditions: the standard library's file-system errors carry the generic
  // category, the system calls' the system one.
  const auto code = systemError->code();
  if (code == std::errc::no_such_file_or_directory) return CgroupTrouble::Missing;
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
      code == std::errc::read_only_file_system) {
    return CgroupTrouble::Refused;
  }
  return CgroupTrouble::None;
}

}  // namespace

std::vector<std::string> HintsFor(const std::exception& failure, const HintSettings& settings) {
  if (const auto* cgroup = FindKind<Exceptions::XCgroupUnusable>(failure)) {
    switch (TroubleOf(*cgroup)) {
      case CgroupTrouble::Missing:
        return {"the cgroup vantrelset is missing: run vantrel-setup as root to prepare it"};
      case CgroupTrouble::Refused:
        return {
            "placing a command needs write access to the cgroup files: run vantrel as root, or "
            "in a cgroup delegated to this user"};
      case CgroupTrouble::None:
        return {};
    }
  }
  // Only the registry locks wait with a deadline that ends in this error.
  if (FindKind<Exceptions::XTimeoutError>(failure) != nullptr) {
    return {"other launchers held the registry lock until the execution time-out (" +
            std::string(Configuration::Keys::ExecutionTimeout) +
            "); vantrel-status shows what they run"};
  }
  if (FindKind<Exceptions::XNoCoreFree>(failure) != nullptr) {
    std::vector<std::string> hints{"no allowed core became free before the execution time-out (" +
                                   std::string(Configuration::Keys::ExecutionTimeout) +
                                   "); vantrel-status shows what runs where, and " +
                                   std::string(Configuration::Keys::ShareCore) +
                                   "=true lets related commands share a core"};
    if (settings.reserveSmtSiblings) {
      hints.push_back(std::string(Configuration::Keys::ReserveSmtSiblings) +
                      "=true has a launch wait for a whole physical core: a core whose SMT "
                      "sibling runs a related command was not free; false lets it take the "
                      "sibling");
    }
    return hints;
  }
  if (FindKind<Exceptions::XNoQuotaFree>(failure) != nullptr) {
    return {
        "the CPUs of vantrelset carried no further quota before the execution time-out; "
        "vantrel-status shows the quota holders"};
  }
  if (FindKind<Exceptions::XQuotaBeyondCapacity>(failure) != nullptr) {
    return {"lower " + std::string(Configuration::Keys::CpuQuotaPercentage) +
            ", or give vantrelset more CPUs (vantrel-setup --cpus)"};
  }
  if (FindKind<Exceptions::XInvalidSetting>(failure) != nullptr) {
    return {"vantrel-status --check shows what the launcher reads in its configuration file"};
  }
  return {};
}

std::string FailureReportText(const std::string& record, const std::vector<std::string>& hints) {
  std::string text = "vantrel: " + record + "\n";
  for (const auto& hint : hints) text += "vantrel: hint: " + hint + "\n";
  return text;
}

void ReportFailure(const std::string& record, const std::vector<std::string>& hints) noexcept {
  try {
    WriteToTerminal(STDERR_FILENO, FailureReportText(record, hints));
  } catch (...) {
    // Out of memory for the text: the system-log record still says why.
  }
}

}  // namespace App
