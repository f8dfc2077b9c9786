/*
 * Turns the gathered facts into one JSON document, using nothing but the facts passed in. Small
 * builders each make the value for one part, and RenderJson places those values under their
 * top-level keys and serializes the whole. Cores and quota share the same command and placement
 * builders, so an entry has the same members in both, plus a quota figure for holders. Since
 * members keep the order in which they are assigned, moving an assignment moves the field in the
 * output.
 */
#include "status/JsonReport.h"

#include <ctime>
#include <nlohmann/json.hpp>

namespace Status {

namespace {

// Members keep the order in which they are set, so the document reads like the text report.
using Json = nlohmann::ordered_json;

// A fact that could not be read is null.
template <typename Value>
Json OrNull(const std::optional<Value>& value) {
  // Only a missing value becomes null: an optional holding 0 or false is written as 0 or false.
  // Parentheses matter here, as braces would make a one-element array.
  return value ? Json(*value) : Json(nullptr);
}

Json NonEmptyOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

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
  // Reached only by a value outside the enumerators. With no default label above, a compiler that
  // checks switches can point out a newly added state.
  return "unreadable";
}

// "2026-12-19T00:30:05Z": RFC 3339 in UTC, to the second.
std::string Rfc3339(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  // A time whose year does not fit the tm fields gives an empty string.
  if (gmtime_r(&seconds, &utc) == nullptr) return "";
  // The pattern takes 20 characters and its terminator, 21 bytes; the 8 more leave room for a year
  // longer than four digits. If the text still did not fit, strftime would return 0 and the result
  // would be empty.
  char text[sizeof "YYYY-MM-DDTHH:MM:SSZ" + 8];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc));
}

Json CgroupJson(const CgroupFacts& cgroup) {
  Json json;
  json["name"] = cgroup.name;
  json["version"] = cgroup.version == NoCgroupFileSystem ? Json(nullptr) : Json(cgroup.version);
  json["cpusetPath"] = cgroup.cpusetPath;
  json["cpuPath"] = cgroup.cpuPath;
  json["exists"] = cgroup.exists;
  json["cpus"] = OrNull(cgroup.cpus);
  json["mems"] = OrNull(cgroup.mems);
  // Derived from the list written next, so the two members cannot disagree.
  json["quotaControllersPresent"] = cgroup.missingQuotaControllers.empty();
  json["missingQuotaControllers"] = cgroup.missingQuotaControllers;
  json["problems"] = cgroup.problems;
  return json;
}

Json SettingsJson(const SettingsFacts& settings) {
  Json json;
  json["path"] = settings.path;
  json["fileExists"] = settings.fileExists;
  json["launcherStarts"] = settings.refusal.empty();
  json["refusal"] = NonEmptyOrNull(settings.refusal);
  json["records"] = settings.records;
  json["shareCore"] = settings.shareCore;
  json["quotaPercentage"] = settings.quotaPercentage;
  json["executionTimeoutSeconds"] = settings.executionTimeoutSeconds;
  json["shutdownTimeoutSeconds"] = settings.shutdownTimeoutSeconds;
  // Set before the loop so that an empty map appears as {}; otherwise the member would be left
  // out.
  json["coreDistribution"] = Json::object();
  for (const auto& [name, cores] : settings.coreDistribution)
    json["coreDistribution"][name] = cores;
  json["applicationGroups"] = Json::object();
  for (const auto& [group, members] : settings.applicationGroups) {
    json["applicationGroups"][group] = members;
  }
  return json;
}

Json ProcessJson(const ProcessFacts& process) {
  Json json;
  json["name"] = process.name;
  json["pid"] = process.pid;
  json["startTime"] = process.startTime;
  json["runningSeconds"] = process.running ? Json(process.running->count()) : Json(nullptr);
  json["commandLine"] = process.commandLine;
  return json;
}

// A limit as the kernel writes it: a number, "max" for none, and null where the job's cgroup
// has no such controller, so the host does not tell.
Json LimitJson(bool controlled, const std::optional<std::uint64_t>& limit) {
  // The controller is checked first because an empty limit alone is ambiguous: without the
  // controller it gives null, with it "max". A controlled limit of 512 gives 512.
  if (!controlled) return nullptr;
  return limit ? Json(*limit) : Json("max");
}

