#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "interfaces/IFileSystem.h"

namespace Testing {

// An in-memory tree of directories, files and symbolic links that behaves like the real file
// system service and logs every change and lock operation in order, so tests can assert what
// was written, where and when. Paths are normalised lexically; parents are implied.
class FakeFileSystem : public Interfaces::IFileSystem {
 public:
  // One logged operation: "mkdir", "rmdir", "write", "append", "open", "open-read-only",
  // "lock", "lock-shared", "unlock", "close", "set-aside" or "replace". content holds the written
  // lines joined with line feeds (each line terminated).
  struct Operation {
    std::string kind;
    std::string path;
    std::string content;
    bool operator==(const Operation&) const = default;
  };

  // Test setup; none of these is logged.
  void AddFile(const std::filesystem::path& path, const std::string& content = "",
               bool executable = false);
  void AddDirectory(const std::filesystem::path& path);
  void AddSymlink(const std::filesystem::path& path, const std::filesystem::path& target);
  void Remove(const std::filesystem::path& path);
  // Makes every later call of `kind` ("read", "write", "append", "mkdir", "exists", "status",
  // "lock", "open") on path throw error.
  void FailOn(const std::string& kind, const std::filesystem::path& path, std::exception_ptr error);
  // Something no launcher can use lies at path (its kind and owner, as SetAsideUnusableFile
  // tells them): FileOpen refuses it with EINVAL until SetAsideUnusableFile, for a privileged
  // caller, replaces it with an empty file, or, with keepsLines (a root-owned file whose only
  // fault is its mode), with a file of the same content.
  void Plant(const std::filesystem::path& path, const std::string& description,
             bool keepsLines = false);
  // The owner and mode FindOwnership tells for what lies at path; root and 0644 for a file, 0755
  // for a directory, unless set here.
  void SetOwnership(const std::filesystem::path& path, std::uint32_t owner, std::uint32_t mode);
  // Whether the caller counts as root for SetAsideUnusableFile.
  bool privileged = true;
  // What another process does to the file at path while descriptors of it stay open: it is
  // replaced by a new file (a rename over it) with this content, or unlinked. A descriptor open
  // before keeps reading and writing the old file, and NamesOpenFile tells it apart.
  void ReplaceFile(const std::filesystem::path& path, const std::string& content);
  void Unlink(const std::filesystem::path& path);
  // Runs hook once, the next time a lock on path is granted, before the call returns: what
  // another process does between a launcher's open and its lock.
  void OnNextLock(const std::filesystem::path& path, std::function<void()> hook);
  // TryFileLockUntil on this path then times out as if another process held the lock, for that
  // many attempts (all of them by default); the lock is free after the last.
  void HoldLockElsewhere(const std::filesystem::path& path,
                         std::size_t refusals = std::numeric_limits<std::size_t>::max());
  // TryFileLockUntil on this path then grants the lock only after this long, the way a lock
  // freed late by its holder is granted, so a caller's deadline may pass meanwhile.
  void GrantLockLate(const std::filesystem::path& path, std::chrono::milliseconds delay);
  // Every directory that CreateDirectories makes below parent then holds these empty files, the
  // way the kernel fills a new cgroup with its control files; the files are not logged.
  void PopulateCreatedDirectories(const std::filesystem::path& parent,
                                  const std::vector<std::string>& fileNames);

  // The status-change time FindStatusChangeTime gives for what lies at path; the clock's
  // epoch for anything else.
  void SetStatusChangeTime(const std::filesystem::path& path,
                           std::chrono::system_clock::time_point time);
  // Paths FindStatusChangeTime was asked about, in order.
  mutable std::vector<std::string> statusQueries;

  bool IsFile(const std::filesystem::path& path) const;
  bool IsDirectory(const std::filesystem::path& path) const;
  std::string Content(const std::filesystem::path& path) const;
  // Paths whose lock is currently held through this fake.
  std::set<std::string> HeldLocks() const;
  // Descriptors opened and not closed.
  std::size_t OpenDescriptors() const { return descriptors.size(); }

  mutable std::vector<Operation> operations;

