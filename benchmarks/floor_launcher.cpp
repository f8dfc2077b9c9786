// The least a launcher of this kind must do, as the yardstick for the real one: fork, move the
// child into a cgroup, execute the command there and wait for it.
//
//   floor_launcher <cgroup.procs file> <command> [args...]
//
// Exits with the command's status (1 when the child could not be placed or started).
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: floor_launcher <cgroup.procs file> <command> [args...]\n", stderr);
    return 2;
  }
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    std::FILE* procs = std::fopen(argv[1], "w");
    if (procs == nullptr) _exit(1);
    const bool joined = std::fprintf(procs, "%d\n", static_cast<int>(getpid())) > 0;
    if (std::fclose(procs) != 0 || !joined) _exit(1);
    execvp(argv[2], argv + 2);
    _exit(1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) == -1) {
    if (errno != EINTR) return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
