/*
 * Renders gathered facts as the plain text report and reads nothing from the host itself.
 * RenderText calls one function per section, in the order shown on screen, and all of them append
 * to a single string stream. The core and quota sections share Summary, CommandLine and
 * RenderCgroupLine, so a command looks the same in both. Values that could not be read are shown
 * as "?" or "unknown", apart from real zeros and empty lists. The duration, size and CPU time
 * formatters at the end are also callable from outside.
 */
#include "status/TextReport.h"

#include <cstdio>
#include <iterator>
#include <sstream>

#include "cgroups/CpuList.h"

namespace Status {

namespace {

// Pads the smaller unit of a duration, such as 5 to "05". Callers pass remainders from 0 to 59, so
// the value is neither negative nor longer than two digits.
std::string TwoDigits(std::int64_t value) {
  std::string digits = std::to_string(value);
  if (value < 10) digits.insert(digits.begin(), '0');
  return digits;
}

// The separator is added once text has content, so a leading empty word would get none after it.
// CommandLineText avoids that case by quoting an empty argument as ''.
std::string Join(const std::vector<std::string>& words, const std::string& separator) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : separator) + word;
  return text;
}

// Command lines and registry names are other users' text: a control character in them must not
// reach the terminal, where it could rewrite what the report shows.
std::string Printable(const std::string& text) {
  std::string shown = text;
  for (char& character : shown) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20.
    // The cast keeps them out of it, so UTF-8 names stay readable.
    const auto byte = static_cast<unsigned char>(character);
    if (byte < 0x20 || byte == 0x7F) character = '?';
  }
  return shown;
}

std::string CommandLineText(const std::vector<std::string>& arguments) {
  // The list is empty when DescribeProcess could not read it, or when ReadRegistry cleared it
  // because the pid is not the command's own.
  if (arguments.empty()) return "(no command line)";
  std::vector<std::string> shown;
  for (const auto& argument : arguments) {
    // Blanks inside an argument would make two arguments of one on the screen.
    const bool quote = argument.empty() || argument.find_first_of(" \t'\"") != std::string::npos;
    shown.push_back(quote ? "'" + Printable(argument) + "'" : Printable(argument));
  }
  return Join(shown, " ");
}

