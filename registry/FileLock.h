#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "interfaces/IFileSystem.h"
#include "interfaces/ILogger.h"
#include "interfaces/Types.h"

namespace Registry {

// Holds the lock of one registry file for its lifetime, and is the only way the file is read or
// written: always through the locked descriptor, never by path. The file system opens lock
// descriptors close-on-exec, so even a holder left alive at exec could not hand its lock on to
// the command.
//
// A lock is only worth something while the path still names the file it was taken on: a
// registry unlinked, renamed away or replaced while a launcher waited for it would otherwise
// leave two launchers each holding "the" lock, on different files. So once the lock is held the
// path is checked to name the locked file still, and the lock is taken again on the file that is
// there if not.
class FileLock final {
 public:
  // Opens path for reading and writing, creating it, and waits for its exclusive lock until
  // deadline. Something at path that no launcher can use (a link, a fifo, a directory, a file of
  // another user or readable by others) is set aside and replaced, with a warning, where the
  // caller may do so. When the lock is not taken, the descriptor is closed and the lock error
  // passes on.
  //
  // whileWaiting, when given, runs between attempts while another holds the lock: after
  // FirstWaitSlice, then after twice as long each time up to LongestWaitSlice, so that a long
  // wait (a holder that hangs) costs little. The errors and their texts are the same either way.
  FileLock(const Interfaces::IFileSystem& fileSystem, const Interfaces::ILogger& logger,
           const std::filesystem::path& path, Interfaces::Deadline deadline,
           const std::function<void()>& whileWaiting = {});
  // For readers such as vantrel-status: opens an existing file for reading only, never
  // creating or changing anything, and waits for a shared lock, which any number of readers
  // hold at once. FileOpenReadOnly's errors for a missing or unfit file.
  static FileLock Shared(const Interfaces::IFileSystem& fileSystem,
                         const std::filesystem::path& path, Interfaces::Deadline deadline);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() noexcept;

  // Unlocks and closes now; later calls and the destructor do nothing.
  void Release() noexcept;
  // The open descriptor that holds the lock; -1 once released.
  int Descriptor() const noexcept { return descriptor; }
  const std::filesystem::path& Path() const noexcept { return path; }

  // Whether the path still names the locked file. A holder that keeps its lock for a long wait
  // asks before each pass: someone may have removed or replaced the file meanwhile.
  bool StillNamesTheFile() const;

  // The file's lines, read through the locked descriptor.
  std::vector<std::string> ReadLines() const;
  // Replaces the file's content with lines, through the locked descriptor.
  void Rewrite(const std::vector<std::string>& lines) const;
  // Appends lines through the locked descriptor, after a line feed if the file's last line has
  // none, so that a line left unterminated cannot swallow the first appended one.
  void Append(const std::vector<std::string>& lines) const;

  static constexpr std::chrono::milliseconds FirstWaitSlice{20};
  static constexpr std::chrono::milliseconds LongestWaitSlice{200};

 private:
  enum class Mode { Exclusive, SharedReadOnly };
  FileLock(const Interfaces::IFileSystem& fileSystem, const Interfaces::ILogger* logger,
           const std::filesystem::path& path, Interfaces::Deadline deadline,
           const std::function<void()>& whileWaiting, Mode mode);
  int Open() const;
  void WaitForLock(Interfaces::Deadline deadline, const std::function<void()>& whileWaiting) const;

  const Interfaces::IFileSystem* fileSystem;
  std::filesystem::path path;
  const Interfaces::ILogger* logger;
  Mode mode;
  int descriptor = -1;
};

}  // namespace Registry
