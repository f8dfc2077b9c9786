/*
 * Turns the agent file into typed settings once, during construction, after which the getters only
 * hand out what was stored. Load refuses the file in place if AgentFileDistrust objects to it,
 * then passes each line through AcceptLine and gives the key and value that survive to Apply,
 * which picks a parser by key. Bad values meet one of two policies: flags, time-outs and lists log
 * an error and fall back, while the quota and the two limits throw and so abort construction.
 */
#include "configuration/Configuration.h"

#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "configuration/AgentFile.h"
#include "configuration/AgentFileTrust.h"
#include "configuration/Keys.h"
#include "configuration/LineRules.h"
#include "configuration/ListValues.h"
#include "configuration/Numbers.h"
#include "exceptions/FailureKinds.h"
#include "exceptions/RequireService.h"

namespace Configuration {

namespace {

// Whether path names the agent file in place, however it is spelt: relative to the working
// folder, or with "." and ".." in it.
bool NamesAgentFile(const std::filesystem::path& path) {
  // The error_code overload keeps a failed look-up of the working folder from throwing; path is
  // then compared as it was given.
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  // The comparison works on text alone: with /etc as the working folder, "quorvane.d/./agent.conf"
  // becomes "/etc/quorvane.d/agent.conf" and matches.
  return (error ? path : absolute).lexically_normal() == Configuration::DefaultPath;
}

// Lowers value in place, so "TRUE" reads as true and the error message shows the lowered text, not
// the spelling in the file. Other words, "yes" and "1" included, are logged and count as false.
bool ParseFlag(const std::string& key, std::string& value, const Interfaces::ILogger& logger) {
  // Only ASCII letters change, whatever locale the process runs in.
  for (char& character : value) {
    if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
  }
  if (value == "true") return true;
  if (value != "false") {
    logger.Error(key + " expects 'true' or 'false'. Got: " + value + ". Defaulting to 'false'.");
  }
  return false;
}

// A bad quota or limit stops the program instead of falling back to none, which would silently
// run the child pinned to a core rather than under the quota the host asked for, or unlimited.
std::uint32_t ParsePositive(const std::string& key, const std::string& value) {
  std::uint32_t quota = 0;
  try {
    // stou takes the whole text or throws: "100x" ends in the first handler, "4294967296" and "-5"
    // in the second.
    quota = Internal::stou(value);
  } catch (const std::invalid_argument&) {
    throw Exceptions::XInvalidSetting(
        key + " must be a positive integer with no extra characters. Got: " + value + ".");
  } catch (const std::out_of_range&) {
    throw Exceptions::XInvalidSetting(key + " value is out of range. Got: " + value + ".");
  }
  // stou accepts "0" and "-0", so zero needs a test of its own. A quota of 0 could not be told
  // from an absent key, which leaves the member at 0.
  if (quota == 0) {
    throw Exceptions::XInvalidSetting(key + " must be greater than 0. Got: " + value + ".");
  }
  return quota;
}

// Only the leading digits count, so "10s" gives 10 seconds, and 0 is a valid time-out. Unlike in
// ParsePositive, a negative, missing or too large number is logged and replaced by fallback, and
// loading goes on.
Interfaces::Timeout ParseTimeout(const std::string& key, const std::string& value,
                                 Interfaces::Timeout fallback, const Interfaces::ILogger& logger) {
  const std::string defaulting =
      ". Defaulting to " + std::to_string(fallback.count()) + " seconds.";
  try {
    const auto seconds = Internal::LeadingInt32(value);
    if (seconds >= 0) return Interfaces::Timeout{seconds};
    logger.Error(key + " must be non-negative. Got: " + value + defaulting);
  } catch (const std::invalid_argument&) {
    logger.Error(key + " expects a valid integer. Got: " + value + defaulting);
  } catch (const std::out_of_range&) {
    logger.Error(key + " value is out of range. Got: " + value + defaulting);
  }
  return fallback;
}

}  // namespace

Configuration::Configuration(std::shared_ptr<Interfaces::IFileSystem> fileSystemService,
                             std::shared_ptr<Interfaces::ILogger> loggerService)
    : Configuration(std::move(fileSystemService), std::move(loggerService), DefaultPath) {}

Configuration::Configuration(std::shared_ptr<Interfaces::IFileSystem> fileSystemService,
                             std::shared_ptr<Interfaces::ILogger> loggerService,
                             std::filesystem::path configurationPath, LineListener listener)
    : fileSystem(std::move(fileSystemService)),
      logger(std::move(loggerService)),
      path(std::move(configurationPath)),
      lineListener(std::move(listener)) {
  // Both checks must precede Load, which dereferences the two services. They test the members
  // because the parameters have already been moved from.
  Exceptions::RequireService(fileSystem, "fileSystem");
  Exceptions::RequireService(logger, "logger");
  Load();
}

void Configuration::Load() {
  // A missing file is no error: the settings keep the defaults of their members.
  if (!fileSystem->FileExists(path)) return;
  // Only the file in place is judged by who may write it: a file checked before it is put in
  // place (vantrel-status --check FILE) lies wherever its author keeps it.
  if (NamesAgentFile(path)) {
    // Judged by its own name, so the text is the one the launcher gives.
    if (const auto distrust = AgentFileDistrust(*fileSystem, DefaultPath)) {
      throw Exceptions::XInvalidSetting(*distrust);
    }
  }
  const auto lines = ReadAgentFileLines(*fileSystem, path);
  // Lives across the whole loop, so that AcceptLine can recognise a key that an earlier line has
  // set.
  std::unordered_set<std::string> seenKeys;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const auto& line = lines[index];
    // Calling an empty std::function would throw, hence the test. The listener runs before
    // AcceptLine and Apply, so whatever they log about a line comes after its number was
    // announced.
    if (lineListener) lineListener(index + 1, line);
    if (auto setting = Internal::AcceptLine(line, seenKeys, *logger)) {
      Apply(setting->key, setting->value);
    }
  }
}

