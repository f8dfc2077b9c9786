#include "filesystem/FileSystem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "exceptions/XInvalidArgument.h"
#include "exceptions/XRuntimeError.h"
#include "exceptions/XSystemError.h"
#include "exceptions/XTimeoutError.h"
#include "filesystem/SleepFully.h"

namespace FileSystem {

namespace {

constexpr std::chrono::nanoseconds kLockRetryInterval = std::chrono::milliseconds(100);
// Registry and lock files are the launchers' alone: a user who could open one could lock it and
// stall every launch on that core.
constexpr mode_t kCreatedFileMode = 0600;
constexpr char kLineFeed = '\n';
constexpr const char* kMissingFileReason = "The file specified doesn't exist";

// Throws the open error for fd after closing it, so a refused file leaves nothing open.
[[noreturn]] void RefuseOpened(int fd, int errnoValue, const std::filesystem::path& path) {
  close(fd);
  throw Exceptions::SystemErrorFromErrno(errnoValue, "Failed to open: " + path.string());
}

void WriteEachLine(std::ofstream& out, const std::vector<std::string>& lines) {
  for (const auto& line : lines) out << line << kLineFeed;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string content;
  for (const auto& line : lines) content.append(line).push_back(kLineFeed);
  return content;
}

// Closes a descriptor that was only read from; nothing is lost when that close fails.
class ReadDescriptor {
 public:
  explicit ReadDescriptor(int descriptor) : fd(descriptor) {}
  ReadDescriptor(const ReadDescriptor&) = delete;
  ReadDescriptor& operator=(const ReadDescriptor&) = delete;
  ~ReadDescriptor() noexcept {
    if (fd >= 0) close(fd);
  }
  int Get() const { return fd; }

 private:
  int fd;
};

// Closes fd on every path; the write error names the file as the caller expects.
class WriteDescriptor {
 public:
  WriteDescriptor(int descriptor, const std::filesystem::path& file) : fd(descriptor), path(file) {}
  WriteDescriptor(const WriteDescriptor&) = delete;
  WriteDescriptor& operator=(const WriteDescriptor&) = delete;
  ~WriteDescriptor() noexcept {
    if (fd >= 0) close(fd);
  }
  int Get() const { return fd; }
  [[noreturn]] void Fail() const {
    throw Exceptions::XRuntimeError("Failed to write file: " + path.string());
  }
  void Close() {
    const int held = std::exchange(fd, -1);
    if (close(held) == -1) Fail();
  }

 private:
  int fd;
  const std::filesystem::path& path;
};

void WriteAll(const WriteDescriptor& out, const std::string& content) {
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t result = write(out.Get(), content.data() + written, content.size() - written);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) out.Fail();
    written += static_cast<std::size_t>(result);
  }
}

std::string OwnerText(uid_t uid) { return "uid " + std::to_string(uid); }

// What lies at path when it is something no launcher can use as a registry file: its kind and
// owner, or nothing when it is missing or usable.
std::optional<std::string> UnusableEntry(const struct stat& status) {
  std::string kind;
  if (S_ISLNK(status.st_mode)) {
    kind = "a symbolic link";
  } else if (S_ISFIFO(status.st_mode)) {
    kind = "a fifo";
  } else if (S_ISDIR(status.st_mode)) {
    kind = "a directory";
  } else if (S_ISSOCK(status.st_mode)) {
    kind = "a socket";
  } else if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
    kind = "a device";
  } else if (status.st_uid != geteuid()) {
    kind = "a file";
  } else if (status.st_nlink > 1) {
    kind = "a file with " + std::to_string(status.st_nlink) + " links";
  } else {
    return std::nullopt;
  }
  return kind + " owned by " + OwnerText(status.st_uid);
}

}  // namespace

bool FileSystem::FileExists(const std::filesystem::path& path) const {
  try {
    return std::filesystem::exists(path);
  } catch (const std::filesystem::filesystem_error& error) {
    throw Exceptions::XSystemError(error.code(), "Error checking if file: " + path.string() +
                                                     ", exists. Error:" + error.what());
  }
}

bool FileSystem::ValidateExecutable(const std::filesystem::path& path) const {
  if (path.empty()) return false;
  // A bare name is for execvp's PATH search to resolve; looking at the working directory
  // here would judge the wrong file.
  if (!path.has_root_directory() && path.string().find('/') == std::string::npos) return true;
  if (!FileExists(path)) return false;
  try {
    const auto status = std::filesystem::status(path);
    if (!std::filesystem::is_regular_file(status)) return false;
    return (status.permissions() & std::filesystem::perms::owner_exec) !=
           std::filesystem::perms::none;
  } catch (const std::filesystem::filesystem_error& error) {
    throw Exceptions::XSystemError(error.code(),
                                   "Error checking if file: " + path.string() +
                                       ", is a valid executable. Error:" + error.what());
  }
}

bool FileSystem::CreateDirectories(const std::filesystem::path& path) const {
  try {
    return std::filesystem::create_directories(path);
  } catch (const std::filesystem::filesystem_error& error) {
    throw Exceptions::XRuntimeError("Failed to create directory: " + path.string() +
                                    ". Error: " + error.what());
  }
}

