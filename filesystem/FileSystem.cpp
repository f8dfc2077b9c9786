#include "filesystem/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/SleepFully.h"
#include "base/SplitAt.h"
#include "exceptions/XInvalidArgument.h"
#include "exceptions/XSystemError.h"
#include "exceptions/XTimeoutError.h"

namespace FileSystem {

namespace {

// A lock is retried soon and then less often: under contention it changes hands within a few
// milliseconds, and a long wait, its pauses a random 25 to 50 ms, costs about 27 attempts a
// second.
constexpr std::chrono::nanoseconds kFirstLockRetry = std::chrono::milliseconds(1);
constexpr std::chrono::nanoseconds kLongestLockRetry = std::chrono::milliseconds(50);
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

// Opens path and fills status; anything but a regular file is refused and left closed. No errno
// says "not a regular file"; EINVAL reads as "this path is unfit", where ENXIO would suggest a
// missing device.
struct OpenedFile {
  int fd = -1;
  struct stat status {};
};

OpenedFile OpenRegularFile(const std::filesystem::path& path, int flags, mode_t mode) {
  OpenedFile file;
  file.fd = open(path.c_str(), flags, mode);
  if (file.fd < 0) {
    const int openErrno = errno;
    throw Exceptions::SystemErrorFromErrno(openErrno, "Failed to open: " + path.string());
  }
  if (fstat(file.fd, &file.status) == -1) RefuseOpened(file.fd, errno, path);
  if (!S_ISREG(file.status.st_mode)) RefuseOpened(file.fd, EINVAL, path);
  return file;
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

// Closes fd on every path, unless it is borrowed from a caller who keeps it (a lock holder); a
// failure is the caller's error text with the file's path and the errno of the call that failed.
class WriteDescriptor {
 public:
  enum class Ownership { Owned, Borrowed };
  WriteDescriptor(int descriptor, std::string failure, Ownership ownership = Ownership::Owned)
      : fd(descriptor), failureText(std::move(failure)), owned(ownership == Ownership::Owned) {}
  WriteDescriptor(const WriteDescriptor&) = delete;
  WriteDescriptor& operator=(const WriteDescriptor&) = delete;
  ~WriteDescriptor() noexcept {
    if (owned && fd >= 0) close(fd);
  }
  int Get() const { return fd; }
  [[noreturn]] void Fail(int errnoValue) const {
    throw Exceptions::SystemErrorFromErrno(errnoValue, failureText);
  }
  void Close() {
    const int held = std::exchange(fd, -1);
    if (close(held) == -1) Fail(errno);
  }

 private:
  int fd;
  std::string failureText;
  bool owned;
};

[[noreturn]] void OpenFailed(int errnoValue, const std::filesystem::path& path) {
  throw Exceptions::SystemErrorFromErrno(errnoValue, "Failed to open file: " + path.string());
}

// Opens an existing file without creating it. The open's own ENOENT tells a missing file, so no
// separate existence check is made.
int OpenExisting(const std::filesystem::path& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    throw Exceptions::XInvalidArgument(path.string(), kMissingFileReason);
  }
  return fd;
}

enum class ReadFrom { Offset, Start };

// Reads fd until a read returns less than it asked for, which for a regular file, and for a file
// the kernel produces in one piece, is its end. From Start reads by position from the first
// byte and leaves the descriptor's offset alone; from Offset reads on from the offset, which
// also serves a fifo.
std::string ReadUntilShort(int fd, const std::filesystem::path& path, ReadFrom from) {
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t count = from == ReadFrom::Start ? pread(fd, buffer, sizeof(buffer),
                                                          static_cast<off_t>(content.size()))
                                                  : read(fd, buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      const int readErrno = errno;
      throw Exceptions::SystemErrorFromErrno(readErrno, "Failed to read file: " + path.string());
    }
    content.append(buffer, static_cast<std::size_t>(count));
    if (static_cast<std::size_t>(count) < sizeof(buffer)) return content;
  }
}

// Writes content whole; at offset with pwrite, or at the descriptor's offset for a negative one
// (control files such as cgroup.procs have no positions).
void WriteAllAt(const WriteDescriptor& out, const std::string& content, off_t offset) {
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t result =
        offset < 0 ? write(out.Get(), content.data() + written, content.size() - written)
                   : pwrite(out.Get(), content.data() + written, content.size() - written,
                            offset + static_cast<off_t>(written));
    if (result < 0 && errno == EINTR) continue;
    // A write that takes nothing without an error would repeat for ever; it is a full device.
    if (result <= 0) out.Fail(result < 0 ? errno : ENOSPC);
    written += static_cast<std::size_t>(result);
  }
}