// Adds a plain "s" for every count but 1, so 0 gives "0 stale lines". It does not suit words with
// another plural.
std::string Plural(std::uint64_t count, const std::string& word) {
  return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

void RenderCgroup(std::ostringstream& out, const CgroupFacts& cgroup) {
  // Version 2 has a single path, while any version other than the two tested here is shown as v1,
  // with separate cpuset and cpu paths.
  if (cgroup.version == NoCgroupFileSystem) {
    out << "Managed cgroup " << cgroup.name << " (no cgroup file system)\n";
  } else if (cgroup.version == 2) {
    out << "Managed cgroup " << cgroup.name << " (cgroup v2)\n";
    out << "  path:           " << cgroup.cpusetPath << "\n";
  } else {
    out << "Managed cgroup " << cgroup.name << " (cgroup v1)\n";
    out << "  cpuset:         " << cgroup.cpusetPath << "\n";
    out << "  cpu:            " << cgroup.cpuPath << "\n";
  }
  // The details make sense only for an existing cgroup, but the problems after this block are
  // printed either way.
  if (cgroup.exists) {
    // An absent value means it is not known and gives "?"; a present but empty one gives "(none)".
    out << "  CPUs:           "
        << (cgroup.cpus ? (cgroup.cpus->empty() ? "(none)" : *cgroup.cpus) : "?") << "\n";
    out << "  memory nodes:   "
        << (cgroup.mems ? (cgroup.mems->empty() ? "(none)" : *cgroup.mems) : "?") << "\n";
    out << "  quota mode:     "
        << (cgroup.missingQuotaControllers.empty()
                ? "ready (cpuset and cpu controllers present)"
                : "not ready, missing: " + Join(cgroup.missingQuotaControllers, ", "))
        << "\n";
  }
  for (const auto& problem : cgroup.problems) out << "  problem:        " << problem << "\n";
}

void RenderSettings(std::ostringstream& out, const SettingsFacts& settings) {
  out << "Settings from " << settings.path
      << (settings.fileExists ? "" : " (no such file: all defaults)") << "\n";
  // After a refusal the remaining fields hold only defaults, which would look like settings in
  // force, so the section stops here.
  if (!settings.refusal.empty()) {
    out << "  the launcher refuses to start: " << settings.refusal << "\n";
    return;
  }
  // A quota of 0 percent stands for core mode; any other value is the share of one CPU each
  // command gets.
  out << "  mode:               "
      << (settings.quotaPercentage == 0
              ? std::string("core (one core per command)")
              : "quota (" + std::to_string(settings.quotaPercentage) + "% of one CPU per command)")
      << "\n";
  out << "  share cores:        " << (settings.shareCore ? "yes" : "no") << "\n";
  out << "  execution time-out: " << settings.executionTimeoutSeconds << " s\n";
  out << "  shutdown time-out:  " << settings.shutdownTimeoutSeconds << " s\n";
  std::vector<std::string> distribution;
  for (const auto& [name, cores] : settings.coreDistribution) {
    std::vector<std::string> numbers;
    for (const auto core : cores) numbers.push_back(std::to_string(core));
    distribution.push_back(name + ": " + Join(numbers, ","));
  }
  out << "  core distribution:  " << (distribution.empty() ? "(none)" : Join(distribution, "; "))
      << "\n";
  std::vector<std::string> groups;
  for (const auto& [group, members] : settings.applicationGroups) {
    groups.push_back(group + ": " + Join(members, ","));
  }
  out << "  application groups: " << (groups.empty() ? "(none)" : Join(groups, "; ")) << "\n";
  if (settings.records != 0) {
    out << "  the launcher records " << Plural(settings.records, "problem")
        << " with this file at start-up: see vantrel-status --check\n";
  }
}

// "2 live, 1 stale line", or why the file could not be read, and where the tree disagrees.
std::string Summary(const RegistryFacts& registry,
                    const std::vector<const CommandFacts*>& commands) {
  // The live count comes from the commands passed in, not from registry.live, so it includes
  // commands known only from the cgroup tree.
  const std::string live = std::to_string(commands.size()) + " live";
  std::string summary;
  switch (registry.state) {
    case RegistryState::Missing:
      summary = commands.empty() ? "no registry yet" : live + ", no registry file";
      break;
    case RegistryState::Locked:
    case RegistryState::Unreadable:
      // The file's own lines are unknown here, so no stale count is given; commands found in the
      // tree are still counted.
      summary = "not read: " + registry.problem;
      if (!commands.empty()) summary += "; " + live + " in the cgroup tree";
      break;
    case RegistryState::Read:
      summary = live + ", " + Plural(registry.staleLines, "stale line");
      if (!registry.problem.empty()) summary += "; " + registry.problem;
      break;
  }
  // These counts are added whatever the registry state, and a command with both disagreements
  // counts in both.
  std::uint64_t unlined = 0;
  std::uint64_t untracked = 0;
  for (const auto* command : commands) {
    if (command->inRegistry == false) ++unlined;
    if (!command->inTree) ++untracked;
  }
  if (unlined != 0) summary += "; " + std::to_string(unlined) + " with no registry line";
  if (untracked != 0) summary += "; " + std::to_string(untracked) + " not in the cgroup tree";
  return summary;
}

// The command, marked where the tree and the registry disagree on it.
std::string CommandLine(const CommandFacts& command) {
  const auto& process = command.process;
  std::string line = Printable(process.name) + "  pid " + std::to_string(process.pid) +
                     "  running " +
                     (process.running ? FormatDuration(*process.running) : std::string("?")) +
                     "  " + CommandLineText(process.commandLine);
  if (command.inRegistry == false) line += "  [no registry line]";
  if (!command.inTree) line += "  [not in the cgroup tree: judged by its pid]";
  if (command.orphaned) line += "  [orphaned: its launcher is gone; the next launch here stops it]";
  return line;
}

// "memory 64 MiB", "tasks none", or unknown where the job's cgroup has no such controller.
std::string LimitText(const std::string& what, bool controlled,
                      const std::optional<std::uint64_t>& limit) {
  // The controller is tested first because a missing limit means "none" only where the controller
  // is present. With it, a memory limit of 67108864 reads "memory 64 MiB" and a task limit of 100
  // reads "tasks 100".
  if (!controlled) return what + " unknown";
  if (!limit) return what + " none";
  return what + " " + (what == "memory" ? FormatBytes(*limit) : std::to_string(*limit));
}

// "3 processes  CPU 1.20s  memory 5.2 MiB  limits: memory 64 MiB, tasks none"; a figure the
// kernel does not give is unknown, never 0.
std::string UsageText(const Interfaces::JobUsage& usage) {
  // Plural would append a bare "s" to "process", so both forms are spelled out here.
  return std::to_string(usage.processes) + (usage.processes == 1 ? " process" : " processes") +
         "  CPU " + (usage.cpuMicroseconds ? FormatCpuTime(*usage.cpuMicroseconds) : "unknown") +
         "  memory " + (usage.memoryBytes ? FormatBytes(*usage.memoryBytes) : "unknown") +
         "  limits: " + LimitText("memory", usage.memoryControlled, usage.memoryLimitBytes) + ", " +
         LimitText("tasks", usage.tasksControlled, usage.taskLimit);
}

// The command's cgroup and what it holds, below the command's line.
void RenderCgroupLine(std::ostringstream& out, const CommandFacts& command,
                      const std::string& between) {
  // Cores pass an empty between, so a command without a cgroup adds no line there. Quota holders
  // pass their quota text, which must be shown even then, after "(none)".
  if (command.cgroup.empty() && between.empty()) return;
  out << "      cgroup " << (command.cgroup.empty() ? "(none)" : command.cgroup) << between;
  if (command.usage) out << "  " << UsageText(*command.usage);
  out << "\n";
}

// Gives a block to each core with something to tell and gathers the others into one closing line,
// which keeps the report short on machines with many cores.
void RenderCores(std::ostringstream& out, const std::vector<CoreFacts>& cores) {
  out << "Cores\n";
  std::vector<std::uint32_t> quiet;
  for (const auto& core : cores) {
    const auto& registry = core.registry;
    // A Locked or Unreadable registry is never quiet, even with no commands: its contents are
    // unknown, and Summary has to say why.
    const bool empty =
        core.commands.empty() && registry.staleLines == 0 &&
        (registry.state == RegistryState::Read || registry.state == RegistryState::Missing);
    if (empty) {
      quiet.push_back(core.core);
      continue;
    }
    // Summary takes pointers because a core holds its commands directly while a quota holder wraps
    // one. They point into the facts, which outlive the call.
    std::vector<const CommandFacts*> commands;
    for (const auto& command : core.commands) commands.push_back(&command);
    out << "  core " << core.core << ": " << Summary(registry, commands) << "\n";
    for (const auto& command : core.commands) {
      out << "    " << CommandLine(command) << "\n";
      RenderCgroupLine(out, command, "");
    }
  }
  if (!quiet.empty()) {
    // If every core is quiet the wording says so, and the list then names all of them.
    out << "  "
        << (quiet.size() == cores.size() ? "no entries on any core: " : "no entries on cores ")
        << Cgroups::FormatCpuList(quiet) << "\n";
  }
}

// Each domain's CPUs, with its placed commands where counted; "none" for a level the machine
// does not show.
void RenderTopology(std::ostringstream& out, const TopologyFacts& topology) {
  // Two spaces separate the domains, since one domain's text can itself hold commas or single
  // spaces, as in "0-7 (3 placed)".
  const auto list = [](const std::vector<std::string>& domains) {
    std::string text;
    for (const auto& domain : domains) text += (text.empty() ? "" : "  ") + domain;
    return text.empty() ? std::string("none") : text;
  };
  const auto placed = [](const DomainFacts& domain) {
    return domain.cpus + " (" + std::to_string(domain.placed) + " placed)";
  };
  std::vector<std::string> packages, nodes;
  for (const auto& package : topology.packages) packages.push_back(placed(package));
  // Nodes carry their own number, giving "node 0: 0-7 (3 placed)"; packages are listed without
  // one.
  for (const auto& [number, node] : topology.nodes) {
    nodes.push_back("node " + std::to_string(number) + ": " + placed(node));
  }
  out << "Topology\n";
  out << "  SMT siblings:       " << list(topology.smtSiblings) << "\n";
  out << "  packages:           " << list(packages) << "\n";
  out << "  NUMA nodes:         " << list(nodes) << "\n";
  out << "  last-level caches:  " << list(topology.lastLevelCaches) << "\n";
  out << "  isolated CPUs:      " << (topology.isolated.empty() ? "none" : topology.isolated)
      << "\n";
}

void RenderQuota(std::ostringstream& out, const QuotaFacts& quota) {
  std::vector<const CommandFacts*> commands;
  for (const auto& holder : quota.holders) commands.push_back(&holder.command);
  out << "Quota holders: " << Summary(quota.registry, commands);
  // Used capacity is shown only when the registry was read or does not exist yet. For a locked or
  // unreadable one the Summary text stands alone, as a figure could miss holders.
  if (quota.registry.state == RegistryState::Read ||
      quota.registry.state == RegistryState::Missing) {
    out << "; capacity used " << quota.usedPercentage << "% of "
        << (quota.totalPercentage ? std::to_string(*quota.totalPercentage) + "%" : "?");
  }
  out << "\n";
  for (const auto& holder : quota.holders) {
    out << "    " << CommandLine(holder.command) << "\n";
    RenderCgroupLine(
        out, holder.command,
        "  quota " +
            (holder.quotaPercentage ? std::to_string(*holder.quotaPercentage) + "%" : "?"));
  }
}

}  // namespace

