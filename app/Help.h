#pragma once

#include <string>

namespace App {

// What "vantrel --help" prints: the usage, the settings file and where the records go.
std::string HelpText(const std::string& programName);

}  // namespace App