void WriteAll(const WriteDescriptor& out, const std::string& content) {
  WriteAllAt(out, content, -1);
}

// The space for content is reserved before the first byte changes, so a full disk refuses the
// whole write; file systems without fallocate are written as they are (never emulated by
// writing zeros).
void ReserveSpace(const WriteDescriptor& out, int mode, off_t offset, off_t length) {
  if (length > 0 && fallocate(out.Get(), mode, offset, length) == -1 && errno != EOPNOTSUPP &&
      errno != ENOSYS) {
    out.Fail(errno);
  }
}

// Replaces the content of the regular file open at out in place: a shorter content needs no new
// space, and a longer one has its space reserved first.
void RewriteInPlace(const WriteDescriptor& out, const std::string& content) {
  struct stat status {};
  if (fstat(out.Get(), &status) == -1) out.Fail(errno);
  const auto length = static_cast<off_t>(content.size());
  if (length > status.st_size) ReserveSpace(out, 0, 0, length);
  WriteAllAt(out, content, 0);
  if (length < status.st_size && ftruncate(out.Get(), length) == -1) out.Fail(errno);
}

Exceptions::XTimeoutError LockTimeout(int fd) {
  return Exceptions::XTimeoutError(
      "Timeout reached while trying to acquire lock on file descriptor: " + std::to_string(fd) +
      ", errno: " + std::to_string(EWOULDBLOCK) + " (" +
      std::system_category().message(EWOULDBLOCK) + ")");
}

// Interrupts a blocking lock call at a deadline: a timer raises a real-time signal of its own
// there, and every few milliseconds after it, so that a signal that comes just before the call
// blocks is followed by another. The signal is taken (and unblocked) only while the wait lasts;
// what the process had for it before comes back afterwards, so a command executed later gets the
// caller's disposition and mask.
class WaitInterrupter final {
 public:
  WaitInterrupter() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    // No SA_RESTART: the interrupted call returns EINTR, and the deadline is looked at.
    sigemptyset(&action.sa_mask);
    if (::sigaction(Signal(), &action, &previous) != 0) return;
    handled = true;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, Signal());
    if (::sigprocmask(SIG_UNBLOCK, &only, &previousMask) != 0) return;
    unblocked = true;
    // To the waiting thread itself: a process-wide signal may go to any other thread.
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = Signal();
    event._sigev_un._tid = ::gettid();
    armed = ::timer_create(CLOCK_MONOTONIC, &event, &timer) == 0;
  }
  WaitInterrupter(const WaitInterrupter&) = delete;
  WaitInterrupter& operator=(const WaitInterrupter&) = delete;
  ~WaitInterrupter() {
    if (armed) ::timer_delete(timer);
    if (unblocked) ::sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    if (handled) ::sigaction(Signal(), &previous, nullptr);
  }

  // False when no timer could be made: the caller then waits without blocking.
  bool InterruptAt(Interfaces::Deadline deadline) {
    if (!armed) return false;
    const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration(std::chrono::microseconds(1)));
    itimerspec when{};
    when.it_value = ToTimespec(left);
    when.it_interval = ToTimespec(kInterruptRepeat);
    return ::timer_settime(timer, 0, &when, nullptr) == 0;
  }

 private:
  // Above the C library's own real-time signals. One sent from outside while the wait lasts only
  // has the wait look at the clock.
  static int Signal() { return SIGRTMIN + 4; }

  template <typename Duration>
  static timespec ToTimespec(Duration duration) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    return {static_cast<time_t>(nanoseconds / 1000000000),
            static_cast<long>(nanoseconds % 1000000000)};
  }

  static constexpr std::chrono::milliseconds kInterruptRepeat{5};
  struct sigaction previous {};
  sigset_t previousMask{};
  timer_t timer{};
  // What was done, and is undone: only that.
  bool handled = false;
  bool unblocked = false;
  bool armed = false;
};

