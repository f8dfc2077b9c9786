#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/Types.h"

namespace Interfaces {

// Who owns a file and its permission bits (the low twelve bits of its mode).
struct FileOwnership {
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;
};

// Every file the launcher touches goes through this seam, so tests can serve an in-memory tree.
// A failure of a system call or file-system query is an XSystemError carrying its errno, so
// callers can tell a missing permission from a full disk without reading the message.
class IFileSystem {
 public:
  IFileSystem() = default;
  IFileSystem(const IFileSystem&) = delete;
  IFileSystem& operator=(const IFileSystem&) = delete;
  virtual ~IFileSystem() = default;

  // Whether path exists, following symbolic links (a dangling link counts as missing).
  // Throws XSystemError when the status query fails for another reason.
  virtual bool FileExists(const std::filesystem::path& path) const = 0;
  // True for a bare name without a slash (left to the program search of exec), and for an
  // existing regular file with the owner-execute bit; false otherwise.
  virtual bool ValidateExecutable(const std::filesystem::path& path) const = 0;
  // Creates path and missing parents; true when something was created. Throws XSystemError
  // "Failed to create directory: <path>".
  virtual bool CreateDirectories(const std::filesystem::path& path) const = 0;
  // Removes path if it is an empty directory; true when removed. Never throws.
  virtual bool TryRemoveEmptyDirectory(const std::filesystem::path& path) const = 0;
  // Names of the entries of path that are directories (links to directories included);
  // empty when path is no readable directory. Never throws.
  virtual std::vector<std::string> ListSubdirectories(const std::filesystem::path& path) const = 0;
  // Opens the registry or lock file at path for reading and writing, creating it (mode 0600) if
  // absent; never follows a link or waits on a fifo. Throws XSystemError for a link, anything but
  // a regular file, a file with more than one name, and a file a user other than the caller may
  // use: for root, a file not owned by root or with another mode than 0600 (someone may have
  // opened it while it was readable, and hold its lock for good); for another caller, a file of
  // another owner than the caller or root. A file of the caller's own that is readable by others
  // is narrowed to 0600 first when the caller is not root.
  virtual int FileOpen(const std::filesystem::path& path) const = 0;
  // When the caller is root and path holds something FileOpen refuses (a link, a fifo, a
  // directory with or without content, a socket or device, a file of another owner, with more
  // than one name or readable by others), puts a fresh root-owned 0600 file in its place in one
  // atomic exchange, and tells what it replaced and who owned it ("a fifo owned by uid 65534").
  // A root-owned file whose only fault is its mode gives the new file its content, so no live
  // line is lost; a directory is kept aside under a name of its own, anything else is removed.
  // The exchange acts on the entry that was judged only: when another caller replaced it first,
  // the exchange is undone. Nothing, and no change, for a caller that is not root, a missing path
  // or a usable file. Throws XSystemError when the replacement fails.
  virtual std::optional<std::string> SetAsideUnusableFile(
      const std::filesystem::path& path) const = 0;
  // Whether path names the open file fd right now: the same device and inode, and a link count
  // above zero. False when path is missing or fd is not open.
  virtual bool NamesOpenFile(const std::filesystem::path& path, int fd) const = 0;
  // The owner and mode of what lies at path, links followed; nothing when nothing does. Throws
  // XSystemError "Failed to get file status: <path>" for any other failure.
  virtual std::optional<FileOwnership> FindOwnership(const std::filesystem::path& path) const = 0;
  // Throws XSystemError when close fails.
  virtual void FileClose(int fd) const = 0;
  // Returns once an exclusive advisory lock on fd is held. Throws XInvalidArgument for a
  // negative fd or a deadline not in the future, XTimeoutError when the deadline passes first,
  // XSystemError when the lock is refused for another reason.
  virtual void TryFileLockUntil(int fd, Deadline deadline) const = 0;
  // Throws XSystemError when unlock fails.
  virtual void FileUnlock(int fd) const = 0;
  // The file's lines, split at line feeds. Throws XInvalidArgument for a missing file and
  // XSystemError "Failed to open file: <path>" when it cannot be opened (EISDIR for a directory,
  // EINVAL for anything else but a regular file) or "Failed to read file: <path>".
  virtual std::vector<std::string> ReadLines(const std::filesystem::path& path) const = 0;
  // The file's content split at delimiter; same errors as above.
  virtual std::vector<std::string> ReadLines(const std::filesystem::path& path,
                                             char delimiter) const = 0;
  // The lines of the registry at path as read through fd, an open descriptor of it whose lock
  // the caller holds: from its start and without moving the descriptor's offset, so no second
  // open is needed. Same errors and texts as ReadLines.
  virtual std::vector<std::string> ReadLinesThrough(int fd,
                                                    const std::filesystem::path& path) const = 0;
  // The whole content of a small file that the kernel produces when it is read, such as a
  // process's stat line: opened without waiting on a fifo, and read until a read returns less
  // than it asked for, which for such a file is its end. Throws XInvalidArgument for a missing
  // file and XSystemError when it cannot be opened or read.
  virtual std::string ReadKernelFile(const std::filesystem::path& path) const = 0;
  // ReadKernelFile, with nothing for a missing file instead of XInvalidArgument: the stat file of
  // an ended process is missing, which a registry scan meets often. A file whose task ended
  // between the open and the read (ESRCH) counts as missing too.
  virtual std::optional<std::string> ReadKernelFileIfPresent(
      const std::filesystem::path& path) const = 0;
  // The status-change time of what lies at path (links followed), or nothing when nothing
  // does. XSystemError "Failed to get file status: <path>" for any other failure.
  virtual std::optional<std::chrono::system_clock::time_point> FindStatusChangeTime(
      const std::filesystem::path& path) const = 0;
  // Replaces the content of an existing file, each line followed by a line feed, in place: a
  // failed write (a full disk) leaves a regular file with its old content or, when shorter,
  // never needs new space. Never creates a file: XInvalidArgument when it is missing,
  // XSystemError "Failed to open file: <path>" or "Failed to write file: <path>" otherwise.
  virtual void WriteLines(const std::filesystem::path& path,
                          const std::vector<std::string>& lines) const = 0;
  // Appends lines to an existing file; as WriteLines, with the failure text "Failed to append to
  // file: <path>".
  virtual void AppendLines(const std::filesystem::path& path,
                           const std::vector<std::string>& lines) const = 0;
  // WriteLines through fd, an open descriptor of the registry at path whose lock the caller
  // holds; path only names the file in the XSystemError "Failed to write file: <path>".
  virtual void WriteLinesThrough(int fd, const std::filesystem::path& path,
                                 const std::vector<std::string>& lines) const = 0;
  // Appends lines through fd as above, after a line feed when the file does not end with one.
  // XSystemError "Failed to append to file: <path>"; a full disk refuses the whole append.
  virtual void AppendLinesThrough(int fd, const std::filesystem::path& path,
                                  const std::vector<std::string>& lines) const = 0;
  // The target of a symbolic link as stored. Throws XInvalidArgument for a missing path and
  // XSystemError when the link cannot be read.
  virtual std::filesystem::path ReadSymlink(const std::filesystem::path& path) const = 0;
  // The target of the symbolic link at path as stored, or nothing where path is no link or does
  // not exist: a question every launch asks of its agent file, answered without an exception.
  // XSystemError "Failed to read symbolic link: <path>" for any other failure.
  virtual std::optional<std::filesystem::path> FindSymlinkTarget(
      const std::filesystem::path& path) const = 0;
  // Opens an existing regular file for reading only, for readers that must never create or
  // change a registry. Does not follow a symbolic link at path and does not wait on a fifo.
  // Throws XSystemError "Failed to open: <path>" with open's errno (ENOENT for a missing file,
  // ELOOP for a link, EACCES without read permission) or EINVAL for anything but a regular file.
  virtual int FileOpenReadOnly(const std::filesystem::path& path) const = 0;
  // As TryFileLockUntil, but for a shared advisory lock: any number of readers hold it at once,
  // and none while a writer holds the exclusive lock. Same errors and messages.
  virtual void TryFileSharedLockUntil(int fd, Deadline deadline) const = 0;
  // The content of a small file that only the caller can have written, for a hint kept between
  // runs: nothing when path is missing, a link, anything but a regular file, a file of another
  // owner than the caller, one that group or others may write, or one with more than one name,
  // and nothing when it cannot be read. Never throws.
  virtual std::optional<std::string> ReadPrivateFile(const std::filesystem::path& path) const = 0;
  // Replaces what lies at path (a link itself, never its target) with a new file of the caller,
  // mode 0600, holding content: written under a fresh name in path's directory and renamed over
  // path, so a reader sees the old content or the new, whole. False when that fails, leaving no
  // new file behind. Never throws.
  virtual bool ReplacePrivateFile(const std::filesystem::path& path,
                                  const std::string& content) const = 0;
  // Sets the extended attribute name (e.g. "user.vantrel.launcher") of the file or directory at
  // path, a link never followed. False where the file system keeps no such attribute or the
  // caller may not set it, which the callers take as a mark not made. Never throws.
  virtual bool SetExtendedAttribute(const std::filesystem::path& path, const std::string& name,
                                    const std::string& value) const = 0;
  // The value of the extended attribute name at path, a link never followed; nothing where it
  // is not set, the file system keeps none, or it cannot be read. Never throws.
  virtual std::optional<std::string> FindExtendedAttribute(const std::filesystem::path& path,
                                                           const std::string& name) const = 0;
};

}  // namespace Interfaces
