#include "exceptions/XRuntimeError.h"
#include "process/ProcessManager.h"

namespace Process {

void ProcessManager::MoveProcessToCgroup(int, const std::string&) const {
  throw Exceptions::XRuntimeError("ProcessManager::MoveProcessToCgroup is not built yet");
}

void ProcessManager::AddCgroupForManagedProcess(int, const std::string&, const std::string&,
                                                std::uint32_t) const {
  throw Exceptions::XRuntimeError("ProcessManager::AddCgroupForManagedProcess is not built yet");
}

void ProcessManager::RemoveCgroupForManagedProcess(const std::string&, const std::string&) const {
  throw Exceptions::XRuntimeError("ProcessManager::RemoveCgroupForManagedProcess is not built yet");
}

std::vector<std::string> ProcessManager::ListManagedChildCgroups(const std::string&) const {
  throw Exceptions::XRuntimeError("ProcessManager::ListManagedChildCgroups is not built yet");
}

}  // namespace Process