// Shows the two largest units and drops the rest without rounding: 93784 seconds are 1 day, 2
// hours, 3 minutes and 4 seconds, and give "1d02h". In the same way 125 gives "2m05s".
std::string FormatDuration(std::chrono::seconds duration) {
  // A negative duration is shown as "0s"; the remainders below would otherwise be negative too.
  const std::int64_t total = duration.count() < 0 ? 0 : duration.count();
  const std::int64_t days = total / 86400;
  const std::int64_t hours = total % 86400 / 3600;
  const std::int64_t minutes = total % 3600 / 60;
  const std::int64_t seconds = total % 60;
  if (days > 0) return std::to_string(days) + "d" + TwoDigits(hours) + "h";
  if (hours > 0) return std::to_string(hours) + "h" + TwoDigits(minutes) + "m";
  if (minutes > 0) return std::to_string(minutes) + "m" + TwoDigits(seconds) + "s";
  return std::to_string(seconds) + "s";
}

// Divides by 1024 until the value fits its unit and keeps one decimal: 1536 gives "1.5 KiB" and
// 1023 stays "1023 B".
std::string FormatBytes(std::uint64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // The first division already brings the value to KiB, which is units[0], so unit grows only with
  // each further one. The bound keeps the index inside the table.
  for (value /= 1024; value >= 1024 && unit + 1 < std::size(units); value /= 1024) ++unit;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  std::string number = text;
  // Whole numbers lose their decimal, so 67108864 gives "64 MiB" and not "64.0 MiB".
  if (number.size() > 2 && number.compare(number.size() - 2, 2, ".0") == 0)
    number.resize(number.size() - 2);
  return number + " " + units[unit];
}

