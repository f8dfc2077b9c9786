#include "cores/FileLock.h"

#include <algorithm>
#include <utility>

#include "exceptions/XSystemError.h"
#include "exceptions/XTimeoutError.h"

namespace Cores {

namespace {

// A planted entry can be planted again between the removal and the open; a few rounds show
// that someone keeps at it, and the open's own refusal then stands.
constexpr int kReplaceAttempts = 3;

int OpenRegistryFile(const Interfaces::IFileSystem& fileSystem, const Interfaces::ILogger& logger,
                     const std::filesystem::path& path) {
  for (int attempt = 1;; ++attempt) {
    try {
      return fileSystem.FileOpen(path);
    } catch (const Exceptions::XSystemError&) {
      if (attempt == kReplaceAttempts) throw;
      const auto removed = fileSystem.RemoveUnusableFile(path);
      if (!removed) throw;
      logger.Warning("Removed " + *removed + " at " + path.string() +
                     ", which no launcher could use as its registry; creating it afresh");
    }
  }
}

}  // namespace

FileLock::FileLock(const Interfaces::IFileSystem& fileSystemService,
                   const Interfaces::ILogger& logger, const std::filesystem::path& path,
                   Interfaces::Deadline deadline, const std::function<void()>& whileWaiting)
    : fileSystem(&fileSystemService),
      descriptor(OpenRegistryFile(fileSystemService, logger, path)) {
  try {
    WaitForLock(deadline, whileWaiting);
  } catch (...) {
    // The lock error is what the caller needs to see, not a failure to close.
    try {
      fileSystem->FileClose(descriptor);
    } catch (...) {
    }
    throw;
  }
}

void FileLock::WaitForLock(Interfaces::Deadline deadline,
                           const std::function<void()>& whileWaiting) const {
  if (!whileWaiting) {
    fileSystem->TryFileLockUntil(descriptor, deadline);
    return;
  }
  // The first slice is asked for even when the deadline has passed, so that the file system
  // refuses such a deadline as it always does.
  std::chrono::milliseconds slice = FirstWaitSlice;
  auto sliceEnd = std::min(deadline, std::chrono::steady_clock::now() + slice);
  for (;;) {
    try {
      fileSystem->TryFileLockUntil(descriptor, sliceEnd);
      return;
    } catch (const Exceptions::XTimeoutError&) {
      if (sliceEnd >= deadline) throw;
      whileWaiting();
      const auto now = std::chrono::steady_clock::now();
      // The deadline passed while the caller made use of the wait: the time-out stands, told
      // as the file system tells it.
      if (now >= deadline) throw;
      slice = std::min(slice * 2, LongestWaitSlice);
      sliceEnd = std::min(deadline, now + slice);
    }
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
