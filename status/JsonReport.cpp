#include "status/JsonReport.h"

#include "status/JsonWriter.h"

namespace Status {

namespace {

void OptionalString(JsonWriter& json, const std::optional<std::string>& value) {
  if (value) {
    json.String(*value);
  } else {
    json.Null();
  }
}

void OptionalUnsigned(JsonWriter& json, const std::optional<std::uint64_t>& value) {
  if (value) {
    json.Unsigned(*value);
  } else {
    json.Null();
  }
}

void Strings(JsonWriter& json, const std::vector<std::string>& values) {
  json.BeginArray();
  for (const auto& value : values) json.String(value);
  json.EndArray();
}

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
  json.Key("name");
  json.String(cgroup.name);
  json.Key("version");
  json.Number(cgroup.version);
  json.Key("cpusetPath");
  json.String(cgroup.cpusetPath);
  json.Key("cpuPath");
  json.String(cgroup.cpuPath);
  json.Key("exists");
  json.Bool(cgroup.exists);
  json.Key("cpus");
  OptionalString(json, cgroup.cpus);
  json.Key("mems");
  OptionalString(json, cgroup.mems);
  json.Key("quotaControllersPresent");
  json.Bool(cgroup.missingQuotaControllers.empty());
  json.Key("missingQuotaControllers");
  Strings(json, cgroup.missingQuotaControllers);
  json.Key("problems");
  Strings(json, cgroup.problems);
  json.EndObject();
}

void Settings(JsonWriter& json, const SettingsFacts& settings) {
  json.BeginObject();
  json.Key("path");
  json.String(settings.path);
  json.Key("fileExists");
  json.Bool(settings.fileExists);
  json.Key("launcherStarts");
  json.Bool(settings.refusal.empty());
  json.Key("refusal");
  OptionalString(
      json, settings.refusal.empty() ? std::nullopt : std::optional<std::string>(settings.refusal));
  json.Key("records");
  json.Unsigned(settings.records);
  json.Key("shareCore");
  json.Bool(settings.shareCore);
  json.Key("quotaPercentage");
  json.Unsigned(settings.quotaPercentage);
  json.Key("executionTimeoutSeconds");
  json.Number(settings.executionTimeoutSeconds);
  json.Key("shutdownTimeoutSeconds");
  json.Number(settings.shutdownTimeoutSeconds);
  json.Key("coreDistribution");
  json.BeginObject();
  for (const auto& [name, cores] : settings.coreDistribution) {
    json.Key(name);
    json.BeginArray();
    for (const auto core : cores) json.Unsigned(core);
    json.EndArray();
  }
  json.EndObject();
  json.Key("applicationGroups");
  json.BeginObject();
  for (const auto& [group, members] : settings.applicationGroups) {
    json.Key(group);
    Strings(json, members);
  }
  json.EndObject();
  json.EndObject();
}

void ProcessMembers(JsonWriter& json, const ProcessFacts& process) {
  json.Key("name");
  json.String(process.name);
  json.Key("pid");
  json.Number(process.pid);
  json.Key("startTime");
  json.Unsigned(process.startTime);
  json.Key("runningSeconds");
  if (process.running) {
    json.Number(process.running->count());
  } else {
    json.Null();
  }
  json.Key("commandLine");
  Strings(json, process.commandLine);
}

// The members every registry shares; the caller writes its entries after them.
void RegistryMembers(JsonWriter& json, const RegistryFacts& registry) {
  json.Key("registry");
  json.String(registry.path);
  json.Key("state");
  json.String(StateName(registry.state));
  json.Key("problem");
  OptionalString(
      json, registry.problem.empty() ? std::nullopt : std::optional<std::string>(registry.problem));
  json.Key("liveCount");
  json.Unsigned(registry.live.size());
  json.Key("staleLines");
  json.Unsigned(registry.staleLines);
}

void Cores(JsonWriter& json, const std::vector<CoreFacts>& cores) {
  json.BeginArray();
  for (const auto& core : cores) {
    json.BeginObject();
    json.Key("core");
    json.Unsigned(core.core);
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

void Quota(JsonWriter& json, const QuotaFacts& quota) {
  json.BeginObject();
  RegistryMembers(json, quota.registry);
  json.Key("usedPercentage");
  json.Unsigned(quota.usedPercentage);
  json.Key("totalPercentage");
  OptionalUnsigned(json, quota.totalPercentage);
  json.Key("holders");
  json.BeginArray();
  for (const auto& holder : quota.holders) {
    json.BeginObject();
    ProcessMembers(json, holder.process);
    json.Key("cgroup");
    json.String(holder.cgroup);
    json.Key("quotaPercentage");
    OptionalUnsigned(json, holder.quotaPercentage);
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
}

}  // namespace

std::string RenderJson(const StatusFacts& facts) {
  JsonWriter json;
  json.BeginObject();
  json.Key("runsAsRoot");
  json.Bool(facts.runsAsRoot);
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
