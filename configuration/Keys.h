#pragma once

#include <array>
#include <string_view>

// The keys of the agent file that the launcher reads. The configuration dispatches on them,
// vantrel-status --check knows them and says what form each expects, and messages that point
// the user at a setting name them from here, so a key is added or renamed in one place.
namespace Configuration::Keys {

inline constexpr std::string_view ShareCore = "Vantrel_ShareCore";
inline constexpr std::string_view ReserveSmtSiblings = "Vantrel_ReserveSmtSiblings";
inline constexpr std::string_view CpuQuotaPercentage = "Vantrel_ManagedProcessCpuQuotaPercentage";
inline constexpr std::string_view ExecutionTimeout = "Vantrel_ProcessExecutionTimeoutInSeconds";
inline constexpr std::string_view ShutdownTimeout = "Vantrel_ProcessShutdownTimeoutInSeconds";
inline constexpr std::string_view CoreDistribution = "Vantrel_CoreDistribution";
inline constexpr std::string_view ApplicationGroups = "Vantrel_ApplicationGroups";
inline constexpr std::string_view MemoryLimit = "Vantrel_ManagedProcessMemoryLimitInMegabytes";
inline constexpr std::string_view TaskLimit = "Vantrel_ManagedProcessTaskLimit";

struct Key {
  std::string_view name;
  // The value the launcher takes, in words, for a user whose value it did not.
  std::string_view expectedForm;
  // A time-out is read from the leading digits of its value and ignores the rest.
  bool readsLeadingDigits = false;
};

inline constexpr std::array<Key, 9> All = {{
    {ShareCore, "true or false, in any letter case", false},
    {ReserveSmtSiblings, "true or false, in any letter case", false},
    {CpuQuotaPercentage,
     "a whole number of percent of one CPU from 1 to 4294967295, with nothing after the digits",
     false},
    {ExecutionTimeout, "a whole number of seconds from 0 to 2147483647", true},
    {ShutdownTimeout, "a whole number of seconds from 0 to 2147483647", true},
    {CoreDistribution,
     "NAME:CORE[,CORE...][;NAME:CORE[,CORE...]...], a name of a program or an application "
     "group, each core a decimal CPU number",
     false},
    {ApplicationGroups, "GROUP:PROGRAM[,PROGRAM...][;GROUP:PROGRAM[,PROGRAM...]...]", false},
    {MemoryLimit, "a whole number of megabytes from 1 to 4294967295, with nothing after the digits",
     false},
    {TaskLimit, "a whole number of tasks from 1 to 4294967295, with nothing after the digits",
     false},
}};

// The key of that name (exact and case-sensitive, as the launcher compares), or nullptr.
constexpr const Key* Find(std::string_view name) {
  for (const auto& key : All) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

}  // namespace Configuration::Keys
