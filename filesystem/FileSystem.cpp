#include "filesystem/FileSystem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <string>
#include <system_error>

#include "exceptions/XInvalidArgument.h"
#include "exceptions/XRuntimeError.h"
#include "exceptions/XSystemError.h"
#include "exceptions/XTimeoutError.h"
#include "filesystem/SleepFully.h"

namespace FileSystem {

namespace {

constexpr std::chrono::nanoseconds kLockRetryInterval = std::chrono::milliseconds(100);
constexpr mode_t kCreatedFileMode = 0644;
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
  return fd;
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
  std::ifstream in(path);
  // A directory opens as a stream on Linux and only fails on the first read.
  std::error_code error;
  if (!in.is_open() || std::filesystem::is_directory(path, error)) {
    throw Exceptions::XRuntimeError("Failed to open file: " + path.string());
  }
  std::vector<std::string> pieces;
  std::string piece;
  while (std::getline(in, piece, delimiter)) pieces.push_back(piece);
  // A read error must not pass for a shorter file: callers rewrite registries from this list.
  if (in.bad()) throw Exceptions::XRuntimeError("Failed to read file: " + path.string());
  return pieces;
}

void FileSystem::WriteLines(const std::filesystem::path& path,
                            const std::vector<std::string>& lines) const {
  if (!FileExists(path)) throw Exceptions::XInvalidArgument(path.string(), kMissingFileReason);
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  if (!out.is_open()) throw Exceptions::XRuntimeError("Failed to open file: " + path.string());
  WriteEachLine(out, lines);
  out.close();
  // A full disk would otherwise leave a truncated registry behind a call that looked fine.
  if (out.fail()) throw Exceptions::XRuntimeError("Failed to write file: " + path.string());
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