// One attempt that does not wait: true when the lock is held now, false when someone else holds
// it; any other refusal is an error.
bool TryLockNow(int fd, int operation) {
  if (flock(fd, operation | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  const int lockErrno = errno;
  throw Exceptions::SystemErrorFromErrno(lockErrno,
                                         "Failed to lock file descriptor: " + std::to_string(fd));
}

// Polls without blocking, half to all of a pause that doubles up to 50 ms between attempts: for
// a process where no timer can be made.
void PollForLock(int fd, int operation, Interfaces::Deadline deadline) {
  auto pause = kFirstLockRetry;
  // Launchers started together would otherwise retry in step and leave the lock idle between
  // their attempts; each sleeps a random half to all of its pause.
  std::minstd_rand spread(
      static_cast<std::uint_fast32_t>(getpid()) ^
      static_cast<std::uint_fast32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  while (std::chrono::steady_clock::now() < deadline) {
    const auto half = pause / 2;
    const auto extra =
        static_cast<std::uint64_t>(spread()) % (static_cast<std::uint64_t>(half.count()) + 1);
    Base::SleepFully(half + std::chrono::nanoseconds(static_cast<std::int64_t>(extra)));
    pause = std::min(pause * 2, kLongestLockRetry);
    if (TryLockNow(fd, operation)) return;
  }
  throw LockTimeout(fd);
}

void WaitForLock(int fd, int operation, Interfaces::Deadline deadline) {
  if (fd < 0) throw Exceptions::XInvalidArgument("fd", "file descriptor cannot be less than 0");
  if (std::chrono::steady_clock::now() >= deadline) {
    throw Exceptions::XInvalidArgument("deadline", "deadline must be a future time point");
  }
  // An uncontended lock costs one system call.
  if (TryLockNow(fd, operation)) return;
  // Taken, so the call blocks in the kernel, which hands the lock to a waiter the moment its
  // holder lets go: launchers started together are placed one right after the other, where
  // polling left the lock idle between attempts.
  WaitInterrupter interrupter;
  if (!interrupter.InterruptAt(deadline)) {
    PollForLock(fd, operation, deadline);
    return;
  }
  while (std::chrono::steady_clock::now() < deadline) {
    if (flock(fd, operation) == 0) return;
    // Interrupted: by the deadline's timer, or by any other signal, after which it waits on.
    if (errno != EINTR) {
      const int lockErrno = errno;
      throw Exceptions::SystemErrorFromErrno(
          lockErrno, "Failed to lock file descriptor: " + std::to_string(fd));
    }
  }
  // The last attempt before the deadline found the lock taken, whichever signal ended the call.
  throw LockTimeout(fd);
}

std::string OwnerText(uid_t uid) { return "uid " + std::to_string(uid); }

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Group and others may neither read nor write a registry, nor may anyone run it.
bool HasOwnerOnlyMode(mode_t mode) { return (mode & 07177) == 0; }

// What lies at path when it is something root cannot use as a registry file: its kind and
// owner, or nothing when it is usable.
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
  } else if (status.st_uid != 0) {
    kind = "a file";
  } else if (status.st_nlink > 1) {
    kind = "a file with " + std::to_string(status.st_nlink) + " links";
  } else if (!HasOwnerOnlyMode(status.st_mode)) {
    kind = "a file of mode " + ModeText(status.st_mode);
  } else {
    return std::nullopt;
  }
  return kind + " owned by " + OwnerText(status.st_uid);
}

bool SameEntry(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The content of the root-owned regular file judged at path, read without waiting on its lock
// (whoever holds it may never let go) and only when path still names that file.
std::string ContentOfJudged(const std::filesystem::path& path, const struct stat& judged) {
  ReadDescriptor in(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (in.Get() < 0 || fstat(in.Get(), &status) == -1 || !SameEntry(status, judged)) return {};
  return ReadUntilShort(in.Get(), path, ReadFrom::Start);
}

[[noreturn]] void ThrowReplaceFailure(int errnoValue, const std::filesystem::path& path) {
  throw Exceptions::SystemErrorFromErrno(errnoValue, "Failed to replace: " + path.string());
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
    throw Exceptions::XSystemError(error.code(), "Failed to create directory: " + path.string());
  }
}

bool FileSystem::TryRemoveEmptyDirectory(const std::filesystem::path& path) const {
  // One system call: the kernel's refusal (no such entry, not a directory, not empty, busy) is
  // an answer, not a failure. A link is never followed, nor removed.
  return ::rmdir(path.c_str()) == 0;
}

std::vector<std::string> FileSystem::ListSubdirectories(const std::filesystem::path& path) const {
  std::vector<std::string> names;
  // A launch lists the cgroup tree on every placement: the directory is opened and read with
  // nothing else (a missing or unreadable one has no subdirectories).
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return names;
  const int fd = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDirectory = entry->d_type == DT_DIR;
    // The entry itself is asked only when the listing does not tell its type or it is a link,
    // so links to directories count as directories.
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat status {};
      isDirectory = ::fstatat(fd, entry->d_name, &status, 0) == 0 && S_ISDIR(status.st_mode);
    }
    if (isDirectory) names.emplace_back(name);
  }
  ::closedir(directory);
  return names;
}

