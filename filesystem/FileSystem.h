/*
 * Implements Interfaces::IFileSystem on the machine's own files, so code written against the
 * interface can run on them or on a substitute. The class has no data members and its operations
 * are const: what lasts between calls lives in the file system and in the descriptors callers
 * hold. Some operations take a path, others a descriptor from one of the two open calls, which is
 * then locked, read or written, unlocked and closed.
 */
#pragma once

#include "interfaces/IFileSystem.h"

namespace FileSystem {

// The real file system: POSIX calls and std::filesystem, failures turned into Exceptions.
class FileSystem final : public Interfaces::IFileSystem {
 public:
  FileSystem() = default;
  ~FileSystem() override = default;

  bool FileExists(const std::filesystem::path& path) const override;
  bool ValidateExecutable(const std::filesystem::path& path) const override;
  bool CreateDirectories(const std::filesystem::path& path) const override;
  bool TryRemoveEmptyDirectory(const std::filesystem::path& path) const override;
  std::vector<std::string> ListSubdirectories(const std::filesystem::path& path) const override;
  // The descriptor is a plain int that no destructor closes, so the caller must pass it to
  // FileClose on every way out, exceptions included.
  int FileOpen(const std::filesystem::path& path) const override;
  std::optional<std::string> SetAsideUnusableFile(const std::filesystem::path& path) const override;
  // Needs both arguments because a path can be renamed or replaced while an open descriptor keeps
  // referring to the file it was opened on.
  bool NamesOpenFile(const std::filesystem::path& path, int fd) const override;
  std::optional<Interfaces::FileOwnership> FindOwnership(
      const std::filesystem::path& path) const override;
  void FileClose(int fd) const override;
  // Returns nothing, so a caller can't learn from a result that the deadline passed without the
  // lock.
  void TryFileLockUntil(int fd, Interfaces::Deadline deadline) const override;
  void FileUnlock(int fd) const override;
  std::vector<std::string> ReadLines(const std::filesystem::path& path) const override;
  std::vector<std::string> ReadLines(const std::filesystem::path& path,
                                     char delimiter) const override;
  std::vector<std::string> ReadLinesThrough(int fd,
                                            const std::filesystem::path& path) const override;
  std::string ReadKernelFile(const std::filesystem::path& path) const override;
  // The optional keeps apart two cases that a plain string would merge: no content to give, and
  // content that is empty.
  std::optional<std::string> ReadKernelFileIfPresent(
      const std::filesystem::path& path) const override;
  std::optional<std::chrono::system_clock::time_point> FindStatusChangeTime(
      const std::filesystem::path& path) const override;
  void WriteLines(const std::filesystem::path& path,
                  const std::vector<std::string>& lines) const override;
  void AppendLines(const std::filesystem::path& path,
                   const std::vector<std::string>& lines) const override;
  void WriteLinesThrough(int fd, const std::filesystem::path& path,
                         const std::vector<std::string>& lines) const override;
  void AppendLinesThrough(int fd, const std::filesystem::path& path,
                          const std::vector<std::string>& lines) const override;
  std::filesystem::path ReadSymlink(const std::filesystem::path& path) const override;
  std::optional<std::filesystem::path> FindSymlinkTarget(
      const std::filesystem::path& path) const override;
  int FileOpenReadOnly(const std::filesystem::path& path) const override;
  // Several holders can have a shared lock at once, and FileUnlock serves for both kinds.
  void TryFileSharedLockUntil(int fd, Interfaces::Deadline deadline) const override;
  std::optional<std::string> ReadPrivateFile(const std::filesystem::path& path) const override;
  bool SetExtendedAttribute(const std::filesystem::path& path, const std::string& name,
                            const std::string& value) const override;
  std::optional<std::string> FindExtendedAttribute(const std::filesystem::path& path,
                                                   const std::string& name) const override;
  bool ReplacePrivateFile(const std::filesystem::path& path,
                          const std::string& content) const override;
};

}  // namespace FileSystem