// A running command: its process, then where the tree and the registry show it, then what its
// cgroup holds and may use.
Json CommandJson(const CommandFacts& command) {
  Json json = ProcessJson(command.process);
  json["cgroup"] = NonEmptyOrNull(command.cgroup);
  json["inTree"] = command.inTree;
  json["inRegistry"] = OrNull(command.inRegistry);
  json["orphaned"] = command.orphaned;
  const auto& usage = command.usage;
  // Without usage, this and the four members below are still written, as null, so each command has
  // the same keys.
  json["processes"] = usage ? Json(usage->processes) : Json(nullptr);
  json["cpuMicroseconds"] = usage ? OrNull(usage->cpuMicroseconds) : Json(nullptr);
  json["memoryBytes"] = usage ? OrNull(usage->memoryBytes) : Json(nullptr);
  json["memoryLimitBytes"] =
      usage ? LimitJson(usage->memoryControlled, usage->memoryLimitBytes) : Json(nullptr);
  json["taskLimit"] = usage ? LimitJson(usage->tasksControlled, usage->taskLimit) : Json(nullptr);
  return json;
}

// The members every placement shares, its registry's and its commands' counts; the caller adds
// its entries after them.
void AddPlacementMembers(Json& json, const RegistryFacts& registry,
                         const std::vector<const CommandFacts*>& commands) {
  std::uint64_t notInRegistry = 0;
  std::uint64_t notInTree = 0;
  for (const auto* command : commands) {
    // Compares with false on purpose: an empty optional, meaning the registry could not be read,
    // is unequal to false and is not counted. Writing !command->inRegistry would count exactly
    // those instead.
    if (command->inRegistry == false) ++notInRegistry;
    if (!command->inTree) ++notInTree;
  }
  json["registry"] = registry.path;
  json["state"] = StateName(registry.state);
  json["problem"] = NonEmptyOrNull(registry.problem);
  // Counts commands, not registry lines. With three commands, one lacking a line and another
  // lacking a cgroup, liveCount is 3 and notInRegistry and notInTree are 1 each.
  json["liveCount"] = commands.size();
  json["staleLines"] = registry.staleLines;
  json["notInRegistry"] = notInRegistry;
  json["notInTree"] = notInTree;
}

Json CoresJson(const std::vector<CoreFacts>& cores) {
  Json json = Json::array();
  for (const auto& core : cores) {
    Json entry;
    entry["core"] = core.core;
    std::vector<const CommandFacts*> commands;
    // Must iterate by reference: the pointers refer to the elements of core.commands, and the
    // address of a loop copy would dangle.
    for (const auto& command : core.commands) commands.push_back(&command);
    AddPlacementMembers(entry, core.registry, commands);
    entry["live"] = Json::array();
    for (const auto& command : core.commands) entry["live"].push_back(CommandJson(command));
    json.push_back(std::move(entry));
  }
  return json;
}

Json TopologyJson(const TopologyFacts& topology) {
  const auto domain = [](const DomainFacts& facts) {
    Json json;
    json["cpus"] = facts.cpus;
    json["placed"] = facts.placed;
    return json;
  };
  Json json;
  json["smtSiblings"] = topology.smtSiblings;
  json["packages"] = Json::array();
  for (const auto& package : topology.packages) json["packages"].push_back(domain(package));
  // An array rather than an object keyed by number; each entry carries its node number, in
  // ascending order as the map yields them.
  json["nodes"] = Json::array();
  for (const auto& [number, node] : topology.nodes) {
    Json entry = domain(node);
    entry["node"] = number;
    json["nodes"].push_back(std::move(entry));
  }
  json["lastLevelCaches"] = topology.lastLevelCaches;
  json["isolated"] = topology.isolated;
  return json;
}

Json QuotaJson(const QuotaFacts& quota) {
  Json json;
  std::vector<const CommandFacts*> commands;
  for (const auto& holder : quota.holders) commands.push_back(&holder.command);
  AddPlacementMembers(json, quota.registry, commands);
  // A holder whose quotaPercentage is null below was added as 0, so this sum can be lower than
  // what the holders really have.
  json["usedPercentage"] = quota.usedPercentage;
  json["totalPercentage"] = OrNull(quota.totalPercentage);
  json["holders"] = Json::array();
  for (const auto& holder : quota.holders) {
    Json entry = CommandJson(holder.command);
    entry["quotaPercentage"] = OrNull(holder.quotaPercentage);
    json["holders"].push_back(std::move(entry));
  }
  return json;
}

}  // namespace

std::string RenderJson(const StatusFacts& facts) {
  Json json;
  json["formatVersion"] = JsonFormatVersion;
  // The time the facts were gathered, not the time of rendering.
  json["generatedAt"] = Rfc3339(facts.generatedAt);
  json["host"] = OrNull(facts.host);
  json["runsAsRoot"] = facts.runsAsRoot;
  json["cgroup"] = CgroupJson(facts.cgroup);
  json["settings"] = SettingsJson(facts.settings);
  json["cores"] = CoresJson(facts.cores);
  json["topology"] = TopologyJson(facts.topology);
  json["quota"] = QuotaJson(facts.quota);
  // Command lines are other users' bytes: what is not UTF-8 becomes U+FFFD, so the document
  // stays valid JSON whatever they hold.
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace Status
