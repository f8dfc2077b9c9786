#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "interfaces/IFileSystem.h"

namespace Configuration {

// The lines of an agent file as the configuration reads them: a UTF-8 byte-order mark at the
// start of the file and the CR of each CR LF line end are dropped. Editors write both, and
// either would otherwise hide a character in the first key and in the last value of a line.
// The launcher and vantrel-status --check both read the file through this one function, so a
// file means the same to both. Lets the file system's errors pass.
std::vector<std::string> ReadAgentFileLines(const Interfaces::IFileSystem& fileSystem,
                                            const std::filesystem::path& path);

}  // namespace Configuration
