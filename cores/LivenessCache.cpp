#include "cores/LivenessCache.h"

#include <exception>

namespace Cores {

LivenessCache::LivenessCache(const Interfaces::IProcessIdentity& processIdentityService)
    : processIdentity(&processIdentityService) {}

bool LivenessCache::IsLive(const Registry::ManagedProcessInfo& entry) {
  const auto key = std::make_pair(entry.pid, entry.startTime);
  if (const auto found = known.find(key); found != known.end()) return found->second;
  const bool live = Registry::IsLive(entry, *processIdentity);
  known.emplace(key, live);
  return live;
}

std::optional<bool> LivenessCache::Known(const Registry::ManagedProcessInfo& entry) const {
  const auto found = known.find(std::make_pair(entry.pid, entry.startTime));
  if (found == known.end()) return std::nullopt;
  return found->second;
}

void LivenessCache::LearnFrom(const Interfaces::IFileSystem& fileSystem,
                              const std::vector<std::filesystem::path>& paths,
                              const Registry::CountedNames& counted) noexcept {
  for (const auto& path : paths) {
    int fd = -1;
    try {
      // Opened as the locks open it, so only a file a launcher could lock is read: not a link,
      // a fifo, or a file another user planted there. Closing this descriptor leaves a lock the
      // caller already holds on the same file alone: an advisory flock lock belongs to the open
      // file it was taken through.
      fd = fileSystem.FileOpen(path);
      for (const auto& line : fileSystem.ReadLinesThrough(fd, path)) {
        const auto entry = Registry::ParseRegistryLine(line);
        if (entry && counted.count(entry->name) != 0) IsLive(*entry);
      }
    } catch (const std::exception&) {
      // Whatever could not be learnt now is asked under the lock.
    }
    if (fd >= 0) {
      try {
        fileSystem.FileClose(fd);
      } catch (const std::exception&) {
      }
    }
  }
}

}  // namespace Cores
