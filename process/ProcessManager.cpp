#include "process/ProcessManager.h"

#include "exceptions/XRuntimeError.h"

namespace Process {

ProcessManager::ProcessManager(std::shared_ptr<Interfaces::IFileSystem> fileSystemService,
                               std::shared_ptr<Interfaces::ISystemResources> systemResourcesService)
    : fileSystem(std::move(fileSystemService)),
      systemResources(std::move(systemResourcesService)) {}

bool ProcessManager::IsProcessAlive(int) const {
  throw Exceptions::XRuntimeError("ProcessManager::IsProcessAlive is not built yet");
}

Interfaces::WaitResult ProcessManager::ProcessWait(int, Interfaces::Deadline) const {
  throw Exceptions::XRuntimeError("ProcessManager::ProcessWait is not built yet");
}

bool ProcessManager::ProcessShutdown(int, Interfaces::Deadline) const {
  throw Exceptions::XRuntimeError("ProcessManager::ProcessShutdown is not built yet");
}

bool ProcessManager::ProcessKill(int) const {
  throw Exceptions::XRuntimeError("ProcessManager::ProcessKill is not built yet");
}

int ProcessManager::Fork() const {
  throw Exceptions::XRuntimeError("ProcessManager::Fork is not built yet");
}

void ProcessManager::PreventOrphanProcess() const {
  throw Exceptions::XRuntimeError("ProcessManager::PreventOrphanProcess is not built yet");
}

int ProcessManager::GetCurrentPid() const {
  throw Exceptions::XRuntimeError("ProcessManager::GetCurrentPid is not built yet");
}

void ProcessManager::Execute(const std::string&, const std::vector<std::string>&) const {
  throw Exceptions::XRuntimeError("ProcessManager::Execute is not built yet");
}

}  // namespace Process
