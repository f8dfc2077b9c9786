/*
 * Reduces a raw line to a setting through a fixed sequence of checks, with the caller's seenKeys
 * as the only state carried from one line to the next.
 */
#include "configuration/LineRules.h"

#include <algorithm>

#include "configuration/Numbers.h"

namespace Configuration::Internal {

std::optional<Setting> AcceptLine(const std::string& line,
                                  std::unordered_set<std::string>& seenKeys,
                                  const Interfaces::ILogger& logger) {
  if (line.empty() || line.front() == '#') return std::nullopt;
  const auto equals = line.find('=');
  if (equals == std::string::npos) return std::nullopt;

  // Nothing is trimmed: "Key = x" names the key "Key " and is not guessed to mean "Key=x".
  Setting setting{line.substr(0, equals), line.substr(equals + 1)};
  std::string& value = setting.value;
  // An empty value also passes this test, so front() and back() below have a character to read.
  if (std::all_of(value.begin(), value.end(), IsWhiteSpace)) return std::nullopt;

  const bool opens = value.front() == '"';
  const bool closes = value.back() == '"';
  // A lone quote is both first and last character, so only the size test catches it.
  if (opens != closes || (opens && value.size() == 1)) {
    logger.Warning("Configuration value has malformed quotes for key: " + setting.key +
                   ". Expected format: key=\"value\" or key=value. Ignoring line.");
    return std::nullopt;
  }
  if (opens) value = value.substr(1, value.size() - 2);

  // Quoting does not protect an '=': Key="a=b" is dropped too, and its key stays free for a later
  // line.
  if (value.find('=') != std::string::npos) {
    logger.Warning("Double '=' found in value for key: " + setting.key + ". Ignoring it.");
    return std::nullopt;
  }
  if (!seenKeys.insert(setting.key).second) {
    logger.Warning("Duplicate configuration key found: " + setting.key +
                   ". Ignoring duplicate entry.");
    return std::nullopt;
  }
  return setting;
}

}  // namespace Configuration::Internal
