#include "exceptions/XRuntimeError.h"
#include "process/ProcessManager.h"

namespace Process {

std::filesystem::path ProcessManager::GetProcessExecutablePath(int) const {
  throw Exceptions::XRuntimeError("ProcessManager::GetProcessExecutablePath is not built yet");
}

std::uint64_t ProcessManager::GetProcessStartTime(int) const {
  throw Exceptions::XRuntimeError("ProcessManager::GetProcessStartTime is not built yet");
}

}  // namespace Process