int FileSystem::FileOpen(const std::filesystem::path& path) const {
  // The registry files live in world-writable /tmp: never follow a planted link, never wait on a
  // planted fifo, and keep the descriptor out of the commands we execute.
  const auto [fd, status] = OpenRegularFile(
      path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kCreatedFileMode);
  // A second name for the file is a hard link planted to make us rewrite someone else's file
  // (for example /etc/shadow, which is owned by root and so passes the owner test).
  if (status.st_nlink > 1) RefuseOpened(fd, EMLINK, path);
  if (geteuid() == 0) {
    // A file another user could open at any time, or did while it was readable, is one whose
    // lock they may hold for good: root launches would then wait on it until their time-out.
    if (status.st_uid != 0 || !HasOwnerOnlyMode(status.st_mode)) RefuseOpened(fd, EPERM, path);
    return fd;
  }
  if (status.st_uid != 0 && status.st_uid != geteuid()) RefuseOpened(fd, EPERM, path);
  // Files of earlier versions were readable by all; narrowing them shuts out other users from
  // now on. A failure leaves a file that works as before.
  if (!HasOwnerOnlyMode(status.st_mode) && status.st_uid == geteuid()) {
    fchmod(fd, kCreatedFileMode);
  }
  return fd;
}

std::optional<std::string> FileSystem::SetAsideUnusableFile(
    const std::filesystem::path& path) const {
  // Only root may replace what another user planted in the sticky /tmp; anyone else keeps the
  // refusal of FileOpen.
  if (geteuid() != 0) return std::nullopt;
  struct stat judged {};
  if (lstat(path.c_str(), &judged) == -1) return std::nullopt;
  const auto kind = UnusableEntry(judged);
  if (!kind) return std::nullopt;
  // Lines of a root-owned registry whose only fault is its mode were written by launchers (an
  // earlier version's, or one an operator touched): they are kept. Another user's lines may be
  // forged and are not.
  const bool keepLines = S_ISREG(judged.st_mode) && judged.st_uid == 0 && judged.st_nlink == 1;
  const std::string content = keepLines ? ContentOfJudged(path, judged) : std::string();

  // The fresh file is made beside the registry under a name of its own, then swapped in: the
  // registry name never stands empty, and whatever is swapped out is judged again afterwards.
  std::string spareName = path.string() + ".XXXXXX";
  const int spare = mkostemp(spareName.data(), O_CLOEXEC);
  if (spare < 0) ThrowReplaceFailure(errno, path);
  {
    WriteDescriptor out(spare, "Failed to write file: " + spareName);
    WriteAllAt(out, content, 0);
    out.Close();
  }
  if (renameat2(AT_FDCWD, spareName.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == -1) {
    const int exchangeErrno = errno;
    unlink(spareName.c_str());
    // Removed meanwhile: the caller creates the file afresh all the same.
    if (exchangeErrno == ENOENT) return "Removed " + *kind;
    ThrowReplaceFailure(exchangeErrno, path);
  }
  struct stat swapped {};
  if (lstat(spareName.c_str(), &swapped) == -1 ||
      (!SameEntry(swapped, judged) && !UnusableEntry(swapped))) {
    // Another launcher replaced the entry first, and what came out is its fresh registry: it goes
    // back, and our own file goes. Something unusable planted anew since the look goes as the
    // judged entry would have.
    renameat2(AT_FDCWD, spareName.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
    unlink(spareName.c_str());
    return "Removed " + *kind;
  }
  // A directory may hold files that are not ours to delete: it stays under the spare name.
  if (S_ISDIR(swapped.st_mode)) return "Set aside " + *kind + " (now " + spareName + ")";
  unlink(spareName.c_str());
  if (keepLines) return "Replaced " + *kind + " with a copy of its lines";
  return "Removed " + *kind;
}

bool FileSystem::NamesOpenFile(const std::filesystem::path& path, int fd) const {
  struct stat open {};
  struct stat named {};
  if (fstat(fd, &open) == -1 || lstat(path.c_str(), &named) == -1) return false;
  return open.st_nlink > 0 && SameEntry(open, named);
}

std::optional<Interfaces::FileOwnership> FileSystem::FindOwnership(
    const std::filesystem::path& path) const {
  struct stat status {};
  if (stat(path.c_str(), &status) == -1) {
    const int statErrno = errno;
    if (statErrno == ENOENT) return std::nullopt;
    throw Exceptions::SystemErrorFromErrno(statErrno,
                                           "Failed to get file status: " + path.string());
  }
  return Interfaces::FileOwnership{status.st_uid, status.st_mode & 07777};
}

void FileSystem::FileClose(int fd) const {
  if (close(fd) == -1) {
    const int closeErrno = errno;
    throw Exceptions::SystemErrorFromErrno(
        closeErrno, "Failed to close file descriptor: " + std::to_string(fd));
  }
}

void FileSystem::TryFileLockUntil(int fd, Interfaces::Deadline deadline) const {
  WaitForLock(fd, LOCK_EX, deadline);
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
  // Opened without blocking: a fifo planted where a file is expected would otherwise hang the
  // caller until someone writes to it. Only a regular file is read.
  ReadDescriptor in(OpenExisting(path, O_RDONLY | O_NONBLOCK));
  if (in.Get() < 0) OpenFailed(errno, path);
  struct stat status {};
  if (fstat(in.Get(), &status) == -1) OpenFailed(errno, path);
  if (!S_ISREG(status.st_mode)) OpenFailed(S_ISDIR(status.st_mode) ? EISDIR : EINVAL, path);
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(in.Get(), buffer, sizeof(buffer));
    if (count == 0) break;
    if (count < 0 && errno == EINTR) continue;
    // A read error must not pass for a shorter file: callers rewrite registries from this list.
    if (count < 0) {
      const int readErrno = errno;
      throw Exceptions::SystemErrorFromErrno(readErrno, "Failed to read file: " + path.string());
    }
    content.append(buffer, static_cast<std::size_t>(count));
  }
  return Base::SplitAt(content, delimiter);
}

std::vector<std::string> FileSystem::ReadLinesThrough(int fd,
                                                      const std::filesystem::path& path) const {
  return Base::SplitAt(ReadUntilShort(fd, path, ReadFrom::Start), kLineFeed);
}

std::string FileSystem::ReadKernelFile(const std::filesystem::path& path) const {
  auto content = ReadKernelFileIfPresent(path);
  if (!content) throw Exceptions::XInvalidArgument(path.string(), kMissingFileReason);
  return std::move(*content);
}

std::optional<std::string> FileSystem::ReadKernelFileIfPresent(
    const std::filesystem::path& path) const {
  // No status query: a launch reads the /proc files of the registry entries it cannot confirm
  // otherwise, and each system call counts there.
  ReadDescriptor in(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.Get() < 0 && errno == ENOENT) return std::nullopt;
  if (in.Get() < 0) OpenFailed(errno, path);
  try {
    return ReadUntilShort(in.Get(), path, ReadFrom::Offset);
  } catch (const Exceptions::XSystemError& error) {
    // The process behind a /proc file that opened can end before the read, which then finds
    // its task gone: the file is no longer there in all but name.
    if (error.code().value() == ESRCH) return std::nullopt;
    throw;
  }
}

std::optional<std::chrono::system_clock::time_point> FileSystem::FindStatusChangeTime(
    const std::filesystem::path& path) const {
  struct stat status {};
  if (stat(path.c_str(), &status) == -1) {
    const int statErrno = errno;
    if (statErrno == ENOENT) return std::nullopt;
    throw Exceptions::SystemErrorFromErrno(statErrno,
                                           "Failed to get file status: " + path.string());
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(status.st_ctim.tv_sec) +
          std::chrono::nanoseconds(status.st_ctim.tv_nsec)));
}

