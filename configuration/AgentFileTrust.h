#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "interfaces/IFileSystem.h"

namespace Configuration {

// Why the agent file at path must not be applied, or nothing when it may be (or is missing). A
// file that a user other than root may write, or that root does not own, would let that user
// stop every root launch (an invalid quota) or end every command (a time-out of 0); the same
// holds for its folder, where such a user could put a file of their own in its place, and for
// the folder of each target a symbolic link at path leads to. So, as
// sshd and sudo do with theirs, the launcher refuses such a file instead of applying it silently.
// The text names the file, says what is wrong and how to mend it ("chown root", "chmod go-w").
// Throws what FindOwnership and FindSymlinkTarget throw.
std::optional<std::string> AgentFileDistrust(const Interfaces::IFileSystem& fileSystem,
                                             const std::filesystem::path& path);

}  // namespace Configuration
