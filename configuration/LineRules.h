#pragma once

#include <optional>
#include <string>
#include <unordered_set>

#include "interfaces/ILogger.h"

namespace Configuration::Internal {

// A key and its value as written, with enclosing double quotes removed.
struct Setting {
  std::string key;
  std::string value;
};

// Checks one line of the file up to and including the duplicate test and returns the setting
// that is left to interpret, or nothing when the line is skipped. A key is recorded in
// seenKeys only once its line has passed every syntax check, so a blank or broken first line
// does not shadow a good later one. Syntax problems are logged as warnings.
std::optional<Setting> AcceptLine(const std::string& line,
                                  std::unordered_set<std::string>& seenKeys,
                                  const Interfaces::ILogger& logger);

}  // namespace Configuration::Internal