// From one minute up, hundredths no longer matter and the time reads like a duration: 60'000'000
// microseconds give "1m00s".
std::string FormatCpuTime(std::uint64_t microseconds) {
  if (microseconds >= 60'000'000) {
    return FormatDuration(
        std::chrono::seconds{static_cast<std::int64_t>(microseconds / 1'000'000)});
  }
  // Integer division cuts instead of rounding, so 59'999'999 gives "59.99s" and never "60.00s". A
  // fraction of one digit needs its zero: 50'000 is 5 hundredths and gives "0.05s", not "0.5s".
  const std::uint64_t hundredths = microseconds / 10'000;
  const std::string fraction = std::to_string(hundredths % 100);
  return std::to_string(hundredths / 100) + "." + (fraction.size() < 2 ? "0" : "") + fraction + "s";
}

std::string RenderText(const StatusFacts& facts) {
  std::ostringstream out;
  RenderCgroup(out, facts.cgroup);
  out << "\n";
  RenderSettings(out, facts.settings);
  out << "\n";
  RenderCores(out, facts.cores);
  out << "\n";
  RenderTopology(out, facts.topology);
  out << "\n";
  RenderQuota(out, facts.quota);
  // Without root the stale counts above can be too high, so the reader is told before acting on
  // them.
  if (!facts.runsAsRoot) {
    out << "\nnote: not running as root: processes of other users count as stale here; run as "
           "root to see them\n";
  }
  return out.str();
}

}  // namespace Status