void FileSystem::WriteLines(const std::filesystem::path& path,
                            const std::vector<std::string>& lines) const {
  // Rewritten in place, never truncated first, so a full disk cannot leave a registry without
  // the entries it was given.
  WriteDescriptor out(OpenExisting(path, O_WRONLY), "Failed to write file: " + path.string());
  if (out.Get() < 0) OpenFailed(errno, path);
  const std::string content = JoinLines(lines);
  struct stat status {};
  if (fstat(out.Get(), &status) == -1) out.Fail(errno);
  // Control files such as cgroup.procs report no size and take the whole content in one write.
  if (S_ISREG(status.st_mode)) {
    RewriteInPlace(out, content);
  } else {
    WriteAll(out, content);
  }
  out.Close();
}

void FileSystem::AppendLines(const std::filesystem::path& path,
                             const std::vector<std::string>& lines) const {
  WriteDescriptor out(OpenExisting(path, O_WRONLY | O_APPEND),
                      "Failed to append to file: " + path.string());
  if (out.Get() < 0) out.Fail(errno);
  const std::string content = JoinLines(lines);
  // The space is reserved first, so a full disk refuses the whole append instead of leaving a
  // torn line at the end of a registry.
  struct stat status {};
  if (fstat(out.Get(), &status) == -1) out.Fail(errno);
  if (S_ISREG(status.st_mode)) {
    ReserveSpace(out, FALLOC_FL_KEEP_SIZE, status.st_size, static_cast<off_t>(content.size()));
  }
  // One write, so a control file such as cgroup.procs takes the whole content at once.
  WriteAll(out, content);
  out.Close();
}

