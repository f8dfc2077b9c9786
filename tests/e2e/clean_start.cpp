// clean_start <command> [args...]: executes the command with no signal blocked and every signal
// at its default, as a login shell or a batch system starts a program. Test runners and
// background jobs of scripts pass on blocked and ignored signals that a user's launcher would
// not have.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <command> [args...]\n", argv[0]);
    return 2;
  }
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::signal(signal, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execvp(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
