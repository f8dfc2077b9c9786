#include "app/FailureReport.h"

#include <unistd.h>

#include "app/Terminal.h"

namespace App {

namespace {

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// The cgroup file system, where the launcher writes to place its child.
bool MentionsCgroupFile(const std::string& record) { return Contains(record, "/sys/fs/cgroup/"); }

bool IsMissingVantrelset(const std::string& record) {
  return Contains(record, "vantrelset") &&
         (Contains(record, "does not exist") || Contains(record, "doesn't exist") ||
          Contains(record, "No such file or directory"));
}

// A cgroup file the launcher could not open or write: the file-system service reports such a
// stream without its errno, and a missing permission is by far the common cause.
bool IsCgroupWriteRefused(const std::string& record) {
  if (!MentionsCgroupFile(record)) return false;
  return Contains(record, "Permission denied") || Contains(record, "Operation not permitted") ||
         Contains(record, "Failed to append to file: ") ||
         Contains(record, "Failed to open file: ") || Contains(record, "Failed to write file: ");
}

}  // namespace

std::vector<std::string> HintsFor(const std::string& record) {
  if (IsMissingVantrelset(record)) {
    return {"the cgroup vantrelset is missing: run vantrel-setup as root to prepare it"};
  }
  if (IsCgroupWriteRefused(record)) {
    return {
        "placing a command needs write access to the cgroup files: run vantrel as root, or "
        "in a cgroup delegated to this user"};
  }
  if (Contains(record, "Timeout reached while trying to acquire lock")) {
    return {
        "other launchers held the registry lock until the execution time-out "
        "(Vantrel_ProcessExecutionTimeoutInSeconds); vantrel-status shows what they run"};
  }
  if (Contains(record, "Unable to select a core for the child process")) {
    return {
        "no allowed core became free before the execution time-out "
        "(Vantrel_ProcessExecutionTimeoutInSeconds); vantrel-status shows what runs where, "
        "and Vantrel_ShareCore=true lets related commands share a core"};
  }
  if (Contains(record, "Unable to allocate CPU quota for: ")) {
    return {
        "the CPUs of vantrelset carried no further quota before the execution time-out; "
        "vantrel-status shows the quota holders"};
  }
  if (Contains(record, ") exceeds available capacity for cgroup '")) {
    return {
        "lower Vantrel_ManagedProcessCpuQuotaPercentage, or give vantrelset more CPUs "
        "(vantrel-setup --cpus)"};
  }
  if (Contains(record, "Vantrel_ManagedProcessCpuQuotaPercentage")) {
    return {"vantrel-status --check shows what the launcher reads in its configuration file"};
  }
  return {};
}

std::string FailureReportText(const std::string& record) {
  std::string text = "vantrel: " + record + "\n";
  for (const auto& hint : HintsFor(record)) text += "vantrel: hint: " + hint + "\n";
  return text;
}

void ReportFailure(const std::string& record) noexcept {
  try {
    WriteToTerminal(STDERR_FILENO, FailureReportText(record));
  } catch (...) {
    // Out of memory for the text: the system-log record still says why.
  }
}

}  // namespace App
