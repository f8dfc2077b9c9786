#include "status/RegistryReader.h"

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "exceptions/XInvalidArgument.h"
#include "exceptions/XRuntimeError.h"
#include "exceptions/XSystemError.h"
#include "exceptions/XTimeoutError.h"
#include "registry/FileLock.h"
#include "registry/RegistryFile.h"

namespace Status {

namespace {

bool IsPermissionError(const std::error_code& code) {
  return code == std::errc::permission_denied || code == std::errc::operation_not_permitted;
}

// The lines of the file under its shared lock, or nothing with facts telling why not.
std::optional<std::vector<std::string>> LockedLines(const Interfaces::IFileSystem& fileSystem,
                                                    RegistryFacts& facts) {
  try {
    const auto lock = Registry::FileLock::Shared(
        fileSystem, facts.path, std::chrono::steady_clock::now() + RegistryLockWait);
    return lock.ReadLines();
  } catch (const Exceptions::XTimeoutError&) {
    facts.state = RegistryState::Locked;
    facts.problem = "a launcher held its lock for more than " +
                    std::to_string(RegistryLockWait.count()) +
                    " ms (it may be waiting for a core or for quota)";
  } catch (const Exceptions::XSystemError& error) {
    if (error.code() == std::errc::no_such_file_or_directory) {
      facts.state = RegistryState::Missing;
      return std::nullopt;
    }
    facts.state = RegistryState::Unreadable;
    facts.problem = error.what();
    if (IsPermissionError(error.code())) facts.problem += " (run vantrel-status as root)";
  } catch (const std::exception& error) {
    facts.state = RegistryState::Unreadable;
    facts.problem = error.what();
  }
  return std::nullopt;
}

}  // namespace

ProcessFacts DescribeProcess(const Interfaces::IProcessDetails& processDetails, std::int32_t pid,
                             const std::string& name, std::uint64_t startTime) {
  ProcessFacts process{pid, name, startTime, std::nullopt, {}};
  // A process may end while it is described (a read of its files then fails with ESRCH); what
  // could be read still stands.
  try {
    process.commandLine = processDetails.GetProcessCommandLine(pid);
  } catch (const Exceptions::XInvalidArgument&) {
  } catch (const Exceptions::XRuntimeError&) {
  } catch (const Exceptions::XSystemError&) {
  }
  try {
    process.running = processDetails.GetTimeSinceStart(startTime);
  } catch (const Exceptions::XInvalidArgument&) {
  } catch (const Exceptions::XRuntimeError&) {
  } catch (const Exceptions::XSystemError&) {
  }
  return process;
}

RegistryFacts ReadRegistry(const Interfaces::IFileSystem& fileSystem,
                           const Interfaces::IProcessIdentity& processIdentity,
                           const Interfaces::IProcessDetails& processDetails,
                           const std::string& path, const TreeAnswer& treeAnswer) {
  RegistryFacts facts;
  facts.path = path;
  const auto lines = LockedLines(fileSystem, facts);
  if (!lines) return facts;
  facts.state = RegistryState::Read;
  for (const auto& line : *lines) {
    const auto entry = Registry::ParseRegistryLine(line);
    std::optional<bool> tree;
    if (entry && treeAnswer) tree = treeAnswer(*entry);
    bool live = false;
    // The pid names the command only in the launcher's pid namespace; the tree holds in all.
    bool ownPid = false;
    try {
      ownPid = entry && Registry::IsLive(*entry, processIdentity);
      live = tree.value_or(ownPid);
    } catch (const Exceptions::XSystemError& error) {
      // The launcher would stop its scan here; a report names the line and goes on.
      facts.problem = "cannot check the line " + line + ": " + error.what();
      live = tree.value_or(false);
    }
    if (live) {
      facts.live.push_back(
          DescribeProcess(processDetails, entry->pid, entry->name, entry->startTime));
      // Another process's command line would be a wrong one.
      if (!ownPid) facts.live.back().commandLine.clear();
    } else {
      ++facts.staleLines;
    }
  }
  return facts;
}

}  // namespace Status
