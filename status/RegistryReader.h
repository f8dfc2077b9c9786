#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "interfaces/IFileSystem.h"
#include "interfaces/IProcessDetails.h"
#include "interfaces/IProcessIdentity.h"
#include "registry/RegistryFile.h"
#include "status/Facts.h"

namespace Status {

// How long a report waits for a registry that a launcher has locked: launchers hold a lock
// only for a scan, except while they wait for a core or quota, and then for their whole wait.
inline constexpr std::chrono::milliseconds RegistryLockWait{300};

// What the cgroup tree says of a registry line's command: whether its cgroup holds a process,
// or nothing when the tree has no cgroup for it.
using TreeAnswer = std::function<std::optional<bool>(const Registry::ManagedProcessInfo&)>;

// Reads the registry file at path under a shared lock, without ever creating or changing it,
// and tells its live entries from its stale lines by the launcher's own liveness rule: the tree's
// answer where it has one, else the pid and start time. A file that cannot be read is reported
// in the result, never thrown.
RegistryFacts ReadRegistry(const Interfaces::IFileSystem& fileSystem,
                           const Interfaces::IProcessIdentity& processIdentity,
                           const Interfaces::IProcessDetails& processDetails,
                           const std::string& path, const TreeAnswer& treeAnswer = {});

// The command line and running time of a registered process, as far as they can be read.
ProcessFacts DescribeProcess(const Interfaces::IProcessDetails& processDetails, std::int32_t pid,
                             const std::string& name, std::uint64_t startTime);

}  // namespace Status
