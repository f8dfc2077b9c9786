/*
 * Parses the two list settings, which share the shape "name:item,item;name:item". Each parser cuts
 * the value at ';', lets SplitEntry separate name from list, then cuts the list at ',' and
 * collects the items under the name. They differ in the items: cores must be numbers that stou
 * accepts, while applications need only be non-empty. An error discards whatever was collected
 * before it.
 */
#include "configuration/ListValues.h"

#include <optional>
#include <stdexcept>

#include "base/SplitAt.h"
#include "configuration/Keys.h"
#include "configuration/Numbers.h"

namespace Configuration::Internal {

namespace {

struct Entry {
  std::string name;
  std::string list;
};

// Splits an entry at its first ':', so later colons belong to the list. Logs the problem and
// returns nothing when the separator, the name or the list is missing.
std::optional<Entry> SplitEntry(const std::string& entry, const std::string& key,
                                const std::string& emptyNameMessage,
                                const std::string& emptyListMessage,
                                const Interfaces::ILogger& logger) {
  const auto colon = entry.find(':');
  if (colon == std::string::npos) {
    logger.Error(key + " - Bad formatting in configuration file at line: " + entry +
                 ". Missing ':' separator.");
    return std::nullopt;
  }
  // "a:1:2" gives the name "a" and the list "1:2", which as a core list is then refused by stou.
  Entry parts{entry.substr(0, colon), entry.substr(colon + 1)};
  if (parts.name.empty()) {
    logger.Error(key + " - " + emptyNameMessage + entry);
    return std::nullopt;
  }
  if (parts.list.empty()) {
    logger.Error(key + " - " + emptyListMessage + entry);
    return std::nullopt;
  }
  return parts;
}

}  // namespace

// A name that occurs in several entries collects the cores of all of them: "a:1;a:2" gives "a" the
// cores 1 and 2. Repeated cores are kept here.
CoreDistributionMap ParseCoreDistribution(const std::string& value,
                                          const Interfaces::ILogger& logger) {
  const std::string key(Keys::CoreDistribution);
  CoreDistributionMap distribution;
  for (const auto& entry : Base::SplitAt(value, ';')) {
    const auto parts = SplitEntry(entry, key, "Process name cannot be empty at line: ",
                                  "Core list cannot be empty at line: ", logger);
    if (!parts) return {};
    // The rest of a bad entry is still checked, so each of its bad core numbers is reported.
    bool bad = false;
    for (const auto& item : Base::SplitAt(parts->list, ',')) {
      try {
        // stou skips leading white space but allows nothing after the digits, so " 3" is core 3
        // and "3x" is an error.
        distribution[parts->name].push_back(stou(item));
      } catch (const std::invalid_argument&) {
        logger.Error(key + " - Invalid core ID defined at line: " + entry);
        bad = true;
      } catch (const std::out_of_range&) {
        logger.Error(key + " - Out of range core ID defined at line: " + entry);
        bad = true;
      }
    }
    // Entries after the bad one are not looked at, so their errors show up only once this one is
    // mended.
    if (bad) return {};
  }
  return distribution;
}

// Stops at the first empty application name, unlike ParseCoreDistribution, which finishes the
// entry. As there, entries with the same name are joined.
Interfaces::ApplicationGroupMap ParseApplicationGroups(const std::string& value,
                                                       const Interfaces::ILogger& logger) {
  const std::string key(Keys::ApplicationGroups);
  Interfaces::ApplicationGroupMap groups;
  for (const auto& entry : Base::SplitAt(value, ';')) {
    const auto parts =
        SplitEntry(entry, key, "Group name cannot be empty at line: ",
                   "Application list cannot be empty in configuration file at line: ", logger);
    if (!parts) return {};
    for (const auto& application : Base::SplitAt(parts->list, ',')) {
      if (application.empty()) {
        logger.Error(key +
                     " - Application name cannot be empty in configuration file at line: " + entry);
        return {};
      }
      groups[parts->name].push_back(application);
    }
  }
  return groups;
}

}  // namespace Configuration::Internal
