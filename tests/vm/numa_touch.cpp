// The guest's stand-in for numactl, which its busybox lacks.
//
//   numa_touch touch <megabytes> <ready file>   touches that much memory, writes its pid to the
//                                               ready file and sleeps until it is killed
//   numa_touch prefer <node> <command> [args]   runs the command with memory preferred from node,
//                                               as numactl --preferred=<node> does
#include <linux/mempolicy.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "touch") == 0) {
    const std::size_t size = std::strtoul(argv[2], nullptr, 10) << 20;
    auto* memory = static_cast<char*>(
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (memory == MAP_FAILED) return 2;
    for (std::size_t offset = 0; offset < size; offset += 4096) memory[offset] = 1;
    std::ofstream(argv[3]) << getpid() << "\n";
    for (;;) pause();
  }
  if (argc >= 4 && std::strcmp(argv[1], "prefer") == 0) {
    unsigned long nodes = 1UL << std::strtoul(argv[2], nullptr, 10);
    if (syscall(SYS_set_mempolicy, MPOL_PREFERRED, &nodes, sizeof(nodes) * 8) != 0) {
      std::perror("set_mempolicy");
      return 2;
    }
    execvp(argv[3], argv + 3);
    std::perror("execvp");
    return 127;
  }
  std::fprintf(stderr,
               "usage: numa_touch touch <megabytes> <ready file> | prefer <node> <command>\n");
  return 2;
}
