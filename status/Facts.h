#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/IJobCgroups.h"

// What vantrel-status reports, gathered once and rendered as text or JSON.
namespace Status {

inline constexpr int NoCgroupFileSystem = 0;

// The managed cgroup the launchers place their children in.
struct CgroupFacts {
  std::string name;
  // 1 or 2; NoCgroupFileSystem when the host has neither cgroup v2 nor a v1 hierarchy the
  // launcher uses.
  int version = 1;
  std::string cpusetPath;
  // The same directory as cpusetPath on cgroup version 2.
  std::string cpuPath;
  bool exists = false;
  // The lists as the kernel shows them; nothing when the file could not be read.
  std::optional<std::string> cpus;
  std::optional<std::string> mems;
  // The controllers quota mode needs and this host lacks for the cgroup ("cpuset", "cpu").
  std::vector<std::string> missingQuotaControllers;
  // What could not be read, one sentence each.
  std::vector<std::string> problems;
};

// The settings the launcher runs with, as its own configuration code reads them.
struct SettingsFacts {
  std::string path;
  bool fileExists = false;
  // The reason the launcher refuses to start with this file; empty when it starts.
  std::string refusal;
  // How many warning and error records the launcher writes for the file at start-up.
  std::size_t records = 0;
  bool shareCore = false;
  std::uint32_t quotaPercentage = 0;
  std::int64_t executionTimeoutSeconds = 0;
  std::int64_t shutdownTimeoutSeconds = 0;
  std::map<std::string, std::vector<std::uint32_t>> coreDistribution;
  std::map<std::string, std::vector<std::string>> applicationGroups;
};

struct ProcessFacts {
  std::int32_t pid = 0;
  std::string name;
  std::uint64_t startTime = 0;
  std::optional<std::chrono::seconds> running;
  // Empty when the process has none or it could not be read.
  std::vector<std::string> commandLine;
};

enum class RegistryState {
  // Read under its lock.
  Read,
  // No launcher has used it yet.
  Missing,
  // A launcher held its lock for longer than the report waits.
  Locked,
  // Opening, locking or reading it failed; the problem says why.
  Unreadable,
};

struct RegistryFacts {
  std::string path;
  RegistryState state = RegistryState::Missing;
  std::string problem;
  // The lines that stand for a running command.
  std::vector<ProcessFacts> live;
  // Lines that stand for no running process: ended ones, reused pids, unreadable lines.
  std::uint64_t staleLines = 0;
};

// A command that runs on a core or holds quota, as the cgroup tree and the registry show it.
// Where they disagree the tree holds, as it does for the launcher: a running command whose line
// is gone still occupies its core.
struct CommandFacts {
  ProcessFacts process;
  // Its cgroup below the managed cgroup ("vantrelset/core3-812-907-sleep"); for a quota holder
  // of an earlier launcher its "<pid>-<start time>" one; empty when it has none.
  std::string cgroup;
  // Whether the tree shows it running: its cgroup, named for it, holds a process. A line of an
  // earlier launcher or one written by hand has no such cgroup and is judged by its pid.
  bool inTree = false;
  // Whether its registry holds its line; nothing when the registry could not be read.
  std::optional<bool> inRegistry;
  // Its launcher was killed and its command is gone, but what the command started runs on in
  // its cgroup, until the next launch that looks at the placement stops it.
  bool orphaned = false;
  // Its cgroup's figures and limits, for a command the tree shows; nothing for one without a
  // cgroup named for it or whose cgroup could not be read.
  std::optional<Interfaces::JobUsage> usage{};
};

struct CoreFacts {
  std::uint32_t core = 0;
  RegistryFacts registry;
  // The registry's live lines in their order, then what runs there without a line.
  std::vector<CommandFacts> commands;
};

struct QuotaHolderFacts {
  CommandFacts command;
  // Percent of one CPU as the holder's cgroup files say; nothing when they could not be read.
  std::optional<std::uint64_t> quotaPercentage;
};

struct QuotaFacts {
  RegistryFacts registry;
  // As CoreFacts::commands.
  std::vector<QuotaHolderFacts> holders;
  // The quotas of the holders, and what the managed cgroup's CPUs carry (100 per CPU; nothing
  // when its CPU list could not be read).
  std::uint64_t usedPercentage = 0;
  std::optional<std::uint64_t> totalPercentage;
};

// One domain of the machine's make-up: its CPUs (a kernel CPU list) and the live registry
// entries on them.
struct DomainFacts {
  std::string cpus;
  std::uint64_t placed = 0;
};

// The make-up core selection uses, read as a launch reads it.
struct TopologyFacts {
  // The SMT siblings of each physical core that has more than one CPU.
  std::vector<std::string> smtSiblings;
  std::vector<DomainFacts> packages;
  // The kernel's node number to the node.
  std::map<std::uint32_t, DomainFacts> nodes;
  std::vector<std::string> lastLevelCaches;
  std::string isolated;
};

struct StatusFacts {
  // When the facts were gathered, and the host's name (nothing when it could not be read).
  std::chrono::system_clock::time_point generatedAt;
  std::optional<std::string> host;
  // Without root the registries of root and other users' processes may not be checked.
  bool runsAsRoot = false;
  CgroupFacts cgroup;
  SettingsFacts settings;
  // Every core a launcher may use or is configured to use, ascending.
  std::vector<CoreFacts> cores;
  TopologyFacts topology;
  QuotaFacts quota;
};

}  // namespace Status
