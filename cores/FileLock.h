#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "interfaces/IFileSystem.h"
#include "interfaces/ILogger.h"
#include "interfaces/Types.h"

namespace Cores {

// Holds the exclusive lock of one registry file for its lifetime. The file system opens lock
// descriptors close-on-exec, so even a holder left alive at exec could not hand its lock on to
// the command.
class FileLock final {
 public:
  // Opens path (creating it) and waits for its lock until deadline. When the lock is not
  // taken, the descriptor is closed and the lock error passes on. Something another user left
  // at path that no launcher can use is replaced, with a warning, where the caller may do so.
  //
  // whileWaiting, when given, runs between attempts while another holds the lock: after
  // FirstWaitSlice, then after twice as long each time up to LongestWaitSlice, so that a long
  // wait (a holder that hangs) costs little. The errors and their texts are the same either way.
  FileLock(const Interfaces::IFileSystem& fileSystem, const Interfaces::ILogger& logger,
           const std::filesystem::path& path, Interfaces::Deadline deadline,
           const std::function<void()>& whileWaiting = {});
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() noexcept;

  // Unlocks and closes now; later calls and the destructor do nothing.
  void Release() noexcept;
  // The open descriptor that holds the lock, through which the file may be read; -1 once
  // released.
  int Descriptor() const noexcept { return descriptor; }

  static constexpr std::chrono::milliseconds FirstWaitSlice{20};
  static constexpr std::chrono::milliseconds LongestWaitSlice{200};

 private:
  void WaitForLock(Interfaces::Deadline deadline, const std::function<void()>& whileWaiting) const;

  const Interfaces::IFileSystem* fileSystem;
  int descriptor;
};

}  // namespace Cores
