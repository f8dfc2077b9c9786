#include "configuration/AgentFileTrust.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace Configuration {

namespace {

constexpr std::uint32_t kWritableByGroupOrOthers = 0022;

std::string ModeText(std::uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string Join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string joined;
  for (const auto& part : parts) joined += (joined.empty() ? "" : separator) + part;
  return joined;
}

// What is wrong with the entry at path, as "<subject> <faults> (<fixes>)", or nothing.
std::optional<std::string> Faults(const Interfaces::IFileSystem& fileSystem,
                                  const std::filesystem::path& path, const std::string& subject) {
  const auto ownership = fileSystem.FindOwnership(path);
  if (!ownership) return std::nullopt;
  std::vector<std::string> faults;
  std::vector<std::string> fixes;
  if (ownership->owner != 0) {
    faults.push_back("is owned by uid " + std::to_string(ownership->owner) + ", not by root");
    fixes.push_back("chown root " + path.string());
  }
  if ((ownership->mode & kWritableByGroupOrOthers) != 0) {
    faults.push_back("may be written by users other than root, mode " + ModeText(ownership->mode));
    fixes.push_back("chmod go-w " + path.string());
  }
  if (faults.empty()) return std::nullopt;
  return subject + " " + Join(faults, " and ") + " (" + Join(fixes, " and ") + ")";
}

// As many links as the kernel follows in one path.
constexpr int kMostLinkHops = 40;

// The folder of each target that a symbolic link at path leads to, hop by hop: a user who may
// write one of them may put a file of their own where the link leads.
std::vector<std::filesystem::path> LinkTargetFolders(const Interfaces::IFileSystem& fileSystem,
                                                     const std::filesystem::path& path) {
  std::vector<std::filesystem::path> folders;
  std::filesystem::path current = path;
  for (int hop = 0; hop < kMostLinkHops; ++hop) {
    auto found = fileSystem.FindSymlinkTarget(current);
    // Not a link: the file itself.
    if (!found) break;
    auto target = std::move(*found);
    if (target.is_relative()) target = current.parent_path() / target;
    current = target.lexically_normal();
    const auto folder = current.parent_path();
    if (folder != path.parent_path() &&
        std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(folder);
    }
  }
  return folders;
}

}  // namespace

std::optional<std::string> AgentFileDistrust(const Interfaces::IFileSystem& fileSystem,
                                             const std::filesystem::path& path) {
  // A missing file means defaults, whoever could write the folder.
  if (!fileSystem.FindOwnership(path)) return std::nullopt;
  std::vector<std::string> found;
  if (auto file = Faults(fileSystem, path, "it")) found.push_back(std::move(*file));
  const auto folder = path.parent_path();
  if (auto parent = Faults(fileSystem, folder, "its folder " + folder.string())) {
    found.push_back(std::move(*parent));
  }
  for (const auto& linked : LinkTargetFolders(fileSystem, path)) {
    if (auto faults =
            Faults(fileSystem, linked, "the folder " + linked.string() + " of its link target")) {
      found.push_back(std::move(*faults));
    }
  }
  if (found.empty()) return std::nullopt;
  return path.string() + " is not applied: " + Join(found, "; ");
}

}  // namespace Configuration
