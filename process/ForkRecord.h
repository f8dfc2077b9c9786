#pragma once

#include <sys/types.h>

namespace Process {

// Who forked this process through ProcessControl: getppid() cannot tell, as it already names
// the reaper when the parent died before the child asked. Called in the child right after fork.
void RecordFork(pid_t parent);

// Whether this is the process a recorded fork created and its parent has died since. A process
// forked from it by other means does not take its grandparent for its parent.
bool ParentDiedSinceFork();

}  // namespace Process
