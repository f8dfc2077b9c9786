/*
 * Turns the gathered facts into one JSON document. RenderJson writes the outer object and calls
 * one function per section, and these build on small helpers that write a key with its value. All
 * share one JsonWriter, which tracks the nesting, so the order of calls is the order of the
 * output. Cgroup, Settings, Cores and Quota write a complete value and need a key written before
 * them; ProcessMembers and RegistryMembers add members to an object the caller has already opened.
 */
#include "status/JsonReport.h"

#include "status/JsonWriter.h"

namespace Status {

namespace {

// One member each: the key, then its value.
void Text(JsonWriter& json, const std::string& key, const std::string& value) {
  // Key and value must follow each other directly, because the writer remembers that a key is
  // waiting for its value. The helpers below keep the same order.
  json.Key(key);
  json.String(value);
}

void Flag(JsonWriter& json, const std::string& key, bool value) {
  json.Key(key);
  json.Bool(value);
}

void Count(JsonWriter& json, const std::string& key, std::uint64_t value) {
  json.Key(key);
  json.Unsigned(value);
}

// Separate from Count so that a negative number keeps its sign; converted to an unsigned 64-bit
// value, -1 would appear as 18446744073709551615.
void Signed(JsonWriter& json, const std::string& key, std::int64_t value) {
  json.Key(key);
  json.Number(value);
}

// A fact that could not be read is null.
void TextOrNull(JsonWriter& json, const std::string& key, const std::optional<std::string>& value) {
  json.Key(key);
  if (value) {
    json.String(*value);
  } else {
    json.Null();
  }
}

void CountOrNull(JsonWriter& json, const std::string& key,
                 const std::optional<std::uint64_t>& value) {
  json.Key(key);
  if (value) {
    json.Unsigned(*value);
  } else {
    json.Null();
  }
}

// An empty vector is written as an empty array, so the key is present in either case and readers
// need no special treatment for it.
void Strings(JsonWriter& json, const std::string& key, const std::vector<std::string>& values) {
  json.Key(key);
  json.BeginArray();
  for (const auto& value : values) json.String(value);
  json.EndArray();
}

// The facts use an empty text for "no refusal" and "no problem"; turning it into nothing lets
// TextOrNull write null instead of "".
std::optional<std::string> NonEmpty(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// These names are part of the output format, so renaming an enumerator must not change them. The
// return after the switch covers a value outside the enumerators.
const char* StateName(RegistryState state) {
  switch (state) {
    case RegistryState::Read:
      return "read";
    case RegistryState::Missing:
      return "missing";
    case RegistryState::Locked:
      return "locked";
    case RegistryState::Unreadable:
      return "unreadable";
  }
  return "unreadable";
}

void Cgroup(JsonWriter& json, const CgroupFacts& cgroup) {
  json.BeginObject();
  Text(json, "name", cgroup.name);
  Signed(json, "version", cgroup.version);
  Text(json, "cpusetPath", cgroup.cpusetPath);
  Text(json, "cpuPath", cgroup.cpuPath);
  Flag(json, "exists", cgroup.exists);
  TextOrNull(json, "cpus", cgroup.cpus);
  TextOrNull(json, "mems", cgroup.mems);
  // Derived from the list written next, so the flag and the list cannot contradict each other.
  Flag(json, "quotaControllersPresent", cgroup.missingQuotaControllers.empty());
  Strings(json, "missingQuotaControllers", cgroup.missingQuotaControllers);
  Strings(json, "problems", cgroup.problems);
  json.EndObject();
}

void Settings(JsonWriter& json, const SettingsFacts& settings) {
  json.BeginObject();
  Text(json, "path", settings.path);
  Flag(json, "fileExists", settings.fileExists);
  // Also derived: an empty refusal means that the launcher starts, and the refusal member is then
  // null.
  Flag(json, "launcherStarts", settings.refusal.empty());
  TextOrNull(json, "refusal", NonEmpty(settings.refusal));
  Count(json, "records", settings.records);
  Flag(json, "shareCore", settings.shareCore);
  Count(json, "quotaPercentage", settings.quotaPercentage);
  Signed(json, "executionTimeoutSeconds", settings.executionTimeoutSeconds);
  Signed(json, "shutdownTimeoutSeconds", settings.shutdownTimeoutSeconds);
  json.Key("coreDistribution");
  json.BeginObject();
  // Names from the configuration become keys here. The map iterates in key order, so equal
  // settings give equal output.
  for (const auto& [name, cores] : settings.coreDistribution) {
    json.Key(name);
    json.BeginArray();
    for (const auto core : cores) json.Unsigned(core);
    json.EndArray();
  }
  json.EndObject();
  json.Key("applicationGroups");
  json.BeginObject();
  for (const auto& [group, members] : settings.applicationGroups) Strings(json, group, members);
  json.EndObject();
  json.EndObject();
}

// Opens no object itself, so that Quota can add the holder's cgroup and percentage beside the
// process members.
void ProcessMembers(JsonWriter& json, const ProcessFacts& process) {
  Text(json, "name", process.name);
  Signed(json, "pid", process.pid);
  Count(json, "startTime", process.startTime);
  json.Key("runningSeconds");
  // An unknown running time becomes null, which keeps it apart from a process that has run for 0
  // seconds.
  if (process.running) {
    json.Number(process.running->count());
  } else {
    json.Null();
  }
  Strings(json, "commandLine", process.commandLine);
}

// The members every registry shares; the caller writes its entries after them.
void RegistryMembers(JsonWriter& json, const RegistryFacts& registry) {
  Text(json, "registry", registry.path);
  Text(json, "state", StateName(registry.state));
  TextOrNull(json, "problem", NonEmpty(registry.problem));
  // The count is taken from the same vector that Cores writes out as "live", so the two agree.
  Count(json, "liveCount", registry.live.size());
  Count(json, "staleLines", registry.staleLines);
}

// Writes one object per core, whatever the state of its registry; a core without live processes
// gets an empty "live" array.
void Cores(JsonWriter& json, const std::vector<CoreFacts>& cores) {
  json.BeginArray();
  for (const auto& core : cores) {
    json.BeginObject();
    Count(json, "core", core.core);
    RegistryMembers(json, core.registry);
    json.Key("live");
    json.BeginArray();
    for (const auto& process : core.registry.live) {
      json.BeginObject();
      ProcessMembers(json, process);
      json.EndObject();
    }
    json.EndArray();
    json.EndObject();
  }
  json.EndArray();
}

// Has no "live" array: the holders carry the same process members, and DescribeQuota makes one
// holder per live process, so liveCount is also the number of holders.
void Quota(JsonWriter& json, const QuotaFacts& quota) {
  json.BeginObject();
  RegistryMembers(json, quota.registry);
  Count(json, "usedPercentage", quota.usedPercentage);
  // The total is null when the CPU count could not be read, whereas usedPercentage is a plain sum
  // and is 0 without holders.
  CountOrNull(json, "totalPercentage", quota.totalPercentage);
  json.Key("holders");
  json.BeginArray();
  for (const auto& holder : quota.holders) {
    json.BeginObject();
    ProcessMembers(json, holder.process);
    Text(json, "cgroup", holder.cgroup);
    CountOrNull(json, "quotaPercentage", holder.quotaPercentage);
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
}

}  // namespace

// Each section's key is written here, just before the function that writes its value. Closing the
// outermost object also adds the final line feed.
std::string RenderJson(const StatusFacts& facts) {
  JsonWriter json;
  json.BeginObject();
  Flag(json, "runsAsRoot", facts.runsAsRoot);
  json.Key("cgroup");
  Cgroup(json, facts.cgroup);
  json.Key("settings");
  Settings(json, facts.settings);
  json.Key("cores");
  Cores(json, facts.cores);
  json.Key("quota");
  Quota(json, facts.quota);
  json.EndObject();
  return json.Text();
}

}  // namespace Status
