/*
 * Runs a configuration file through the launcher's own loading code, then looks for lines and
 * values which that code accepts though they probably do not do what was meant. CheckConfiguration
 * joins the two: records come from LoadSettings, hints from a second pass over the raw lines and,
 * once a configuration was loaded, from comparing its cores and limits with the host. The pass
 * over the lines also notes where each key was set, so that hints about loaded values land on the
 * right line. FailsStrictCheck and RenderCheck then work from the finished CheckResult alone.
 */
#include "status/ConfigurationCheck.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "cgroups/CpuList.h"
#include "configuration/AgentFile.h"
#include "configuration/Keys.h"
#include "configuration/LineRules.h"
#include "configuration/Numbers.h"
#include "registry/RegistryFile.h"
#include "status/Escape.h"
#include "status/Settings.h"

namespace Status {

namespace {

namespace Keys = Configuration::Keys;

// Lower case, because it is compared with folded keys only.
const std::string OurPrefix = "vantrel_";
constexpr std::size_t MaximumTypoDistance = 3;

std::string Trimmed(const std::string& text) {
  const auto first =
      std::find_if_not(text.begin(), text.end(), Configuration::Internal::IsWhiteSpace);
  const auto last =
      std::find_if_not(text.rbegin(), text.rend(), Configuration::Internal::IsWhiteSpace).base();
  // For text that is all white space first is the end and last the beginning; building a string
  // from that reversed range would be undefined, hence the test.
  return first < last ? std::string(first, last) : std::string();
}

// Brings keys to one form for comparison: trimmed, with only the ASCII letters lowered, so the
// result does not depend on the locale.
std::string Folded(std::string_view key) {
  std::string folded = Trimmed(std::string(key));
  for (char& character : folded) {
    if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
  }
  return folded;
}

// Levenshtein distance: how many letters to insert, drop or change to turn one into the other.
std::size_t EditDistance(const std::string& from, const std::string& to) {
  // Two rows of the distance table are enough, since each cell needs only its left, upper and
  // upper-left neighbours. The first row is the cost of building each prefix of to from nothing:
  // 0, 1, 2, 3 for "cat".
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
  // The last swap left the finished row in previous. With an empty from no row was computed, and
  // the first row still gives the right answer, the length of to.
  return previous[to.size()];
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A key the launcher ignores that is probably meant for it.
std::optional<std::string> KeyHint(const std::string& key, const std::string& value) {
  // Called only for keys that Keys::Find does not know, so a folded match below means that the key
  // differs from ours in case, blanks or both. When both differ, the hint names the blanks.
  const std::string folded = Folded(key);
  for (const auto& ours : Keys::All) {
    if (folded != Folded(ours.name)) continue;
    const bool blanks = Trimmed(key) != key;
    const std::string name(ours.name);
    return "the key " + Quoted(key) + " is not " + name + " (" +
           (blanks ? "blanks around a key are part of it" : "keys are case-sensitive") +
           "), so the launcher ignores this line; write " + name + "=" + Trimmed(value);
  }
  // Without our prefix the key may belong to some other program that shares the file, so nothing
  // is said about it.
  if (folded.rfind(OurPrefix, 0) != 0) return std::nullopt;
  const Keys::Key* nearest = nullptr;
  // Starting one above the limit lets the single comparison below do two jobs: a distance of 3 is
  // still suggested and 4 is not, and of equally near keys the first in Keys::All wins.
  std::size_t nearestDistance = MaximumTypoDistance + 1;
  for (const auto& ours : Keys::All) {
    const std::size_t distance = EditDistance(folded, Folded(ours.name));
    if (distance < nearestDistance) {
      nearest = &ours;
      nearestDistance = distance;
    }
  }
  return "the launcher has no key " + Quoted(key) + " and ignores this line" +
         (nearest != nullptr ? "; did you mean " + std::string(nearest->name) + "?"
                             : std::string());
}

// A time-out that the launcher reads from its leading digits, dropping the rest.
std::optional<std::string> TimeoutHint(const std::string& key, const std::string& value) {
  Configuration::Internal::LeadingNumber seconds;
  try {
    seconds = Configuration::Internal::ReadLeadingInt32(value);
  } catch (const std::exception&) {
    return std::nullopt;  // The launcher records these itself.
  }
  // The end position is where the number stopped. For "30s" it is 2, short of the size 3, so the
  // hint reports 30 seconds and "s" as ignored; "30" is used up whole and gives no hint.
  if (seconds.value < 0 || seconds.end == value.size()) return std::nullopt;
  return key + "=" + value + " is read as " + std::to_string(seconds.value) +
         " seconds: only the leading digits count, " + Quoted(value.substr(seconds.end)) +
         " is ignored";
}

// The hints about single lines, and the line each of the launcher's keys is taken from.
struct LineFindings {
  std::vector<Finding> hints;
  std::map<std::string_view, std::size_t> lineOfKey;

  // The line of a key the launcher took, or 0 when it is not in the file.
  std::size_t LineOf(std::string_view key) const {
    const auto found = lineOfKey.find(key);
    return found == lineOfKey.end() ? 0 : found->second;
  }
};

LineFindings LineHints(const std::vector<std::string>& lines) {
  LineFindings found;
  // The launcher's line rules decide which lines reach a key at all; their warnings are
  // already among its records.
  const CapturingLogger ignored;
  // Lives across the whole loop, since AcceptLine judges each line against the keys seen before
  // it.
  std::unordered_set<std::string> seenKeys;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const auto setting = Configuration::Internal::AcceptLine(lines[index], seenKeys, ignored);
    if (!setting) continue;
    const auto* key = Keys::Find(setting->key);
    std::optional<std::string> hint;
    if (key == nullptr) {
      hint = KeyHint(setting->key, setting->value);
    } else {
      // The map holds views, so it is keyed by the name in the key table and not by the text in
      // setting, which is gone after this turn of the loop.
      found.lineOfKey[key->name] = index + 1;
      if (key->readsLeadingDigits) hint = TimeoutHint(setting->key, setting->value);
    }
    if (hint) found.hints.push_back({index + 1, "hint", *hint});
  }
  return found;
}

// An empty result means that the CPUs are not known, whether the file is missing, empty or
// unreadable. CoreHints then skips its comparison instead of reporting every core.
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
  const std::string key(Keys::CoreDistribution);
  const auto& distribution = configuration.CoreDistribution();
  if (distribution.empty()) return hints;
  // With a quota the cores are not used at all, so this one hint replaces those about single
  // cores.
  if (configuration.ManagedProcessCpuQuotaPercentage() != 0) {
    hints.push_back(key + " has no effect: with a CPU quota no command is pinned to a core");
    return hints;
  }
  const auto available = cpuAffinity.GetAvailableCores();
  const auto managed = ManagedCgroupCpus(fileSystem, cgroupPaths);
  // Sorted names, and a set of cores below, give the hints a fixed order and report a core listed
  // twice for one name only once.
  const std::set<std::string> names = [&] {
    std::set<std::string> sorted;
    for (const auto& [name, cores] : distribution) sorted.insert(name);
    return sorted;
  }();
  for (const auto& name : names) {
    for (const auto core :
         std::set<std::uint32_t>(distribution.at(name).begin(), distribution.at(name).end())) {
      const std::string subject = key + ": core " + std::to_string(core) + " for " + name;
      // The host is asked first, so a core gets at most one hint. With host CPUs 0-3 and managed
      // CPUs 0-1, core 5 gets this hint, core 2 the next one and core 1 none.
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
      // The blanks on both sides make the search match whole words only: "cpu" is not found in
      // "cpuset memory", while the first and last words still are.
      const std::string words = " " + enabled.front() + " ";
      return words.find(" " + controller + " ") != std::string::npos;
    }
    // Two levels up from the managed cpuset cgroup and down again into the other hierarchy: from
    // /sys/fs/cgroup/cpuset/vantrelset to /sys/fs/cgroup/memory/vantrelset, for example.
    return fileSystem.FileExists(managed.parent_path().parent_path() / controller / "vantrelset" /
                                 "cgroup.procs");
  } catch (const std::exception&) {
    // What cannot be read counts as not available, so a configured limit then gets its hint.
    return false;
  }
}

// A job limit whose controller the commands' cgroups lack: every launch would fail. Each hint
// with the key it is about.
std::vector<std::pair<std::string_view, std::string>> LimitHints(
    const Configuration::Configuration& configuration, const Interfaces::IFileSystem& fileSystem,
    const Interfaces::ICgroupPaths& cgroupPaths) {
  std::vector<std::pair<std::string_view, std::string>> hints;
  const auto check = [&](bool set, std::string_view key, const std::string& controller) {
    // Testing set first keeps the cgroup files unread for limits that are not configured.
    if (set && !JobsGetController(fileSystem, cgroupPaths, controller)) {
      hints.emplace_back(key, std::string(key) + ": the commands' cgroups get no " + controller +
                                  " controller on this host, so every launch fails (vantrel-setup "
                                  "makes what the limits need where the kernel has it)");
    }
  };
  check(configuration.ManagedProcessMemoryLimitInMegabytes().has_value(), Keys::MemoryLimit,
        "memory");
  check(configuration.ManagedProcessTaskLimit().has_value(), Keys::TaskLimit, "pids");
  return hints;
}

std::string Plural(std::size_t count, const std::string& word) {
  return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// The key a line sets, when it is one of the launcher's.
const Keys::Key* KeyOfLine(const std::vector<std::string>& lines, std::size_t lineNumber) {
  if (lineNumber == 0 || lineNumber > lines.size()) return nullptr;
  const auto& line = lines[lineNumber - 1];
  return Keys::Find(line.substr(0, line.find('=')));
}

}  // namespace

CheckResult CheckConfiguration(std::shared_ptr<Interfaces::IFileSystem> fileSystem,
                               const Interfaces::ICgroupPaths& cgroupPaths,
                               const Interfaces::ICpuAffinity& cpuAffinity,
                               const std::filesystem::path& path) {
  CheckResult result;
  result.path = path.string();
  const auto loaded = LoadSettings(fileSystem, path);
  result.refusal = loaded.refusal;
  result.records = loaded.records.size();
  try {
    result.fileExists = fileSystem->FileExists(path);
  } catch (const std::exception&) {
    // Taking the file as present keeps the early return below from dropping the findings, and
    // RenderCheck from reporting that there is no such file.
    result.fileExists = true;  // There is something at path; the refusal says what went wrong.
  }
  if (!result.fileExists) return result;

  std::vector<std::string> lines;
  try {
    lines = Configuration::ReadAgentFileLines(*fileSystem, path);
  } catch (const std::exception&) {
    // The launcher's own reading failed the same way and recorded why.
  }
  for (const auto& record : loaded.records) {
    result.findings.push_back({record.line, record.level, record.text});
    // The note is pushed right after its error and carries the same line number, so the stable
    // sort below keeps the two together.
    const auto* key = KeyOfLine(lines, record.line);
    if (record.level == "error" && key != nullptr) {
      result.findings.push_back(
          {record.line, "note", "expected " + std::string(key->expectedForm)});
    }
  }
  // Needs only the raw lines, so these hints appear even when the launcher refuses the file. Those
  // that depend on loaded values follow only if there is a configuration.
  auto lineFindings = LineHints(lines);
  if (loaded.configuration) {
    const auto distributionLine = lineFindings.LineOf(Keys::CoreDistribution);
    for (auto& hint : CoreHints(*loaded.configuration, *fileSystem, cgroupPaths, cpuAffinity)) {
      lineFindings.hints.push_back({distributionLine, "hint", std::move(hint)});
    }
    for (auto& [key, hint] : LimitHints(*loaded.configuration, *fileSystem, cgroupPaths)) {
      lineFindings.hints.push_back({lineFindings.LineOf(key), "hint", std::move(hint)});
    }
  }
  // Counted only now, after the hints about cores and limits have joined those about single lines.
  result.hints = lineFindings.hints.size();
  result.findings.insert(result.findings.end(), lineFindings.hints.begin(),
                         lineFindings.hints.end());
  std::stable_sort(
      result.findings.begin(), result.findings.end(),
      [](const Finding& left, const Finding& right) { return left.line < right.line; });
  return result;
}

// Goes by the levels alone. A missing file has no findings and therefore passes, as does one with
// only warnings.
bool FailsStrictCheck(const CheckResult& result) {
  return std::any_of(result.findings.begin(), result.findings.end(), [](const Finding& finding) {
    return finding.level == "error" || finding.level == "hint";
  });
}

std::string RenderCheck(const CheckResult& result) {
  const std::string file = EscapeForTerminal(result.path);
  if (!result.fileExists) {
    return file + ": note: no such file: the launcher runs with all defaults\n";
  }
  std::string out;
  for (const auto& finding : result.findings) {
    // Hints quote keys and values as they stand in the file, and this is where they are escaped;
    // findings hold the raw text until then.
    out += file + (finding.line == 0 ? std::string() : ":" + std::to_string(finding.line)) + ": " +
           finding.level + ": " + EscapeForTerminal(finding.text) + "\n";
  }
  // Notes are in neither count, so an error with its note and one hint prints three lines but
  // reads "1 record, 1 hint".
  const std::string counts = Plural(result.records, "record") + ", " + Plural(result.hints, "hint");
  return out + file + ": the launcher would " +
         (result.refusal.empty() ? "start" : "refuse to start") + " with this file (" + counts +
         ")\n";
}

}  // namespace Status