  bool FileExists(const std::filesystem::path& path) const override;
  bool ValidateExecutable(const std::filesystem::path& path) const override;
  bool CreateDirectories(const std::filesystem::path& path) const override;
  bool TryRemoveEmptyDirectory(const std::filesystem::path& path) const override;
  std::vector<std::string> ListSubdirectories(const std::filesystem::path& path) const override;
  int FileOpen(const std::filesystem::path& path) const override;
  std::optional<std::string> SetAsideUnusableFile(const std::filesystem::path& path) const override;
  bool NamesOpenFile(const std::filesystem::path& path, int fd) const override;
  std::optional<Interfaces::FileOwnership> FindOwnership(
      const std::filesystem::path& path) const override;
  void FileClose(int fd) const override;
  void TryFileLockUntil(int fd, Interfaces::Deadline deadline) const override;
  void FileUnlock(int fd) const override;
  std::vector<std::string> ReadLines(const std::filesystem::path& path) const override;
  std::vector<std::string> ReadLines(const std::filesystem::path& path,
                                     char delimiter) const override;
  std::vector<std::string> ReadLinesThrough(int fd,
                                            const std::filesystem::path& path) const override;
  std::string ReadKernelFile(const std::filesystem::path& path) const override;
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
  void TryFileSharedLockUntil(int fd, Interfaces::Deadline deadline) const override;
  std::optional<std::string> ReadPrivateFile(const std::filesystem::path& path) const override;
  bool ReplacePrivateFile(const std::filesystem::path& path,
                          const std::string& content) const override;
  // Kept with the node at path (a missing one takes none); gone with it when it is removed.
  bool SetExtendedAttribute(const std::filesystem::path& path, const std::string& name,
                            const std::string& value) const override;
  std::optional<std::string> FindExtendedAttribute(const std::filesystem::path& path,
                                                   const std::string& name) const override;

 private:
  enum class Type { File, Directory, Symlink };
  struct Node {
    Type type = Type::File;
    std::string content;
    bool executable = false;
    std::string target;
    std::chrono::system_clock::time_point changed{};
    std::map<std::string, std::string> attributes{};
    // Tells a file from the one that replaced it at the same path.
    std::uint64_t inode = NextInode();
  };
  static std::uint64_t NextInode();

  static std::string Key(const std::filesystem::path& path);
  // Follows symbolic links; nullptr when the path or a link target is missing.
  const Node* Resolve(const std::filesystem::path& path) const;
  void AddParents(const std::string& key) const;
  void ThrowIfFailing(const std::string& kind, const std::filesystem::path& path) const;
  // The path of an open descriptor after the checks both lock operations make.
  const std::string& LockablePath(int fd, Interfaces::Deadline deadline) const;
  // The file an open descriptor reads and writes, at its path or replaced there since; nullptr
  // for a descriptor not open on path.
  Node* OpenFile(int fd, const std::filesystem::path& path) const;
  // Whether the lock of another descriptor than fd on the same file is held.
  bool LockedThroughOther(int fd, bool exclusiveOnly) const;
  void RunLockHook(const std::string& path) const;
  // Keeps the node at key for the descriptors still open on it, before it leaves the tree.
  void Detach(const std::string& key) const;

  mutable std::map<std::string, Node> nodes;
  std::map<std::pair<std::string, std::string>, std::exception_ptr> failures;
  // Paths locked elsewhere, with the attempts still to refuse.
  mutable std::map<std::string, std::size_t> lockedElsewhere;
  std::map<std::string, std::chrono::milliseconds> lateGrants;
  struct PlantedEntry {
    std::string description;
    bool keepsLines = false;
  };
  mutable std::map<std::string, PlantedEntry> planted;
  // Files replaced or unlinked while descriptors were open on them, by inode.
  mutable std::map<std::uint64_t, Node> detached;
  mutable std::map<int, std::uint64_t> descriptorInodes;
  mutable std::map<std::string, std::function<void()>> lockHooks;
  std::map<std::string, Interfaces::FileOwnership> ownerships;
  std::vector<std::pair<std::string, std::vector<std::string>>> populatedParents;
  mutable std::map<int, std::string> descriptors;
  mutable std::map<int, std::string> locks;
  // The descriptors among locks that hold their lock shared.
  mutable std::set<int> sharedLocks;
  mutable int nextDescriptor = 100;
};

}  // namespace Testing
