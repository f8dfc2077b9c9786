#include "cores/FileLock.h"

#include <utility>

namespace Cores {

FileLock::FileLock(const Interfaces::IFileSystem& fileSystemService,
                   const std::filesystem::path& path, Interfaces::Deadline deadline)
    : fileSystem(&fileSystemService), descriptor(fileSystemService.FileOpen(path)) {
  try {
    fileSystem->TryFileLockUntil(descriptor, deadline);
  } catch (...) {
    // The lock error is what the caller needs to see, not a failure to close.
    try {
      fileSystem->FileClose(descriptor);
    } catch (...) {
    }
    throw;
  }
}

FileLock::FileLock(FileLock&& other) noexcept
    : fileSystem(other.fileSystem), descriptor(std::exchange(other.descriptor, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fileSystem = other.fileSystem;
    descriptor = std::exchange(other.descriptor, -1);
  }
  return *this;
}

FileLock::~FileLock() noexcept { Release(); }

void FileLock::Release() noexcept {
  if (descriptor < 0) return;
  const int held = std::exchange(descriptor, -1);
  // Closing the last descriptor drops the lock as well, so a failed unlock must not stop the
  // close; neither failure may escape, since release runs during unwinding too.
  try {
    fileSystem->FileUnlock(held);
  } catch (...) {
  }
  try {
    fileSystem->FileClose(held);
  } catch (...) {
  }
}

}  // namespace Cores