bool FileSystem::TryRemoveEmptyDirectory(const std::filesystem::path& path) const {
  std::error_code error;
  if (!std::filesystem::is_directory(std::filesystem::status(path, error))) return false;
  // A non-empty or busy directory is an answer, not a failure.
  const bool removed = std::filesystem::remove(path, error);
  return removed && !error;
}

std::vector<std::string> FileSystem::ListSubdirectories(const std::filesystem::path& path) const {
  std::vector<std::string> names;
  std::error_code error;
  if (!std::filesystem::is_directory(std::filesystem::status(path, error))) return names;
  std::filesystem::directory_iterator entry(path, error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    // is_directory uses the listing's type and queries the entry itself only when the type
    // is unknown or a link, so links to directories count as directories.
    std::error_code entryError;
    if (entry->is_directory(entryError)) names.push_back(entry->path().filename().string());
  }
  return names;
}

int FileSystem::FileOpen(const std::filesystem::path& path) const {
  // The registry files live in world-writable /tmp: never follow a planted link, and keep the
  // descriptor out of the commands we execute.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kCreatedFileMode);
  if (fd < 0) {
    const int openErrno = errno;
    throw Exceptions::SystemErrorFromErrno(openErrno, "Failed to open: " + path.string());
  }
  struct stat status {};
  if (fstat(fd, &status) == -1) RefuseOpened(fd, errno, path);
  // No errno says "not a regular file"; EINVAL reads as "this path is unfit", where ENXIO
  // would suggest a missing device.
  if (!S_ISREG(status.st_mode)) RefuseOpened(fd, EINVAL, path);
  if (status.st_uid != geteuid() && status.st_uid != 0) RefuseOpened(fd, EPERM, path);
  // A second name for the file is a hard link planted to make us rewrite someone else's file
  // (for example /etc/shadow, which is owned by root and so passes the owner test).
  if (status.st_nlink > 1) RefuseOpened(fd, EMLINK, path);
  // Files of earlier versions were readable by all; narrowing them shuts out other users from
  // now on. A failure leaves a file that works as before.
  if ((status.st_mode & 07777 & ~kCreatedFileMode) != 0 && status.st_uid == geteuid()) {
    fchmod(fd, kCreatedFileMode);
  }
  return fd;
}

std::optional<std::string> FileSystem::RemoveUnusableFile(const std::filesystem::path& path) const {
  // Only root may remove what another user planted in the sticky /tmp; anyone else keeps the
  // refusal of FileOpen.
  if (geteuid() != 0) return std::nullopt;
  struct stat status {};
  if (lstat(path.c_str(), &status) == -1) return std::nullopt;
  auto removed = UnusableEntry(status);
  if (!removed) return std::nullopt;
  // A directory goes only when empty: whatever it holds was never a lock of ours, but is not
  // ours to delete either.
  const int result = S_ISDIR(status.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str());
  if (result == -1) {
    const int removeErrno = errno;
    // Someone else removed it first; the caller creates the file afresh all the same.
    if (removeErrno == ENOENT) return removed;
    throw Exceptions::SystemErrorFromErrno(removeErrno, "Failed to remove: " + path.string());
  }
  return removed;
}

void FileSystem::FileClose(int fd) const {
  if (close(fd) == -1) {
    const int closeErrno = errno;
    throw Exceptions::SystemErrorFromErrno(
        closeErrno, "Failed to close file descriptor: " + std::to_string(fd));
  }
}

void FileSystem::TryFileLockUntil(int fd, Interfaces::Deadline deadline) const {
  if (fd < 0) throw Exceptions::XInvalidArgument("fd", "file descriptor cannot be less than 0");
  if (std::chrono::steady_clock::now() >= deadline) {
    throw Exceptions::XInvalidArgument("deadline", "deadline must be a future time point");
  }
  // Kept apart from errno: an interrupted sleep would otherwise report EINTR as the reason.
  int lastErrno = errno;
  while (std::chrono::steady_clock::now() < deadline) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    lastErrno = errno;
    if (lastErrno != EWOULDBLOCK) {
      throw Exceptions::SystemErrorFromErrno(
          lastErrno, "Failed to lock file descriptor: " + std::to_string(fd));
    }
    SleepFully(kLockRetryInterval);
  }
  throw Exceptions::XTimeoutError(
      "Timeout reached while trying to acquire lock on file descriptor: " + std::to_string(fd) +
      ", errno: " + std::to_string(lastErrno) + " (" + std::system_category().message(lastErrno) +
      ")");
}

void FileSystem::FileUnlock(int fd) const {
  if (flock(fd, LOCK_UN) == -1) {
    const int unlockErrno = errno;
    throw Exceptions::SystemErrorFromErrno(
        unlockErrno, "Failed to unlock file descriptor: " + std::to_string(fd));
  }
}

std::vector<std::string> FileSystem::ReadLines(const std::filesystem::path& path) const {
  return ReadLines(path, kLineFeed);
}

