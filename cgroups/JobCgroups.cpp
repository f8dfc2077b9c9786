#include "cgroups/JobCgroups.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <limits>
#include <set>
#include <sstream>
#include <utility>

#include "base/SleepFully.h"
#include "base/SplitAt.h"
#include "exceptions/RequireService.h"
#include "exceptions/XInvalidArgument.h"
#include "exceptions/XRuntimeError.h"
#include "exceptions/XSystemError.h"
#include "registry/RegistryFile.h"

namespace Cgroups {

namespace {

using std::chrono::steady_clock;

// Where the cgroup file systems are mounted: the version 1 hierarchies of the memory and pids
// controllers lie below it by their names, as those of cpuset and cpu do.
const std::filesystem::path CgroupRoot{"/sys/fs/cgroup"};
constexpr const char* ProcsFile = "cgroup.procs";
constexpr const char* EventsFile = "cgroup.events";
constexpr const char* KillFile = "cgroup.kill";
constexpr const char* FreezeFile = "cgroup.freeze";
// A v2 cgroup that tells of its end still gets looked at this often, in case a notice is lost.
constexpr std::chrono::milliseconds EventsRecheckInterval{1000};
// Each pass of SIGKILL over a cgroup that cannot be killed at once ends what it found; members
// forked meanwhile are caught by the next one. Bounds a pass against a fork loop.
constexpr int MaximumSignalPasses = 1000;

void RequireName(const std::string& cgroupName) {
  if (cgroupName.empty()) throw Exceptions::XInvalidArgument("cgroupName", "cannot be empty");
}

std::filesystem::path JoinBelow(std::filesystem::path base, const std::string& cgroupName) {
  for (const auto& component : std::filesystem::path(cgroupName).relative_path()) {
    base /= component;
  }
  return base;
}

std::optional<std::uint64_t> ParseUnsigned(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The value of "<key> <value>" in a flat-keyed file such as cgroup.events or cpu.stat.
std::optional<std::uint64_t> KeyedValue(const std::string& content, const std::string& key) {
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ' ') {
      return ParseUnsigned(std::string_view(line).substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

std::vector<int> ParsePids(const std::string& content) {
  std::set<int> pids;
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    int pid = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (error == std::errc() && end == line.data() + line.size() && pid > 0) pids.insert(pid);
  }
  return {pids.begin(), pids.end()};
}

// A v1 limit file reports "no limit" as the largest page-aligned value instead of a word.
std::optional<std::uint64_t> Limit(const std::optional<std::string>& content) {
  if (!content) return std::nullopt;
  const auto value = ParseUnsigned(*content);
  if (!value || *value >= (std::uint64_t{1} << 62)) return std::nullopt;
  return value;
}

std::string MemoryLimitText(std::uint64_t megabytes) {
  constexpr std::uint64_t BytesPerMegabyte = std::uint64_t{1} << 20;
  if (megabytes == 0 || megabytes > std::numeric_limits<std::int64_t>::max() / BytesPerMegabyte) {
    throw Exceptions::XRuntimeError("the value " + std::to_string(megabytes) +
                                    " MB is out of range");
  }
  return std::to_string(megabytes * BytesPerMegabyte);
}

std::string TaskLimitText(std::uint64_t tasks) {
  // The kernel keeps pids.max in an int and refuses anything beyond PID_MAX_LIMIT (4194304).
  constexpr std::uint64_t KernelTaskLimit = 4194304;
  if (tasks == 0 || tasks > KernelTaskLimit) {
    throw Exceptions::XRuntimeError("the value " + std::to_string(tasks) + " is out of range");
  }
  return std::to_string(tasks);
}

// Owns a descriptor of a cgroup's events file; closing it never throws.
class EventsDescriptor {
 public:
  explicit EventsDescriptor(const std::filesystem::path& path)
      : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  EventsDescriptor(const EventsDescriptor&) = delete;
  EventsDescriptor& operator=(const EventsDescriptor&) = delete;
  ~EventsDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  bool IsOpen() const { return fd >= 0; }
  // The populated flag as read through this descriptor, which also arms it for the next notice;
  // nothing when the read fails (the cgroup was removed).
  std::optional<bool> Populated() const {
    char buffer[256];
    ssize_t count = -1;
    do {
      count = ::pread(fd, buffer, sizeof buffer - 1, 0);
    } while (count < 0 && errno == EINTR);
    if (count < 0) return std::nullopt;
    const auto populated =
        KeyedValue(std::string(buffer, static_cast<std::size_t>(count)), "populated");
    if (!populated) return std::nullopt;
    return *populated != 0;
  }
  // Waits for the kernel's notice of a change, at most until the deadline or the recheck time.
  void AwaitChange(Interfaces::Deadline deadline) const {
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(
        std::min(deadline - steady_clock::now(),
                 std::chrono::duration_cast<steady_clock::duration>(EventsRecheckInterval)));
    pollfd watched{fd, POLLPRI, 0};
    ::poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(remaining.count(), 0)));
  }

 private:
  int fd;
};

}  // namespace

std::vector<int> ListCgroupTreeMembers(const Interfaces::IFileSystem& fileSystem,
                                       const std::filesystem::path& directory) {
  std::set<int> pids;
  const auto add = [&](const std::filesystem::path& cgroup) {
    if (const auto members = fileSystem.ReadKernelFileIfPresent(cgroup / ProcsFile)) {
      for (const int pid : ParsePids(*members)) pids.insert(pid);
    }
  };
  add(directory);
  std::vector<std::filesystem::path> below;
  for (const auto& child : fileSystem.ListSubdirectories(directory))
    below.push_back(directory / child);
  while (!below.empty()) {
    const auto cgroup = std::move(below.back());
    below.pop_back();
    try {
      add(cgroup);
      for (const auto& child : fileSystem.ListSubdirectories(cgroup))
        below.push_back(cgroup / child);
    } catch (const std::exception&) {
      // Removed meanwhile (its files answer ENODEV): nothing runs there any more.
    }
  }
  return {pids.begin(), pids.end()};
}

JobCgroups::JobCgroups(std::shared_ptr<Interfaces::IFileSystem> fileSystemService,
                       std::shared_ptr<Interfaces::ICgroupPaths> cgroupPathsService)
    : fileSystem(std::move(fileSystemService)), cgroupPaths(std::move(cgroupPathsService)) {
  Exceptions::RequireService(fileSystem, "fileSystem");
  Exceptions::RequireService(cgroupPaths, "cgroupPaths");
}

std::filesystem::path JobCgroups::JobDirectory(const std::string& cgroupName) const {
  RequireName(cgroupName);
  return cgroupPaths->GetManagedCpusetCgroupPath(cgroupName);
}

std::optional<std::filesystem::path> JobCgroups::Hierarchy(const std::string& controller) const {
  const auto hierarchy = CgroupRoot / controller;
  // A directory of that name on the tmpfs below the root is no hierarchy: its control files tell.
  if (!fileSystem->FileExists(hierarchy / ProcsFile)) return std::nullopt;
  return hierarchy;
}

bool JobCgroups::IsJobPopulated(const std::string& cgroupName) const {
  const auto directory = JobDirectory(cgroupName);
  if (cgroupPaths->IsCgroupV2()) {
    const auto events = fileSystem->ReadKernelFileIfPresent(directory / EventsFile);
    return events && KeyedValue(*events, "populated").value_or(0) != 0;
  }
  return !ListCgroupTreeMembers(*fileSystem, directory).empty();
}

std::vector<int> JobCgroups::ListJobProcesses(const std::string& cgroupName) const {
  return ListCgroupTreeMembers(*fileSystem, JobDirectory(cgroupName));
}

std::size_t JobCgroups::SignalJobProcesses(const std::string& cgroupName, int signal) const {
  std::set<int> signalled;
  for (int pass = 0; pass < MaximumSignalPasses; ++pass) {
    bool anyNew = false;
    for (const int pid : ListJobProcesses(cgroupName)) {
      if (!signalled.insert(pid).second) continue;
      anyNew = true;
      // A member that ended since the listing is simply gone.
      ::kill(pid, signal);
    }
    if (!anyNew) break;
  }
  return signalled.size();
}

bool JobCgroups::KillJob(const std::string& cgroupName, Interfaces::Deadline deadline) const {
  const auto directory = JobDirectory(cgroupName);
  if (!IsJobPopulated(cgroupName)) return true;
  if (cgroupPaths->IsCgroupV2() && fileSystem->FileExists(directory / KillFile)) {
    // The kernel kills every member at once, and any process forked meanwhile with them.
    fileSystem->WriteLines(directory / KillFile, {"1"});
    return AwaitJobEmpty(cgroupName, deadline);
  }
  return KillMembersUntilEmpty(cgroupName, deadline);
}

bool JobCgroups::KillMembersUntilEmpty(const std::string& cgroupName,
                                       Interfaces::Deadline deadline) const {
  const auto freeze = JobDirectory(cgroupName) / FreezeFile;
  // A frozen member forks no more while the others are killed; a v2 freezer lets a fatal
  // signal through, so the frozen members end all the same.
  const bool frozen = cgroupPaths->IsCgroupV2() && fileSystem->FileExists(freeze);
  if (frozen) {
    try {
      fileSystem->WriteLines(freeze, {"1"});
    } catch (const std::exception&) {
    }
  }
  bool empty = false;
  for (;;) {
    SignalJobProcesses(cgroupName, SIGKILL);
    empty =
        AwaitJobEmpty(cgroupName, std::min(deadline, steady_clock::now() + emptinessCheckInterval));
    if (empty || steady_clock::now() >= deadline) break;
  }
  // A cgroup left frozen would hold whatever joins it later.
  if (frozen) {
    try {
      fileSystem->WriteLines(freeze, {"0"});
    } catch (const std::exception&) {
    }
  }
  return empty;
}

bool JobCgroups::AwaitJobEmpty(const std::string& cgroupName, Interfaces::Deadline deadline) const {
  const auto directory = JobDirectory(cgroupName);
  if (cgroupPaths->IsCgroupV2()) {
    const EventsDescriptor events(directory / EventsFile);
    if (events.IsOpen()) {
      for (;;) {
        const auto populated = events.Populated();
        if (!populated || !*populated) return true;
        if (steady_clock::now() >= deadline) return false;
        events.AwaitChange(deadline);
      }
    }
  }
  // Version 1 has no notice of a cgroup's end for anyone but its release agent.
  for (;;) {
    if (!IsJobPopulated(cgroupName)) return true;
    const auto now = steady_clock::now();
    if (now >= deadline) return false;
    Base::SleepFully(std::min<steady_clock::duration>(deadline - now, emptinessCheckInterval));
  }
}

void JobCgroups::ApplyJobLimits(const std::string& cgroupName, int pid,
                                const Interfaces::JobLimits& limits) const {
  const auto directory = JobDirectory(cgroupName);
  const bool unified = cgroupPaths->IsCgroupV2();
  const auto apply = [&](const std::string& what, const auto& body) {
    try {
      body();
    } catch (const Exceptions::XInvalidArgument& error) {
      throw Exceptions::XRuntimeError("Unable to apply the " + what + " limit to cgroup '" +
                                      cgroupName + "'. Reason: " + error.what());
    } catch (const Exceptions::XRuntimeError& error) {
      throw Exceptions::XRuntimeError("Unable to apply the " + what + " limit to cgroup '" +
                                      cgroupName + "'. Reason: " + error.what());
    } catch (const Exceptions::XSystemError& error) {
      // A failed write carries its errno; it stays nested below the wrapper.
      std::throw_with_nested(Exceptions::XRuntimeError("Unable to apply the " + what +
                                                       " limit to cgroup '" + cgroupName +
                                                       "'. Reason: " + error.what()));
    }
  };
  // The kernel makes a controller's files in a version 2 cgroup only where the parent's
  // cgroup.subtree_control enables it.
  const auto requireFile = [&](const std::filesystem::path& file, const std::string& controller) {
    if (!fileSystem->FileExists(file)) {
      throw Exceptions::XRuntimeError(
          "the " + controller + " controller is not enabled for it (no " + file.string() + ")");
    }
  };
  if (limits.memoryMegabytes) {
    apply("memory", [&] {
      const std::string bytes = MemoryLimitText(*limits.memoryMegabytes);
      if (unified) {
        requireFile(directory / "memory.max", "memory");
        fileSystem->WriteLines(directory / "memory.max", {bytes});
        // Without it the kernel ends one process of the job and leaves the rest running.
        if (fileSystem->FileExists(directory / "memory.oom.group")) {
          fileSystem->WriteLines(directory / "memory.oom.group", {"1"});
        }
      } else {
        LimitInHierarchy("memory", cgroupName, pid, "memory.limit_in_bytes", bytes);
      }
    });
  }
  if (limits.tasks) {
    apply("task", [&] {
      const std::string tasks = TaskLimitText(*limits.tasks);
      if (unified) {
        requireFile(directory / "pids.max", "pids");
        fileSystem->WriteLines(directory / "pids.max", {tasks});
      } else {
        LimitInHierarchy("pids", cgroupName, pid, "pids.max", tasks);
      }
    });
  }
}

void JobCgroups::LimitInHierarchy(const std::string& controller, const std::string& cgroupName,
                                  int pid, const std::string& file,
                                  const std::string& limit) const {
  const auto hierarchy = Hierarchy(controller);
  if (!hierarchy) {
    throw Exceptions::XRuntimeError("the host has no " + controller + " hierarchy at " +
                                    (CgroupRoot / controller).string());
  }
  const auto parent = JoinBelow(*hierarchy, cgroupName).parent_path();
  // The managed cgroup is the administrator's, in this hierarchy as in the others.
  if (!fileSystem->FileExists(parent / ProcsFile)) {
    throw Exceptions::XRuntimeError("the " + controller + " hierarchy has no cgroup " +
                                    parent.string());
  }
  const auto directory = JoinBelow(*hierarchy, cgroupName);
  fileSystem->CreateDirectories(directory);
  fileSystem->WriteLines(directory / file, {limit});
  fileSystem->WriteLines(directory / ProcsFile, {std::to_string(pid)});
}

void JobCgroups::RemoveJobLimitCgroups(const std::string& cgroupName) const noexcept {
  if (cgroupName.empty()) return;
  try {
    if (cgroupPaths->IsCgroupV2()) return;
    for (const char* controller : {"memory", "pids"}) {
      if (const auto hierarchy = Hierarchy(controller)) {
        fileSystem->TryRemoveEmptyDirectory(JoinBelow(*hierarchy, cgroupName));
      }
    }
  } catch (const std::exception&) {
    // What stays is empty and is removed by the next launch that looks at the job's cgroups.
  }
}

Interfaces::JobUsage JobCgroups::ReadJobUsage(const std::string& cgroupName) const {
  const auto directory = JobDirectory(cgroupName);
  Interfaces::JobUsage usage;
  usage.processes = ListJobProcesses(cgroupName).size();
  const auto read = [&](const std::filesystem::path& path) {
    return fileSystem->ReadKernelFileIfPresent(path);
  };
  if (cgroupPaths->IsCgroupV2()) {
    if (const auto stat = read(directory / "cpu.stat")) {
      usage.cpuMicroseconds = KeyedValue(*stat, "usage_usec");
    }
    if (const auto current = read(directory / "memory.current")) {
      usage.memoryBytes = ParseUnsigned(*current);
    }
    // "max" reads as no number, which is no limit.
    if (const auto max = read(directory / "memory.max")) {
      usage.memoryLimitBytes = ParseUnsigned(*max);
      usage.memoryControlled = true;
    }
    if (const auto max = read(directory / "pids.max")) {
      usage.taskLimit = ParseUnsigned(*max);
      usage.tasksControlled = true;
    }
    return usage;
  }
  for (const char* controller : {"cpuacct", "cpu,cpuacct", "cpu"}) {
    const auto hierarchy = Hierarchy(controller);
    if (!hierarchy) continue;
    if (const auto nanoseconds = read(JoinBelow(*hierarchy, cgroupName) / "cpuacct.usage")) {
      if (const auto value = ParseUnsigned(*nanoseconds)) usage.cpuMicroseconds = *value / 1000;
      break;
    }
  }
  // The launcher makes the job's cgroups in these hierarchies only for a limit, so a job without
  // one there has none.
  if (const auto memory = Hierarchy("memory")) {
    usage.memoryControlled = true;
    const auto job = JoinBelow(*memory, cgroupName);
    if (const auto current = read(job / "memory.usage_in_bytes")) {
      usage.memoryBytes = ParseUnsigned(*current);
    }
    usage.memoryLimitBytes = Limit(read(job / "memory.limit_in_bytes"));
  }
  if (const auto pids = Hierarchy("pids")) {
    usage.tasksControlled = true;
    usage.taskLimit = ParseUnsigned(read(JoinBelow(*pids, cgroupName) / "pids.max").value_or(""));
  }
  return usage;
}

std::optional<std::string> JobCgroups::FindCallerJobCgroup() const {
  const bool unified = cgroupPaths->IsCgroupV2();
  // Every launch asks this in its child before anything else: plain string work, as the stream
  // and path code would first have to be paged in there.
  const auto content = fileSystem->ReadKernelFile("/proc/self/cgroup");
  for (const auto& line : Base::SplitAt(content, '\n')) {
    // "<hierarchy id>:<controllers>:<path>"; the unified hierarchy's line has no controllers.
    const auto first = line.find(':');
    const auto second = line.find(':', first == std::string::npos ? 0 : first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool wanted = unified ? controllers.empty()
                                : ("," + controllers + ",").find(",cpuset,") != std::string::npos;
    if (!wanted) continue;
    // The path is relative to the hierarchy's root, which a container or a test may have made
    // a subtree of the host's: the managed cgroup is the component of its name.
    std::string below;
    bool inside = false;
    for (const auto& component : Base::SplitAt(line.substr(second + 1), '/')) {
      if (component.empty()) continue;
      if (!inside && component == Registry::ManagedCgroup) inside = true;
      if (!inside) continue;
      if (!below.empty()) below += '/';
      below += component;
    }
    if (inside) return below;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace Cgroups
