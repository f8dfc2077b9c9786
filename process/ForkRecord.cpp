/*
 * Keeps the child's and parent's pids from the fork, so a changed getppid() later reveals the
 * parent's death.
 */
#include "process/ForkRecord.h"

#include <unistd.h>

namespace Process {

namespace {

struct ForkRecord {
  pid_t child = 0;
  pid_t parent = 0;
};
ForkRecord forkRecord;

}  // namespace

void RecordFork(pid_t parent) { forkRecord = ForkRecord{::getpid(), parent}; }

bool ParentDiedSinceFork() {
  return forkRecord.child == ::getpid() && ::getppid() != forkRecord.parent;
}

}  // namespace Process