std::vector<std::string> FileSystem::ReadLines(const std::filesystem::path& path,
                                               char delimiter) const {
  if (!FileExists(path)) throw Exceptions::XInvalidArgument(path.string(), kMissingFileReason);
  // Opened without blocking: a fifo planted where a file is expected would otherwise hang the
  // caller until someone writes to it. Only a regular file is read.
  ReadDescriptor in(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (in.Get() < 0 || fstat(in.Get(), &status) == -1 || !S_ISREG(status.st_mode)) {
    throw Exceptions::XRuntimeError("Failed to open file: " + path.string());
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(in.Get(), buffer, sizeof(buffer));
    if (count == 0) break;
    if (count < 0 && errno == EINTR) continue;
    // A read error must not pass for a shorter file: callers rewrite registries from this list.
    if (count < 0) throw Exceptions::XRuntimeError("Failed to read file: " + path.string());
    content.append(buffer, static_cast<std::size_t>(count));
  }
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < content.size()) {
    const auto end = content.find(delimiter, start);
    if (end == std::string::npos) {
      pieces.push_back(content.substr(start));
      break;
    }
    pieces.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

void FileSystem::WriteLines(const std::filesystem::path& path,
                            const std::vector<std::string>& lines) const {
  if (!FileExists(path)) throw Exceptions::XInvalidArgument(path.string(), kMissingFileReason);
  // Rewritten in place, never truncated first: a shorter content needs no new space, and the
  // space for a longer one is reserved before the first byte changes, so a full disk cannot
  // leave a registry without the entries it was given.
  WriteDescriptor out(open(path.c_str(), O_WRONLY | O_CLOEXEC), path);
  if (out.Get() < 0) throw Exceptions::XRuntimeError("Failed to open file: " + path.string());
  const std::string content = JoinLines(lines);
  struct stat status {};
  if (fstat(out.Get(), &status) == -1) out.Fail();
  const auto length = static_cast<off_t>(content.size());
  // Control files such as cgroup.procs report no size and take the whole content in one write;
  // fallocate is left out where the file system has none (never emulated by writing zeros).
  if (S_ISREG(status.st_mode) && length > status.st_size &&
      fallocate(out.Get(), 0, 0, length) == -1 && errno != EOPNOTSUPP && errno != ENOSYS) {
    out.Fail();
  }
  WriteAll(out, content);
  if (S_ISREG(status.st_mode) && length < status.st_size && ftruncate(out.Get(), length) == -1) {
    out.Fail();
  }
  out.Close();
}

void FileSystem::AppendLines(const std::filesystem::path& path,
                             const std::vector<std::string>& lines) const {
  if (!FileExists(path)) throw Exceptions::XInvalidArgument(path.string(), kMissingFileReason);
  std::ofstream out(path, std::ios::out | std::ios::app);
  if (!out.is_open()) throw Exceptions::XRuntimeError("Failed to append to file: " + path.string());
  WriteEachLine(out, lines);
  out.close();
  if (out.fail()) throw Exceptions::XRuntimeError("Failed to append to file: " + path.string());
}

std::filesystem::path FileSystem::ReadSymlink(const std::filesystem::path& path) const {
  if (!FileExists(path)) throw Exceptions::XInvalidArgument(path.string(), kMissingFileReason);
  try {
    return std::filesystem::read_symlink(path);
  } catch (const std::filesystem::filesystem_error& error) {
    throw Exceptions::XSystemError(error.code(), "Failed to read symbolic link: " + path.string() +
                                                     ". Error: " + error.what());
  }
}

int FileSystem::FileOpenReadOnly(const std::filesystem::path& path) const {
  // O_NONBLOCK only matters for a fifo planted at path, whose open would otherwise wait for a
  // writer; on a regular file it changes nothing.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int openErrno = errno;
    throw Exceptions::SystemErrorFromErrno(openErrno, "Failed to open: " + path.string());
  }
  struct stat status {};
  if (fstat(fd, &status) == -1) RefuseOpened(fd, errno, path);
  if (!S_ISREG(status.st_mode)) RefuseOpened(fd, EINVAL, path);
  return fd;
}

void FileSystem::TryFileSharedLockUntil(int fd, Interfaces::Deadline deadline) const {
  if (fd < 0) throw Exceptions::XInvalidArgument("fd", "file descriptor cannot be less than 0");
  if (std::chrono::steady_clock::now() >= deadline) {
    throw Exceptions::XInvalidArgument("deadline", "deadline must be a future time point");
  }
  int lastErrno = errno;
  while (std::chrono::steady_clock::now() < deadline) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) return;
    lastErrno = errno;
    if (lastErrno != EWOULDBLOCK) {
      throw Exceptions::SystemErrorFromErrno(
          lastErrno, "Failed to lock file descriptor: " + std::to_string(fd));
    }
    SleepFully(kLockRetryInterval);
  }
  throw Exceptions::XTimeoutError(
      "Timeout reached while trying to acquire lock on file descriptor: " + std::to_string(fd) +
      ", errno: " + std::to_string(lastErrno) + " (" + std::system_category().message(lastErrno) +
      ")");
}

}  // namespace FileSystem
