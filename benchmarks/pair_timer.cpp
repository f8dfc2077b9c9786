// Times two whole commands side by side: runs them in interleaved pairs, each run from its spawn
// to its reaping on the monotonic clock, and prints the medians and the median of the per-pair
// ratios. Interleaving keeps the ratio meaningful while the machine's speed drifts; the order
// within a pair alternates so that neither command always runs on a cache the other warmed.
//
//   pair_timer <pairs> <warm-up pairs> <command A> [args...] -- <command B> [args...]
//
// Output, one key=value per line: pairs, a_median_us, b_median_us, ratio_median, then a_us and
// b_us with every counted run in order. Exit status 1 when a run fails or does not exit with 0.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Command {
  std::vector<char*> argv;
};

// One run of the command with empty input and discarded output, in microseconds.
double TimeOnce(const Command& command) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto start = Clock::now();
  const int error =
      posix_spawnp(&pid, command.argv[0], &actions, nullptr, command.argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    throw std::runtime_error(std::string("cannot start ") + command.argv[0] + ": " +
                             std::strerror(error));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  }
  const auto end = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(std::string(command.argv[0]) + " did not exit with 0 (wait status " +
                             std::to_string(status) + ")");
  }
  return std::chrono::duration<double, std::micro>(end - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string Join(const std::vector<double>& values) {
  std::string text;
  char number[32];
  for (const double value : values) {
    std::snprintf(number, sizeof number, "%s%.1f", text.empty() ? "" : " ", value);
    text += number;
  }
  return text;
}

int Usage() {
  std::fputs(
      "usage: pair_timer <pairs> <warm-up pairs> <command A> [args...] -- <command B> "
      "[args...]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return Usage();
  const int pairs = std::atoi(argv[1]);
  const int warmup = std::atoi(argv[2]);
  Command a;
  Command b;
  Command* filling = &a;
  for (int index = 3; index < argc; ++index) {
    if (std::strcmp(argv[index], "--") == 0 && filling == &a) {
      filling = &b;
      continue;
    }
    filling->argv.push_back(argv[index]);
  }
  if (pairs < 1 || warmup < 0 || a.argv.empty() || b.argv.empty()) return Usage();
  a.argv.push_back(nullptr);
  b.argv.push_back(nullptr);

  std::vector<double> aTimes;
  std::vector<double> bTimes;
  std::vector<double> ratios;
  try {
    for (int pair = -warmup; pair < pairs; ++pair) {
      double aTime = 0;
      double bTime = 0;
      if (pair % 2 == 0) {
        aTime = TimeOnce(a);
        bTime = TimeOnce(b);
      } else {
        bTime = TimeOnce(b);
        aTime = TimeOnce(a);
      }
      if (pair < 0) continue;
      aTimes.push_back(aTime);
      bTimes.push_back(bTime);
      ratios.push_back(aTime / bTime);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pair_timer: %s\n", error.what());
    return 1;
  }
  std::printf("pairs=%d\na_median_us=%.1f\nb_median_us=%.1f\nratio_median=%.3f\n", pairs,
              Median(aTimes), Median(bTimes), Median(ratios));
  std::printf("a_us=%s\nb_us=%s\n", Join(aTimes).c_str(), Join(bTimes).c_str());
  return 0;
}
