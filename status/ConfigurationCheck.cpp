#include "status/ConfigurationCheck.h"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "cgroups/CpuList.h"
#include "configuration/LineRules.h"
#include "configuration/Numbers.h"
#include "registry/RegistryFile.h"
#include "status/Settings.h"

namespace Status {

namespace {

const std::array<std::string, 9> OurKeys = {
    "Vantrel_ShareCore",
    "Vantrel_ReserveSmtSiblings",
    "Vantrel_ManagedProcessCpuQuotaPercentage",
    "Vantrel_ProcessExecutionTimeoutInSeconds",
    "Vantrel_ProcessShutdownTimeoutInSeconds",
    "Vantrel_CoreDistribution",
    "Vantrel_ApplicationGroups",
    "Vantrel_ManagedProcessMemoryLimitInMegabytes",
    "Vantrel_ManagedProcessTaskLimit",
};
const std::string OurPrefix = "vantrel_";
constexpr std::size_t MaximumTypoDistance = 3;

bool IsOurKey(const std::string& key) {
  return std::find(OurKeys.begin(), OurKeys.end(), key) != OurKeys.end();
}

std::string Trimmed(const std::string& text) {
  const auto first =
      std::find_if_not(text.begin(), text.end(), Configuration::Internal::IsWhiteSpace);
  const auto last =
      std::find_if_not(text.rbegin(), text.rend(), Configuration::Internal::IsWhiteSpace).base();
  return first < last ? std::string(first, last) : std::string();
}

std::string Folded(const std::string& key) {
  std::string folded = Trimmed(key);
  for (char& character : folded) {
    if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
  }
  return folded;
}

// Levenshtein distance: how many letters to insert, drop or change to turn one into the other.
std::size_t EditDistance(const std::string& from, const std::string& to) {
  std::vector<std::size_t> previous(to.size() + 1);
  std::vector<std::size_t> current(to.size() + 1);
  for (std::size_t column = 0; column <= to.size(); ++column) previous[column] = column;
  for (std::size_t row = 1; row <= from.size(); ++row) {
    current[0] = row;
    for (std::size_t column = 1; column <= to.size(); ++column) {
      const std::size_t change = previous[column - 1] + (from[row - 1] == to[column - 1] ? 0 : 1);
      current[column] = std::min({previous[column] + 1, current[column - 1] + 1, change});
    }
    std::swap(previous, current);
  }
  return previous[to.size()];
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string LinePrefix(std::size_t lineNumber) {
  return "line " + std::to_string(lineNumber) + ": ";
}

// A key the launcher ignores that is probably meant for it.
std::optional<std::string> KeyHint(const std::string& key, const std::string& value) {
  const std::string folded = Folded(key);
  for (const auto& ours : OurKeys) {
    if (folded != Folded(ours)) continue;
    const bool blanks = Trimmed(key) != key;
    return "the key " + Quoted(key) + " is not " + ours + " (" +
           (blanks ? "blanks around a key are part of it" : "keys are case-sensitive") +
           "), so the launcher ignores this line; write " + ours + "=" + Trimmed(value);
  }
  if (folded.rfind(OurPrefix, 0) != 0) return std::nullopt;
  const std::string* nearest = nullptr;
  std::size_t nearestDistance = MaximumTypoDistance + 1;
  for (const auto& ours : OurKeys) {
    const std::size_t distance = EditDistance(folded, Folded(ours));
    if (distance < nearestDistance) {
      nearest = &ours;
      nearestDistance = distance;
    }
  }
  return "the launcher has no key " + Quoted(key) + " and ignores this line" +
         (nearest != nullptr ? "; did you mean " + *nearest + "?" : std::string());
}

// A time-out that the launcher reads from its leading digits, dropping the rest.
std::optional<std::string> TimeoutHint(const std::string& key, const std::string& value) {
  std::int32_t seconds = 0;
  try {
    seconds = Configuration::Internal::LeadingInt32(value);
  } catch (const std::exception&) {
    return std::nullopt;  // The launcher records these itself.
  }
  if (seconds < 0) return std::nullopt;
  std::size_t end = 0;
  while (end < value.size() && Configuration::Internal::IsWhiteSpace(value[end])) ++end;
  if (end < value.size() && (value[end] == '+' || value[end] == '-')) ++end;
  while (end < value.size() && value[end] >= '0' && value[end] <= '9') ++end;
  if (end == value.size()) return std::nullopt;
  return key + "=" + value + " is read as " + std::to_string(seconds) +
         " seconds: only the leading digits count, " + Quoted(value.substr(end)) + " is ignored";
}

std::vector<std::string> LineHints(const Interfaces::IFileSystem& fileSystem,
                                   const std::filesystem::path& path) {
  std::vector<std::string> hints;
  std::vector<std::string> lines;
  try {
    lines = fileSystem.ReadLines(path);
  } catch (const std::exception&) {
    return hints;  // The launcher's own reading fails the same way and says so.
  }
  // The launcher's line rules decide which lines reach a key at all; their warnings are
  // already among its records.
  const CapturingLogger ignored;
  std::unordered_set<std::string> seenKeys;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const auto setting = Configuration::Internal::AcceptLine(lines[index], seenKeys, ignored);
    if (!setting) continue;
    std::optional<std::string> hint;
    if (!IsOurKey(setting->key)) {
      hint = KeyHint(setting->key, setting->value);
    } else if (setting->key == "Vantrel_ProcessExecutionTimeoutInSeconds" ||
               setting->key == "Vantrel_ProcessShutdownTimeoutInSeconds") {
      hint = TimeoutHint(setting->key, setting->value);
    }
    if (hint) hints.push_back(LinePrefix(index + 1) + *hint);
  }
  return hints;
}

std::vector<std::uint32_t> ManagedCgroupCpus(const Interfaces::IFileSystem& fileSystem,
                                             const Interfaces::ICgroupPaths& cgroupPaths) {
  try {
    const auto lines = fileSystem.ReadLines(cgroupPaths.GetCpusetCpusPath(Registry::ManagedCgroup));
    if (lines.empty()) return {};
    return Cgroups::ParseCpuList(lines.front());
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::string> CoreHints(const Configuration::Configuration& configuration,
                                   const Interfaces::IFileSystem& fileSystem,
                                   const Interfaces::ICgroupPaths& cgroupPaths,
                                   const Interfaces::ICpuAffinity& cpuAffinity) {
  std::vector<std::string> hints;
  const auto& distribution = configuration.CoreDistribution();
  if (distribution.empty()) return hints;
  if (configuration.ManagedProcessCpuQuotaPercentage() != 0) {
    hints.push_back(
        "Vantrel_CoreDistribution has no effect: with a CPU quota no command is pinned to a "
        "core");
    return hints;
  }
  const auto available = cpuAffinity.GetAvailableCores();
  const auto managed = ManagedCgroupCpus(fileSystem, cgroupPaths);
  const std::set<std::string> names = [&] {
    std::set<std::string> sorted;
    for (const auto& [name, cores] : distribution) sorted.insert(name);
    return sorted;
  }();
  for (const auto& name : names) {
    for (const auto core :
         std::set<std::uint32_t>(distribution.at(name).begin(), distribution.at(name).end())) {
      const std::string subject =
          "Vantrel_CoreDistribution: core " + std::to_string(core) + " for " + name;
      if (std::find(available.begin(), available.end(), core) == available.end()) {
        hints.push_back(
            subject + " is not a core of this host (" + Cgroups::FormatCpuList(available) +
            "): the launcher records an invalid core ID and places " + name + " on any core");
      } else if (!managed.empty() &&
                 std::find(managed.begin(), managed.end(), core) == managed.end()) {
        hints.push_back(subject + " is not a CPU of vantrelset (" +
                        Cgroups::FormatCpuList(managed) +
                        "): a command placed there cannot be pinned to it and fails");
      }
    }
  }
  return hints;
}

// Whether the jobs below vantrelset get the controller: enabled in its cgroup.subtree_control on
// version 2, a vantrelset in the controller's hierarchy on version 1.
bool JobsGetController(const Interfaces::IFileSystem& fileSystem,
                       const Interfaces::ICgroupPaths& cgroupPaths, const std::string& controller) {
  try {
    const auto managed = cgroupPaths.GetManagedCpusetCgroupPath("vantrelset");
    if (cgroupPaths.IsCgroupV2()) {
      const auto enabled = fileSystem.ReadLines(managed / "cgroup.subtree_control");
      if (enabled.empty()) return false;
      const std::string words = " " + enabled.front() + " ";
      return words.find(" " + controller + " ") != std::string::npos;
    }
    return fileSystem.FileExists(managed.parent_path().parent_path() / controller / "vantrelset" /
                                 "cgroup.procs");
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> LimitHints(const Configuration::Configuration& configuration,
                                    const Interfaces::IFileSystem& fileSystem,
                                    const Interfaces::ICgroupPaths& cgroupPaths) {
  std::vector<std::string> hints;
  const auto check = [&](bool set, const std::string& key, const std::string& controller) {
    if (set && !JobsGetController(fileSystem, cgroupPaths, controller)) {
      hints.push_back(key + ": the commands' cgroups get no " + controller +
                      " controller on this host, so every launch fails (vantrel-setup makes "
                      "what the limits need where the kernel has it)");
    }
  };
  check(configuration.ManagedProcessMemoryLimitInMegabytes().has_value(),
        "Vantrel_ManagedProcessMemoryLimitInMegabytes", "memory");
  check(configuration.ManagedProcessTaskLimit().has_value(), "Vantrel_ManagedProcessTaskLimit",
        "pids");
  return hints;
}

std::string Plural(std::size_t count, const std::string& word) {
  return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

}  // namespace

CheckResult CheckConfiguration(std::shared_ptr<Interfaces::IFileSystem> fileSystem,
                               const Interfaces::ICgroupPaths& cgroupPaths,
                               const Interfaces::ICpuAffinity& cpuAffinity,
                               const std::filesystem::path& path) {
  CheckResult result;
  result.path = path.string();
  const auto loaded = LoadSettings(fileSystem, path);
  result.records = loaded.records;
  result.refusal = loaded.refusal;
  try {
    result.fileExists = fileSystem->FileExists(path);
  } catch (const std::exception&) {
    result.fileExists = true;  // There is something at path; the refusal says what went wrong.
  }
  if (!result.fileExists) return result;
  result.hints = LineHints(*fileSystem, path);
  if (loaded.configuration) {
    auto coreHints = CoreHints(*loaded.configuration, *fileSystem, cgroupPaths, cpuAffinity);
    const auto limitHints = LimitHints(*loaded.configuration, *fileSystem, cgroupPaths);
    coreHints.insert(coreHints.end(), limitHints.begin(), limitHints.end());
    result.hints.insert(result.hints.end(), coreHints.begin(), coreHints.end());
  }
  return result;
}

std::string RenderCheck(const CheckResult& result) {
  std::string out = "Checking " + result.path + "\n";
  if (!result.fileExists) {
    return out + "No such file: the launcher runs with all defaults.\n";
  }
  for (const auto& record : result.records) out += record.level + ": " + record.text + "\n";
  for (const auto& hint : result.hints) out += "hint: " + hint + "\n";
  const std::string counts =
      Plural(result.records.size(), "record") + ", " + Plural(result.hints.size(), "hint");
  if (!result.refusal.empty()) {
    return out + "The launcher would refuse to start with this file (" + counts + ").\n";
  }
  return out + "The launcher would start with this file (" + counts + ").\n";
}

}  // namespace Status