void FileSystem::WriteLinesThrough(int fd, const std::filesystem::path& path,
                                   const std::vector<std::string>& lines) const {
  const WriteDescriptor out(fd, "Failed to write file: " + path.string(),
                            WriteDescriptor::Ownership::Borrowed);
  RewriteInPlace(out, JoinLines(lines));
}

void FileSystem::AppendLinesThrough(int fd, const std::filesystem::path& path,
                                    const std::vector<std::string>& lines) const {
  const WriteDescriptor out(fd, "Failed to append to file: " + path.string(),
                            WriteDescriptor::Ownership::Borrowed);
  struct stat status {};
  if (fstat(out.Get(), &status) == -1) out.Fail(errno);
  std::string content;
  // A last line without its line feed (a torn write, an operator's editor) would run into the
  // first appended line and make both unreadable.
  if (status.st_size > 0) {
    char last = '\n';
    const ssize_t got = pread(out.Get(), &last, 1, status.st_size - 1);
    if (got != 1) out.Fail(got < 0 ? errno : EIO);
    if (last != '\n') content.push_back('\n');
  }
  content += JoinLines(lines);
  // The lock holder alone writes the file, so its end stays where fstat found it.
  ReserveSpace(out, FALLOC_FL_KEEP_SIZE, status.st_size, static_cast<off_t>(content.size()));
  WriteAllAt(out, content, status.st_size);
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

std::optional<std::filesystem::path> FileSystem::FindSymlinkTarget(
    const std::filesystem::path& path) const {
  std::vector<char> target(256);
  for (;;) {
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length == -1) {
      const int readErrno = errno;
      // EINVAL: the file itself, not a link.
      if (readErrno == EINVAL || readErrno == ENOENT) return std::nullopt;
      throw Exceptions::SystemErrorFromErrno(readErrno,
                                             "Failed to read symbolic link: " + path.string());
    }
    // A target that fills the buffer may have been cut: asked again with more room.
    if (static_cast<std::size_t>(length) < target.size()) {
      return std::filesystem::path(std::string(target.data(), static_cast<std::size_t>(length)));
    }
    target.resize(target.size() * 2);
  }
}

