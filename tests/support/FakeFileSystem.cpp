/*
 * Keeps a whole file system in memory: nodes stored under normalised path strings, with open
 * descriptors, locks and a log of operations beside them. Setup methods put files, links, failures
 * and lock conflicts in place; the service methods then answer from that state, change it even
 * though they are const, and record their successful changes in the log. Each descriptor remembers
 * the path and the inode number it was opened on. Replacing or unlinking a file therefore leaves
 * its holders with the old node, while the path already shows the new one. Injected failures are
 * thrown before a method changes any node.
 */
#include "tests/support/FakeFileSystem.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "base/SplitAt.h"
#include "exceptions/XInvalidArgument.h"
#include "exceptions/XRuntimeError.h"
#include "exceptions/XSystemError.h"
#include "exceptions/XTimeoutError.h"

namespace Testing {

namespace {

// Used both for conflicts between this object's own descriptors and for locks said to be held
// elsewhere. It is thrown at once: no caller waits for its deadline to pass first.
[[noreturn]] void ThrowLockTimeout(int fd) {
  throw Exceptions::XTimeoutError(
      "Timeout reached while trying to acquire lock on file descriptor: " + std::to_string(fd) +
      ", errno: 11 (Resource temporarily unavailable)");
}

// Ends each line with a line feed, the last one too: {"a", "b"} becomes "a\nb\n", and an empty
// list becomes an empty text.
std::string Join(const std::vector<std::string>& lines) {
  std::string joined;
  for (const auto& line : lines) joined += line + "\n";
  return joined;
}

}  // namespace

// The counter is static, so numbers are unique across all instances in the process, not just
// within one file system. It starts at 1.
std::uint64_t FakeFileSystem::NextInode() {
  static std::uint64_t next = 1;
  return next++;
}

// Every lookup must go through the same spelling, or one file would have two nodes. "/a//b/./c/"
// first becomes "/a/b/c/" and then loses its slash; the size check keeps "/" itself intact. ".."
// is resolved on the text alone, without looking at symbolic links.
std::string FakeFileSystem::Key(const std::filesystem::path& path) {
  std::string key = path.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// Walks upwards until the root, or until a relative path runs out. try_emplace leaves existing
// entries as they are, so a parent that was added earlier keeps its node.
void FakeFileSystem::AddParents(const std::string& key) const {
  for (auto parent = std::filesystem::path(key).parent_path();
       !parent.empty() && parent != parent.root_path(); parent = parent.parent_path()) {
    nodes.try_emplace(parent.string(), Node{Type::Directory, "", false, ""});
  }
}

// Sets up or rewrites a file. Of the methods here, this is the one that can mark a file
// executable, which ValidateExecutable asks for.
void FakeFileSystem::AddFile(const std::filesystem::path& path, const std::string& content,
                             bool executable) {
  const auto key = Key(path);
  AddParents(key);
  // Content set on an existing file is written in place, as a writer holding it open would.
  const auto existing = nodes.find(key);
  // Keeping the number lets descriptors opened earlier still match this node in OpenFile, so they
  // read the new content. ReplaceFile is the counterpart that cuts them off.
  const auto inode = existing != nodes.end() && existing->second.type == Type::File
                         ? existing->second.inode
                         : NextInode();
  nodes[key] = Node{Type::File, content, executable, ""};
  nodes[key].inode = inode;
}

void FakeFileSystem::AddDirectory(const std::filesystem::path& path) {
  const auto key = Key(path);
  AddParents(key);
  nodes[key] = Node{Type::Directory, "", false, ""};
}

// The target is stored as given and need not exist; Resolve interprets it on each lookup.
void FakeFileSystem::AddSymlink(const std::filesystem::path& path,
                                const std::filesystem::path& target) {
  const auto key = Key(path);
  AddParents(key);
  nodes[key] = Node{Type::Symlink, "", false, target.string()};
}

// Saves a copy of the node under its inode number if a descriptor is open on it. It has to run
// before the entry is overwritten or erased, because afterwards the old content is gone. All
// descriptors with that inode share the one copy, so a write through one is read through the
// others.
void FakeFileSystem::Detach(const std::string& key) const {
  const auto node = nodes.find(key);
  if (node == nodes.end()) return;
  for (const auto& [fd, inode] : descriptorInodes) {
    if (inode == node->second.inode) detached[inode] = node->second;
  }
}

// Acts like renaming a new file over the path: holders of the old file keep their content through
// Detach, and NamesOpenFile no longer matches their descriptors.
void FakeFileSystem::ReplaceFile(const std::filesystem::path& path, const std::string& content) {
  const auto key = Key(path);
  Detach(key);
  AddParents(key);
  nodes[key] = Node{Type::File, content, false, ""};
}

void FakeFileSystem::Unlink(const std::filesystem::path& path) {
  Detach(Key(path));
  nodes.erase(Key(path));
}

// Registers one hook per path; a second call before the lock is taken replaces the first.
void FakeFileSystem::OnNextLock(const std::filesystem::path& path, std::function<void()> hook) {
  lockHooks[Key(path)] = std::move(hook);
}

void FakeFileSystem::RunLockHook(const std::string& path) const {
  const auto hook = lockHooks.find(path);
  if (hook == lockHooks.end()) return;
  // The hook is taken out of the map before it runs, so it can lock the same path without calling
  // itself again, and can register a successor that is not erased afterwards.
  const auto run = std::move(hook->second);
  lockHooks.erase(hook);
  run();
}

// Finds the node a descriptor stands for: the one at the path if its inode still matches,
// otherwise the detached copy. The path must be the one the descriptor was opened with, after
// normalising; an unknown descriptor or another path gives null, which callers turn into EBADF.
FakeFileSystem::Node* FakeFileSystem::OpenFile(int fd, const std::filesystem::path& path) const {
  const auto descriptor = descriptors.find(fd);
  if (descriptor == descriptors.end() || descriptor->second != Key(path)) return nullptr;
  const auto inode = descriptorInodes.at(fd);
  const auto node = nodes.find(descriptor->second);
  if (node != nodes.end() && node->second.inode == inode) return &node->second;
  const auto old = detached.find(inode);
  return old != detached.end() ? &old->second : nullptr;
}

// Conflicts are judged by inode, not path, so a lock on a replaced file does not block its
// successor. A descriptor never conflicts with itself, which lets it change between shared and
// exclusive. With exclusiveOnly set, shared holders are passed over, as a shared request needs.
bool FakeFileSystem::LockedThroughOther(int fd, bool exclusiveOnly) const {
  const auto inode = descriptorInodes.at(fd);
  return std::any_of(locks.begin(), locks.end(), [&](const auto& lock) {
    return lock.first != fd && descriptorInodes.at(lock.first) == inode &&
           (!exclusiveOnly || sharedLocks.count(lock.first) == 0);
  });
}

void FakeFileSystem::Remove(const std::filesystem::path& path) {
  const auto key = Key(path);
  Detach(key);
  std::erase_if(nodes, [&](const auto& entry) {
    // The slash in the prefix limits the match to entries below the directory: removing "/a" takes
    // "/a/b" but leaves "/ab".
    return entry.first == key || entry.first.starts_with(key + "/");
  });
}

// The failure stays in force for every later call of that kind on that path. The kind must be a
// word that a method passes to ThrowIfFailing, such as "open", "read" or "lock"; any other has no
// effect.
void FakeFileSystem::FailOn(const std::string& kind, const std::filesystem::path& path,
                            std::exception_ptr error) {
  failures[{kind, Key(path)}] = std::move(error);
}

// With refusals at 2, the first two lock attempts on the path time out and the third goes ahead.
// The largest std::size_t value refuses for good.
void FakeFileSystem::HoldLockElsewhere(const std::filesystem::path& path, std::size_t refusals) {
  lockedElsewhere[Key(path)] = refusals;
}

// Delays exclusive locks only; TryFileSharedLockUntil does not look at these entries.
void FakeFileSystem::GrantLockLate(const std::filesystem::path& path,
                                   std::chrono::milliseconds delay) {
  lateGrants[Key(path)] = delay;
}

// Makes directories created later anywhere below the parent come with these files, as the kernel
// fills a new cgroup directory. Directories that already exist are not touched.
void FakeFileSystem::PopulateCreatedDirectories(const std::filesystem::path& parent,
                                                const std::vector<std::string>& fileNames) {
  populatedParents.emplace_back(Key(parent), fileNames);
}

// Matches the path as the caller wrote it, normalised but without following links, so a failure
// set on a link's target is not met through the link.
void FakeFileSystem::ThrowIfFailing(const std::string& kind,
                                    const std::filesystem::path& path) const {
  const auto failure = failures.find({kind, Key(path)});
  if (failure != failures.end()) std::rethrow_exception(failure->second);
}

// Follows links in the last component only; a link in the middle of a path is not expanded. A
// relative target counts from the link's directory: "/a/link" to "../b" gives "/a/../b", which Key
// turns into "/b". Null means a missing entry, a dangling link or more than 40 steps, which ends
// link cycles.
const FakeFileSystem::Node* FakeFileSystem::Resolve(const std::filesystem::path& path) const {
  std::filesystem::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    const auto node = nodes.find(Key(current));
    if (node == nodes.end()) {
      // The root has no node of its own unless one was added, since AddParents stops before it,
      // yet it must count as an existing directory.
      static const Node root{Type::Directory, "", false, ""};
      return Key(current) == "/" ? &root : nullptr;
    }
    if (node->second.type != Type::Symlink) return &node->second;
    const std::filesystem::path target = node->second.target;
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return nullptr;
}

bool FakeFileSystem::IsFile(const std::filesystem::path& path) const {
  const auto* node = Resolve(path);
  return node != nullptr && node->type == Type::File;
}

bool FakeFileSystem::IsDirectory(const std::filesystem::path& path) const {
  const auto* node = Resolve(path);
  return node != nullptr && node->type == Type::Directory;
}

// Gives an empty text for a missing path as well as for an empty file; use IsFile to tell them
// apart. Injected failures do not apply here.
std::string FakeFileSystem::Content(const std::filesystem::path& path) const {
  const auto* node = Resolve(path);
  return node != nullptr ? node->content : "";
}

// Lists paths, not descriptors, so several shared locks on one file appear once.
std::set<std::string> FakeFileSystem::HeldLocks() const {
  std::set<std::string> held;
  for (const auto& [fd, path] : locks) held.insert(path);
  return held;
}

bool FakeFileSystem::FileExists(const std::filesystem::path& path) const {
  ThrowIfFailing("exists", path);
  return Resolve(path) != nullptr;
}

bool FakeFileSystem::ValidateExecutable(const std::filesystem::path& path) const {
  if (path.empty()) return false;
  // A bare command name such as "ls" is accepted without any lookup; only names with a slash are
  // checked against the nodes.
  if (!path.has_root_directory() && path.string().find('/') == std::string::npos) return true;
  if (!FileExists(path)) return false;
  const auto* node = Resolve(path);
  return node->type == Type::File && node->executable;
}

// Climbs from the path to the nearest existing ancestor, then creates what is missing. With only
// "/a" present, "/a/b/c" collects c and then b, and creates them in reverse, logging one "mkdir"
// each. Returns false if nothing had to be created.
bool FakeFileSystem::CreateDirectories(const std::filesystem::path& path) const {
  ThrowIfFailing("mkdir", path);
  bool created = false;
  std::vector<std::filesystem::path> missing;
  for (auto current = std::filesystem::path(Key(path)); !current.empty();
       current = current.parent_path()) {
    if (current == current.root_path()) break;
    const auto* node = Resolve(current);
    if (node != nullptr) {
      if (node->type != Type::Directory) {
        // An ancestor that is a file stops the call before any directory is made, because creation
        // starts only after the climb.
        throw Exceptions::SystemErrorFromErrno(ENOTDIR,
                                               "Failed to create directory: " + path.string());
      }
      break;
    }
    missing.push_back(current);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    nodes[it->string()] = Node{Type::Directory, "", false, ""};
    operations.push_back({"mkdir", it->string(), ""});
    created = true;
    for (const auto& [parent, fileNames] : populatedParents) {
      if (!it->string().starts_with(parent + "/")) continue;
      for (const auto& fileName : fileNames) {
        // These files are not logged: they stand for what the kernel adds, not for an operation of
        // the caller.
        nodes[(*it / fileName).string()] = Node{Type::File, "", false, ""};
      }
    }
  }
  return created;
}

// Refuses when any entry lies below, including files that PopulateCreatedDirectories put there,
// and reports that by false rather than by an exception.
bool FakeFileSystem::TryRemoveEmptyDirectory(const std::filesystem::path& path) const {
  const auto key = Key(path);
  const auto node = nodes.find(key);
  if (node == nodes.end() || node->second.type != Type::Directory) return false;
  const bool hasChildren = std::any_of(nodes.begin(), nodes.end(), [&](const auto& entry) {
    return entry.first.starts_with(key + "/");
  });
  if (hasChildren) return false;
  nodes.erase(node);
  operations.push_back({"rmdir", key, ""});
  return true;
}

std::vector<std::string> FakeFileSystem::ListSubdirectories(
    const std::filesystem::path& path) const {
  std::vector<std::string> names;
  if (!IsDirectory(path)) return names;
  const auto key = Key(path);
  for (const auto& [childKey, node] : nodes) {
    const std::filesystem::path child(childKey);
    // Only direct children count. IsDirectory follows links, so a link to a directory is listed
    // too.
    if (Key(child.parent_path()) == key && IsDirectory(child)) {
      names.push_back(child.filename().string());
    }
  }
  return names;
}

// Marks the path as holding something unusable: until it is cleared, FileOpen fails with EINVAL
// and ReadPrivateFile finds nothing. SetAsideUnusableFile or ReplacePrivateFile clears it.
void FakeFileSystem::Plant(const std::filesystem::path& path, const std::string& description,
                           bool keepsLines) {
  planted[Key(path)] = PlantedEntry{description, keepsLines};
}

std::optional<std::string> FakeFileSystem::SetAsideUnusableFile(
    const std::filesystem::path& path) const {
  const auto plant = planted.find(Key(path));
  if (!privileged || plant == planted.end()) return std::nullopt;
  // Copies, not references: the entry they come from is erased two lines further on.
  const auto [description, keepsLines] = plant->second;
  const auto key = plant->first;
  planted.erase(plant);
  operations.push_back({"set-aside", key, ""});
  // The real service swaps a fresh file in: the old entry leaves, whoever held it open.
  const std::string content = keepsLines && IsFile(key) ? Content(key) : "";
  Detach(key);
  nodes.erase(key);
  if (keepsLines) {
    AddParents(key);
    nodes[key] = Node{Type::File, content, false, ""};
    return "Replaced " + description + " with a copy of its lines";
  }
  return "Removed " + description;
}

// Tells whether the path still leads to the file the descriptor was opened on. It turns false once
// the file has been replaced or unlinked, although the descriptor itself stays usable.
bool FakeFileSystem::NamesOpenFile(const std::filesystem::path& path, int fd) const {
  const auto descriptor = descriptorInodes.find(fd);
  const auto node = nodes.find(Key(path));
  return descriptor != descriptorInodes.end() && node != nodes.end() &&
         node->second.type == Type::File && node->second.inode == descriptor->second;
}

int FakeFileSystem::FileOpen(const std::filesystem::path& path) const {
  ThrowIfFailing("open", path);
  const auto key = Key(path);
  if (planted.count(key) != 0) {
    throw Exceptions::SystemErrorFromErrno(EINVAL, "Failed to open: " + key);
  }
  // Opening creates a missing file, with its parents, but leaves existing content alone.
  if (nodes.find(key) == nodes.end()) {
    AddParents(key);
    nodes[key] = Node{Type::File, "", false, ""};
  }
  // Numbers are handed out in sequence and not reused after FileClose, so a stale descriptor
  // cannot come to mean another file.
  const int fd = nextDescriptor++;
  descriptors[fd] = key;
  descriptorInodes[fd] = nodes[key].inode;
  operations.push_back({"open", key, ""});
  return fd;
}

void FakeFileSystem::SetOwnership(const std::filesystem::path& path, std::uint32_t owner,
                                  std::uint32_t mode) {
  ownerships[Key(path)] = Interfaces::FileOwnership{owner, mode};
}

// Ownership set by a test counts only while the path exists. Without it, root owns the entry, with
// mode 0755 for directories and 0644 for the rest.
std::optional<Interfaces::FileOwnership> FakeFileSystem::FindOwnership(
    const std::filesystem::path& path) const {
  ThrowIfFailing("status", path);
  const auto* node = Resolve(path);
  if (node == nullptr) return std::nullopt;
  if (const auto set = ownerships.find(Key(path)); set != ownerships.end()) return set->second;
  return Interfaces::FileOwnership{0, node->type == Type::Directory ? 0755u : 0644u};
}

void FakeFileSystem::FileClose(int fd) const {
  const auto descriptor = descriptors.find(fd);
  if (descriptor == descriptors.end()) {
    throw Exceptions::SystemErrorFromErrno(
        EBADF, "Failed to close file descriptor: " + std::to_string(fd));
  }
  operations.push_back({"close", descriptor->second, ""});
  // Closing gives up the lock without an "unlock" entry in the log. The lock has to go together
  // with the inode entry, because LockedThroughOther looks up the inode of every descriptor in
  // locks.
  locks.erase(fd);
  sharedLocks.erase(fd);
  descriptors.erase(descriptor);
  descriptorInodes.erase(fd);
}

// The checks shared by both kinds of lock, in order: arguments, open descriptor, injected failure,
// refusal by an outside holder. The reference it returns points into descriptors and is valid only
// until the descriptor is closed.
const std::string& FakeFileSystem::LockablePath(int fd, Interfaces::Deadline deadline) const {
  if (fd < 0) {
    throw Exceptions::XInvalidArgument("fd", "file descriptor cannot be less than 0");
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    throw Exceptions::XInvalidArgument("deadline", "deadline must be a future time point");
  }
  const auto descriptor = descriptors.find(fd);
  if (descriptor == descriptors.end()) {
    throw Exceptions::SystemErrorFromErrno(EBADF,
                                           "Failed to lock file descriptor: " + std::to_string(fd));
  }
  ThrowIfFailing("lock", descriptor->second);
  if (const auto held = lockedElsewhere.find(descriptor->second);
      held != lockedElsewhere.end() && held->second > 0) {
    if (held->second != std::numeric_limits<std::size_t>::max()) --held->second;
    ThrowLockTimeout(fd);
  }
  return descriptor->second;
}

void FakeFileSystem::TryFileLockUntil(int fd, Interfaces::Deadline deadline) const {
  const auto& path = LockablePath(fd, deadline);
  if (LockedThroughOther(fd, false)) ThrowLockTimeout(fd);
  if (const auto late = lateGrants.find(path); late != lateGrants.end()) {
    // The deadline is not checked again after the sleep, so a delay longer than the time left
    // still ends with the lock granted.
    std::this_thread::sleep_for(late->second);
  }
  locks[fd] = path;
  sharedLocks.erase(fd);
  operations.push_back({"lock", path, ""});
  // Runs after the lock is recorded, so the hook sees it as held and can, for example, replace the
  // file just when its holder believes it is protected.
  RunLockHook(path);
}

void FakeFileSystem::TryFileSharedLockUntil(int fd, Interfaces::Deadline deadline) const {
  const auto& path = LockablePath(fd, deadline);
  if (LockedThroughOther(fd, true)) ThrowLockTimeout(fd);
  locks[fd] = path;
  sharedLocks.insert(fd);
  operations.push_back({"lock-shared", path, ""});
  RunLockHook(path);
}

// Unlocking a descriptor that holds no lock does nothing and logs nothing.
void FakeFileSystem::FileUnlock(int fd) const {
  const auto lock = locks.find(fd);
  if (lock == locks.end()) return;
  operations.push_back({"unlock", lock->second, ""});
  sharedLocks.erase(fd);
  locks.erase(lock);
}

std::vector<std::string> FakeFileSystem::ReadLines(const std::filesystem::path& path) const {
  return ReadLines(path, '\n');
}

std::vector<std::string> FakeFileSystem::ReadLines(const std::filesystem::path& path,
                                                   char delimiter) const {
  return Base::SplitAt(ReadKernelFile(path), delimiter);
}

std::vector<std::string> FakeFileSystem::ReadLinesThrough(int fd,
                                                          const std::filesystem::path& path) const {
  // The descriptor must be an open one of that very file, as a lock holder's is; it reads the
  // file it was opened on, even when another has replaced it at the path since.
  ThrowIfFailing("read", path);
  const auto* node = OpenFile(fd, path);
  if (node == nullptr)
    throw Exceptions::SystemErrorFromErrno(EBADF, "Failed to read file: " + path.string());
  return Base::SplitAt(node->content, '\n');
}

std::optional<std::string> FakeFileSystem::ReadKernelFileIfPresent(
    const std::filesystem::path& path) const {
  if (!FileExists(path)) return std::nullopt;
  return ReadKernelFile(path);
}

std::optional<std::chrono::system_clock::time_point> FakeFileSystem::FindStatusChangeTime(
    const std::filesystem::path& path) const {
  // Recorded before the failure check, so queries that throw or find nothing are counted as well.
  statusQueries.push_back(Key(path));
  ThrowIfFailing("status", path);
  const auto* node = Resolve(path);
  if (node == nullptr) return std::nullopt;
  return node->changed;
}

void FakeFileSystem::SetStatusChangeTime(const std::filesystem::path& path,
                                         std::chrono::system_clock::time_point time) {
  // Resolve follows links, so the time lands on the target, which is where FindStatusChangeTime
  // reads it.
  auto* node = const_cast<Node*>(Resolve(path));
  if (node == nullptr) throw std::logic_error("no node at " + path.string());
  node->changed = time;
}

std::string FakeFileSystem::ReadKernelFile(const std::filesystem::path& path) const {
  if (!FileExists(path)) {
    throw Exceptions::XInvalidArgument(path.string(), "The file specified doesn't exist");
  }
  ThrowIfFailing("read", path);
  const auto* node = Resolve(path);
  if (node->type != Type::File) {
    throw Exceptions::SystemErrorFromErrno(EISDIR, "Failed to open file: " + path.string());
  }
  return node->content;
}

void FakeFileSystem::WriteLines(const std::filesystem::path& path,
                                const std::vector<std::string>& lines) const {
  if (!FileExists(path)) {
    throw Exceptions::XInvalidArgument(path.string(), "The file specified doesn't exist");
  }
  ThrowIfFailing("write", path);
  auto* node = const_cast<Node*>(Resolve(path));
  // Besides reporting EISDIR, this keeps the constant root node that Resolve can return from being
  // written to.
  if (node->type != Type::File) {
    throw Exceptions::SystemErrorFromErrno(EISDIR, "Failed to open file: " + path.string());
  }
  node->content = Join(lines);
  operations.push_back({"write", Key(path), node->content});
}

void FakeFileSystem::AppendLines(const std::filesystem::path& path,
                                 const std::vector<std::string>& lines) const {
  if (!FileExists(path)) {
    throw Exceptions::XInvalidArgument(path.string(), "The file specified doesn't exist");
  }
  ThrowIfFailing("append", path);
  auto* node = const_cast<Node*>(Resolve(path));
  if (node->type != Type::File) {
    throw Exceptions::SystemErrorFromErrno(EISDIR, "Failed to append to file: " + path.string());
  }
  node->content += Join(lines);
  operations.push_back({"append", Key(path), Join(lines)});
}

// Writes to the file the descriptor was opened on. If that has been replaced, the text goes to the
// detached copy and the file now at the path stays unchanged.
void FakeFileSystem::WriteLinesThrough(int fd, const std::filesystem::path& path,
                                       const std::vector<std::string>& lines) const {
  ThrowIfFailing("write", path);
  auto* node = OpenFile(fd, path);
  if (node == nullptr)
    throw Exceptions::SystemErrorFromErrno(EBADF, "Failed to write file: " + path.string());
  node->content = Join(lines);
  operations.push_back({"write", Key(path), node->content});
}

void FakeFileSystem::AppendLinesThrough(int fd, const std::filesystem::path& path,
                                        const std::vector<std::string>& lines) const {
  ThrowIfFailing("append", path);
  auto* node = OpenFile(fd, path);
  if (node == nullptr) {
    throw Exceptions::SystemErrorFromErrno(EBADF, "Failed to append to file: " + path.string());
  }
  std::string added = Join(lines);
  // Completes an unfinished last line first, so the new text does not run into it: "a" with {"b"}
  // added becomes "a\nb\n", and the log shows "\nb\n".
  if (!node->content.empty() && node->content.back() != '\n') added.insert(0, "\n");
  node->content += added;
  operations.push_back({"append", Key(path), added});
}

std::filesystem::path FakeFileSystem::ReadSymlink(const std::filesystem::path& path) const {
  // FileExists follows the link, so a dangling one is reported here as missing; FindSymlinkTarget
  // returns its target all the same.
  if (!FileExists(path)) {
    throw Exceptions::XInvalidArgument(path.string(), "The file specified doesn't exist");
  }
  const auto node = nodes.find(Key(path));
  if (node == nodes.end() || node->second.type != Type::Symlink) {
    throw Exceptions::XSystemError(
        std::make_error_code(std::errc::invalid_argument),
        "Failed to read symbolic link: " + path.string() + ". Error: Invalid argument");
  }
  return node->second.target;
}

std::optional<std::filesystem::path> FakeFileSystem::FindSymlinkTarget(
    const std::filesystem::path& path) const {
  const auto node = nodes.find(Key(path));
  if (node == nodes.end() || node->second.type != Type::Symlink) return std::nullopt;
  return node->second.target;
}

// Neither creates a file nor follows a link: a missing path gives ENOENT, a link ELOOP and
// anything else that is not a file EINVAL.
int FakeFileSystem::FileOpenReadOnly(const std::filesystem::path& path) const {
  ThrowIfFailing("open", path);
  const auto key = Key(path);
  const auto node = nodes.find(key);
  const auto refuse = [&](int errnoValue) {
    return Exceptions::SystemErrorFromErrno(errnoValue, "Failed to open: " + path.string());
  };
  if (node == nodes.end()) throw refuse(ENOENT);
  if (node->second.type == Type::Symlink) throw refuse(ELOOP);
  if (node->second.type != Type::File) throw refuse(EINVAL);
  const int fd = nextDescriptor++;
  descriptors[fd] = key;
  descriptorInodes[fd] = node->second.inode;
  operations.push_back({"open-read-only", key, ""});
  return fd;
}

// Every reason for not reading ends in nullopt, an injected "read" failure included. A link is not
// followed but treated as no file.
std::optional<std::string> FakeFileSystem::ReadPrivateFile(
    const std::filesystem::path& path) const {
  const auto node = nodes.find(Key(path));
  if (node == nodes.end() || node->second.type != Type::File || planted.count(Key(path)) != 0) {
    return std::nullopt;
  }
  try {
    ThrowIfFailing("read", path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return node->second.content;
}

bool FakeFileSystem::ReplacePrivateFile(const std::filesystem::path& path,
                                        const std::string& content) const {
  try {
    ThrowIfFailing("write", path);
  } catch (const std::exception&) {
    return false;
  }
  const std::string key = Key(path);
  AddParents(key);
  // The new file takes the place of whatever was planted, so FileOpen works on the path again.
  planted.erase(key);
  nodes[key] = Node{Type::File, content, false, "", {}};
  operations.push_back({"replace", key, content});
  return true;
}

// Attributes belong to the node at the exact path, with links not followed. They are lost when the
// file is set up anew or replaced, since that assigns a fresh node.
bool FakeFileSystem::SetExtendedAttribute(const std::filesystem::path& path,
                                          const std::string& name, const std::string& value) const {
  const auto node = nodes.find(Key(path));
  if (node == nodes.end()) return false;
  node->second.attributes[name] = value;
  operations.push_back({"xattr", Key(path), name + "=" + value});
  return true;
}

std::optional<std::string> FakeFileSystem::FindExtendedAttribute(const std::filesystem::path& path,
                                                                 const std::string& name) const {
  const auto node = nodes.find(Key(path));
  if (node == nodes.end()) return std::nullopt;
  const auto value = node->second.attributes.find(name);
  if (value == node->second.attributes.end()) return std::nullopt;
  return value->second;
}

}  // namespace Testing
