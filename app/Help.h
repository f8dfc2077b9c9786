#pragma once

#include <string>

namespace App {

// What "vantrel --help" prints: the usage, the settings file and where the records go.
std::string HelpText(const std::string& programName);

// What "--version" prints in the GNU form: "<program> (Vantrel) <version>", then the licence.
std::string VersionText(const std::string& program);

}  // namespace App