int FileSystem::FileOpenReadOnly(const std::filesystem::path& path) const {
  // O_NONBLOCK only matters for a fifo planted at path, whose open would otherwise wait for a
  // writer; on a regular file it changes nothing.
  return OpenRegularFile(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0).fd;
}

void FileSystem::TryFileSharedLockUntil(int fd, Interfaces::Deadline deadline) const {
  WaitForLock(fd, LOCK_SH, deadline);
}

std::optional<std::string> FileSystem::ReadPrivateFile(const std::filesystem::path& path) const {
  ReadDescriptor in(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.Get() < 0) return std::nullopt;
  struct stat status {};
  if (fstat(in.Get(), &status) == -1 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 || status.st_nlink != 1) {
    return std::nullopt;
  }
  try {
    return ReadUntilShort(in.Get(), path, ReadFrom::Offset);
  } catch (const Exceptions::XSystemError&) {
    return std::nullopt;
  }
}

bool FileSystem::ReplacePrivateFile(const std::filesystem::path& path,
                                    const std::string& content) const {
  // mkstemp makes the new name with O_EXCL and mode 0600, so nothing planted in the directory
  // is opened or followed; rename then replaces the entry at path, a link included, at once.
  std::string name = path.string() + ".XXXXXX";
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool written = true;
  for (std::size_t done = 0; written && done < content.size();) {
    const ssize_t count = write(fd, content.data() + done, content.size() - done);
    if (count < 0 && errno == EINTR) continue;
    written = count > 0;
    if (written) done += static_cast<std::size_t>(count);
  }
  written = close(fd) == 0 && written;
  if (!written || rename(name.c_str(), path.c_str()) == -1) {
    unlink(name.c_str());
    return false;
  }
  return true;
}

bool FileSystem::SetExtendedAttribute(const std::filesystem::path& path, const std::string& name,
                                      const std::string& value) const {
  return ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

std::optional<std::string> FileSystem::FindExtendedAttribute(const std::filesystem::path& path,
                                                             const std::string& name) const {
  // The marks read here are a few bytes; a longer value is none of them.
  char value[64];
  const ssize_t length = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof(value));
  if (length < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(length));
}

}  // namespace FileSystem
