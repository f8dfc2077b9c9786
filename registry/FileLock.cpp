#include "registry/FileLock.h"

#include <algorithm>
#include <utility>

#include "exceptions/XSystemError.h"
#include "exceptions/XTimeoutError.h"

namespace Registry {

namespace {

// A planted entry can be planted again between its replacement and the open; a few rounds show
// that someone keeps at it, and the open's own refusal then stands.
constexpr int kReplaceAttempts = 3;

void CloseQuietly(const Interfaces::IFileSystem& fileSystem, int fd) noexcept {
  try {
    fileSystem.FileClose(fd);
  } catch (...) {
  }
}

}  // namespace

FileLock::FileLock(const Interfaces::IFileSystem& fileSystemService,
                   const Interfaces::ILogger& loggerService,
                   const std::filesystem::path& registryPath, Interfaces::Deadline deadline,
                   const std::function<void()>& whileWaiting)
    : FileLock(fileSystemService, &loggerService, registryPath, deadline, whileWaiting,
               Mode::Exclusive) {}

FileLock FileLock::Shared(const Interfaces::IFileSystem& fileSystem,
                          const std::filesystem::path& path, Interfaces::Deadline deadline) {
  return FileLock(fileSystem, nullptr, path, deadline, {}, Mode::SharedReadOnly);
}

FileLock::FileLock(const Interfaces::IFileSystem& fileSystemService,
                   const Interfaces::ILogger* loggerService,
                   const std::filesystem::path& registryPath, Interfaces::Deadline deadline,
                   const std::function<void()>& whileWaiting, Mode lockMode)
    : fileSystem(&fileSystemService), path(registryPath), logger(loggerService), mode(lockMode) {
  for (bool first = true;; first = false) {
    // A retaken lock is still the caller's first wait: a deadline that passes meanwhile ends it
    // as a held lock would, not as a past deadline the caller handed in.
    if (!first && std::chrono::steady_clock::now() >= deadline) {
      throw Exceptions::XTimeoutError("Timeout reached while trying to acquire lock on: " +
                                      path.string());
    }
    const int fd = Open();
    descriptor = fd;
    try {
      WaitForLock(deadline, whileWaiting);
      if (fileSystem->NamesOpenFile(path, fd)) return;
    } catch (...) {
      descriptor = -1;
      // The lock error is what the caller needs to see, not a failure to close.
      CloseQuietly(*fileSystem, fd);
      throw;
    }
    // The file was removed or replaced while we waited: its lock guards nothing now.
    Release();
  }
}

int FileLock::Open() const {
  if (mode == Mode::SharedReadOnly) return fileSystem->FileOpenReadOnly(path);
  for (int attempt = 1;; ++attempt) {
    try {
      return fileSystem->FileOpen(path);
    } catch (const Exceptions::XSystemError&) {
      if (attempt == kReplaceAttempts) throw;
      const auto replaced = fileSystem->SetAsideUnusableFile(path);
      if (!replaced) throw;
      logger->Warning(*replaced + " at " + path.string() +
                      ", which no launcher could use as its registry; creating it afresh");
    }
  }
}

void FileLock::WaitForLock(Interfaces::Deadline deadline,
                           const std::function<void()>& whileWaiting) const {
  const auto take = [&](Interfaces::Deadline until) {
    if (mode == Mode::SharedReadOnly) {
      fileSystem->TryFileSharedLockUntil(descriptor, until);
    } else {
      fileSystem->TryFileLockUntil(descriptor, until);
    }
  };
  if (!whileWaiting) {
    take(deadline);
    return;
  }
  // The first slice is asked for even when the deadline has passed, so that the file system
  // refuses such a deadline as it always does.
  std::chrono::milliseconds slice = FirstWaitSlice;
  auto sliceEnd = std::min(deadline, std::chrono::steady_clock::now() + slice);
  for (;;) {
    try {
      take(sliceEnd);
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
    : fileSystem(other.fileSystem),
      path(std::move(other.path)),
      logger(other.logger),
      mode(other.mode),
      descriptor(std::exchange(other.descriptor, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fileSystem = other.fileSystem;
    path = std::move(other.path);
    logger = other.logger;
    mode = other.mode;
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
  CloseQuietly(*fileSystem, held);
}

bool FileLock::StillNamesTheFile() const { return fileSystem->NamesOpenFile(path, descriptor); }

std::vector<std::string> FileLock::ReadLines() const {
  return fileSystem->ReadLinesThrough(descriptor, path);
}

void FileLock::Rewrite(const std::vector<std::string>& lines) const {
  fileSystem->WriteLinesThrough(descriptor, path, lines);
}

void FileLock::Append(const std::vector<std::string>& lines) const {
  fileSystem->AppendLinesThrough(descriptor, path, lines);
}

}  // namespace Registry
