#include "filesystem/FileSystem.h"

#include "exceptions/XRuntimeError.h"

namespace FileSystem {

bool FileSystem::FileExists(const std::filesystem::path&) const {
  throw Exceptions::XRuntimeError("FileSystem::FileExists is not built yet");
}

bool FileSystem::ValidateExecutable(const std::filesystem::path&) const {
  throw Exceptions::XRuntimeError("FileSystem::ValidateExecutable is not built yet");
}

bool FileSystem::CreateDirectories(const std::filesystem::path&) const {
  throw Exceptions::XRuntimeError("FileSystem::CreateDirectories is not built yet");
}

bool FileSystem::TryRemoveEmptyDirectory(const std::filesystem::path&) const {
  throw Exceptions::XRuntimeError("FileSystem::TryRemoveEmptyDirectory is not built yet");
}

std::vector<std::string> FileSystem::ListSubdirectories(const std::filesystem::path&) const {
  throw Exceptions::XRuntimeError("FileSystem::ListSubdirectories is not built yet");
}

int FileSystem::FileOpen(const std::filesystem::path&) const {
  throw Exceptions::XRuntimeError("FileSystem::FileOpen is not built yet");
}

void FileSystem::FileClose(int) const {
  throw Exceptions::XRuntimeError("FileSystem::FileClose is not built yet");
}

void FileSystem::TryFileLockUntil(int, Interfaces::Deadline) const {
  throw Exceptions::XRuntimeError("FileSystem::TryFileLockUntil is not built yet");
}

void FileSystem::FileUnlock(int) const {
  throw Exceptions::XRuntimeError("FileSystem::FileUnlock is not built yet");
}

std::vector<std::string> FileSystem::ReadLines(const std::filesystem::path&) const {
  throw Exceptions::XRuntimeError("FileSystem::ReadLines is not built yet");
}

std::vector<std::string> FileSystem::ReadLines(const std::filesystem::path&, char) const {
  throw Exceptions::XRuntimeError("FileSystem::ReadLines is not built yet");
}

void FileSystem::WriteLines(const std::filesystem::path&, const std::vector<std::string>&) const {
  throw Exceptions::XRuntimeError("FileSystem::WriteLines is not built yet");
}

void FileSystem::AppendLines(const std::filesystem::path&, const std::vector<std::string>&) const {
  throw Exceptions::XRuntimeError("FileSystem::AppendLines is not built yet");
}

std::filesystem::path FileSystem::ReadSymlink(const std::filesystem::path&) const {
  throw Exceptions::XRuntimeError("FileSystem::ReadSymlink is not built yet");
}

}  // namespace FileSystem