// value is not const because ParseFlag lowers it in place. An exception from ParsePositive passes
// through here and Load out of the constructor, so no object with a bad quota or limit exists.
void Configuration::Apply(const std::string& key, std::string& value) {
  if (key == Keys::ShareCore) {
    shareCore = ParseFlag(key, value, *logger);
  } else if (key == Keys::ReserveSmtSiblings) {
    reserveSmtSiblings = ParseFlag(key, value, *logger);
  } else if (key == Keys::CpuQuotaPercentage) {
    managedProcessCpuQuotaPercentage = ParsePositive(key, value);
  } else if (key == Keys::ExecutionTimeout) {
    processExecutionTimeout = ParseTimeout(key, value, DefaultExecutionTimeout, *logger);
  } else if (key == Keys::CoreDistribution) {
    coreDistribution = Internal::ParseCoreDistribution(value, *logger);
  } else if (key == Keys::ShutdownTimeout) {
    processShutdownTimeout = ParseTimeout(key, value, DefaultShutdownTimeout, *logger);
  } else if (key == Keys::ApplicationGroups) {
    applicationGroups = Internal::ParseApplicationGroups(value, *logger);
  } else if (key == Keys::MemoryLimit) {
    managedProcessMemoryLimitInMegabytes = ParsePositive(key, value);
  } else if (key == Keys::TaskLimit) {
    managedProcessTaskLimit = ParsePositive(key, value);
  }
}

bool Configuration::ShareCore() const { return shareCore; }

bool Configuration::ReserveSmtSiblings() const { return reserveSmtSiblings; }

std::uint32_t Configuration::ManagedProcessCpuQuotaPercentage() const {
  return managedProcessCpuQuotaPercentage;
}

// Unites the cores of the groups that list processName with those configured under its own name.
// With group "web" on 1,2 and its member "nginx" on 2,3, "nginx" gets 1, 2 and 3. The result is
// empty when neither has an entry.
std::vector<std::uint32_t> Configuration::CoreAssignmentSchema(
    const std::string& processName) const noexcept {
  // A set drops cores named more than once, but it also loses the configured order, so callers
  // must not rely on the order of the result.
  std::unordered_set<std::uint32_t> cores;
  const auto addCoresOf = [&](const std::string& name) {
    const auto distribution = coreDistribution.find(name);
    if (distribution != coreDistribution.end()) {
      cores.insert(distribution->second.begin(), distribution->second.end());
    }
  };
  for (const auto& [group, applications] : applicationGroups) {
    for (const auto& application : applications) {
      if (application == processName) {
        addCoresOf(group);
        // One match per group is enough; the outer loop goes on because a program may belong to
        // several groups.
        break;
      }
    }
  }
  addCoresOf(processName);
  return {cores.begin(), cores.end()};
}

Interfaces::Timeout Configuration::ProcessExecutionTimeout() const {
  return processExecutionTimeout;
}

Interfaces::Timeout Configuration::ProcessShutdownTimeout() const { return processShutdownTimeout; }

const Interfaces::ApplicationGroupMap& Configuration::ApplicationGroups() const {
  return applicationGroups;
}

// Empty when the key is absent; a value that is present is at least 1, as ParsePositive refuses 0.
std::optional<std::uint32_t> Configuration::ManagedProcessMemoryLimitInMegabytes() const {
  return managedProcessMemoryLimitInMegabytes;
}

std::optional<std::uint32_t> Configuration::ManagedProcessTaskLimit() const {
  return managedProcessTaskLimit;
}

const std::unordered_map<std::string, std::vector<std::uint32_t>>& Configuration::CoreDistribution()
    const {
  return coreDistribution;
}

}  // namespace Configuration
