#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "cores/ManagedProcessRegistry.h"
#include "interfaces/IFileSystem.h"
#include "interfaces/IProcessIdentity.h"

namespace Cores {

// What one placement has learnt about the processes that registry entries name, so that each
// is asked at most once. A launcher that waits for the registry locks learns from the files as
// they stand meanwhile, and under the locks it then asks only about entries added since: the
// locks are held for a fraction of the time, and launchers started together are placed one
// after the other much sooner.
//
// A process found gone stays gone (its pid and start time never name another). A process found
// running may end before the placement is recorded, just as it may a moment after any check;
// it then counts as running for this placement, and the next scan prunes its line. So a cache
// serves one pass of a placement that does not wait for processes to end.
class LivenessCache {
 public:
  explicit LivenessCache(const Interfaces::IProcessIdentity& processIdentity);

  // Registry::IsLive, asked once per pid and start time.
  bool IsLive(const Registry::ManagedProcessInfo& entry);
  // What was learnt of entry's process so far, without asking: nothing when it was not asked.
  std::optional<bool> Known(const Registry::ManagedProcessInfo& entry) const;

  // Reads the registry files at paths without their locks, opened as FileLock opens them, and
  // learns about the processes their lines of the counted names name. Best effort: a file that
  // cannot be opened or read, and a line torn by a rewrite in progress, teach nothing, and no
  // error leaves.
  void LearnFrom(const Interfaces::IFileSystem& fileSystem,
                 const std::vector<std::filesystem::path>& paths,
                 const Registry::CountedNames& counted) noexcept;

 private:
  const Interfaces::IProcessIdentity* processIdentity;
  std::map<std::pair<std::int32_t, std::uint64_t>, bool> known;
};

}  // namespace Cores
