// Starts a burst of launchers at one instant and times it on the monotonic clock:
//
//   burst_timer placed <program> <count> <launcher> [args...]
//     until the child of every launcher runs <program> (it then has its core and its pinning)
//     or the launcher has ended without that; prints elapsed_ms, failed (launchers that ended
//     unplaced) and one "core_<cpus>=<children>" line per CPU list the children run on, then
//     kills the children and reaps the launchers.
//   burst_timer exited <count> <launcher> [args...]
//     until every launcher has exited; prints elapsed_ms, per_second (launches per second of
//     that time) and failed (launchers that did not exit with 0).
//
// Failed launches are counted, not fatal, so that one failure still leaves a measurement.
//
// Every launcher is forked first and blocks on a pipe; closing the pipe releases all of them
// at once, so the clock starts with the burst and not with the forks.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// No burst this suite starts takes nearly as long; a hung launcher must not hang the suite.
constexpr auto BurstLimit = 120s;

struct Burst {
  std::vector<pid_t> launchers;
  Clock::time_point released;
};

Burst StartReleasedTogether(int count, char** command) {
  int gate[2];
  if (pipe(gate) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  Burst burst;
  for (int index = 0; index < count; ++index) {
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
      close(gate[1]);
      char byte = 0;
      while (read(gate[0], &byte, 1) == -1 && errno == EINTR) {
      }
      close(gate[0]);
      execvp(command[0], command);
      _exit(127);
    }
    burst.launchers.push_back(pid);
  }
  close(gate[0]);
  burst.released = Clock::now();
  close(gate[1]);
  return burst;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The launcher's child, or 0 while it has none.
pid_t ChildOf(pid_t launcher) {
  const std::string pid = std::to_string(launcher);
  std::istringstream children(ReadFile("/proc/" + pid + "/task/" + pid + "/children"));
  pid_t child = 0;
  children >> child;
  return child;
}

std::string ProgramOf(pid_t pid) {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length < 0) return "";
  const std::string path(target, static_cast<std::size_t>(length));
  return path.substr(path.rfind('/') + 1);
}

std::string CpusAllowedOf(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  const std::string key = "Cpus_allowed_list:";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) {
      std::istringstream value(line.substr(key.size()));
      std::string cpus;
      value >> cpus;
      return cpus;
    }
  }
  return "?";
}

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The wait status of the ended launcher.
int Reap(pid_t launcher) {
  int status = 0;
  while (waitpid(launcher, &status, 0) == -1 && errno == EINTR) {
  }
  return status;
}

int UntilPlaced(const std::string& program, int count, char** command) {
  const Burst burst = StartReleasedTogether(count, command);
  const std::size_t size = burst.launchers.size();
  std::vector<pid_t> placed(size, 0);
  std::vector<bool> ended(size, false);
  std::size_t remaining = size;
  // A short pause between sweeps keeps the watching from taking CPU time the launchers need.
  while (remaining > 0 && Clock::now() - burst.released < BurstLimit) {
    for (std::size_t index = 0; index < size; ++index) {
      if (placed[index] != 0 || ended[index]) continue;
      const pid_t child = ChildOf(burst.launchers[index]);
      if (child != 0 && ProgramOf(child) == program) {
        placed[index] = child;
        --remaining;
      } else if (waitpid(burst.launchers[index], nullptr, WNOHANG) == burst.launchers[index]) {
        ended[index] = true;
        --remaining;
      }
    }
    if (remaining > 0) std::this_thread::sleep_for(1ms);
  }
  const double elapsed = MillisecondsSince(burst.released);
  std::map<std::string, int> perCore;
  int failed = 0;
  for (std::size_t index = 0; index < size; ++index) {
    if (placed[index] != 0) {
      ++perCore[CpusAllowedOf(placed[index])];
      kill(placed[index], SIGKILL);
    } else if (ended[index]) {
      ++failed;
    } else {
      kill(burst.launchers[index], SIGKILL);
    }
  }
  for (std::size_t index = 0; index < size; ++index) {
    if (!ended[index]) Reap(burst.launchers[index]);
  }
  if (remaining > 0) {
    std::fprintf(stderr, "burst_timer: %zu of %d launchers were not placed in time\n", remaining,
                 count);
    return 1;
  }
  std::printf("elapsed_ms=%.1f\nfailed=%d\n", elapsed, failed);
  for (const auto& [cpus, children] : perCore) std::printf("core_%s=%d\n", cpus.c_str(), children);
  return 0;
}

int UntilExited(int count, char** command) {
  const Burst burst = StartReleasedTogether(count, command);
  int failures = 0;
  for (const pid_t launcher : burst.launchers) {
    const int status = Reap(launcher);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  const double elapsed = MillisecondsSince(burst.released);
  std::printf("elapsed_ms=%.1f\nper_second=%.1f\nfailed=%d\n", elapsed, count / (elapsed / 1000),
              failures);
  return 0;
}

int Usage() {
  std::fputs(
      "usage: burst_timer placed <program> <count> <launcher> [args...]\n"
      "       burst_timer exited <count> <launcher> [args...]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc >= 5 && std::strcmp(argv[1], "placed") == 0) {
      const int count = std::atoi(argv[3]);
      if (count < 1) return Usage();
      return UntilPlaced(argv[2], count, argv + 4);
    }
    if (argc >= 4 && std::strcmp(argv[1], "exited") == 0) {
      const int count = std::atoi(argv[2]);
      if (count < 1) return Usage();
      return UntilExited(count, argv + 3);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "burst_timer: %s\n", error.what());
    return 1;
  }
  return Usage();
}
