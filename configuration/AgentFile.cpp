/*
 * Reads all lines first, then strips editor bytes from them in place.
 */
#include "configuration/AgentFile.h"

namespace Configuration {

namespace {

void DropEditorMarks(std::vector<std::string>& lines) {
  static const std::string byteOrderMark = "\xEF\xBB\xBF";
  // Searching back from position 0 matches only at the very start, so a mark further in stays.
  if (!lines.empty() && lines.front().rfind(byteOrderMark, 0) == 0) {
    lines.front().erase(0, byteOrderMark.size());
  }
  for (auto& line : lines) {
    // Drops one CR at most; back() needs a non-empty line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
}

}  // namespace

std::vector<std::string> ReadAgentFileLines(const Interfaces::IFileSystem& fileSystem,
                                            const std::filesystem::path& path) {
  auto lines = fileSystem.ReadLines(path);
  DropEditorMarks(lines);
  return lines;
}

}  // namespace Configuration
