#include "registry/RegistryFile.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "exceptions/XInvalidArgument.h"
#include "exceptions/XRuntimeError.h"
#include "exceptions/XSystemError.h"

namespace Registry {

namespace {

// Launchers write only plain decimal digits; anything else (a sign, blanks, trailing text, a
// value that would wrap) marks a line that no launcher wrote as it reads.
std::optional<std::uint64_t> PlainDecimal(const std::string& field) {
  std::uint64_t value = 0;
  const char* const last = field.data() + field.size();
  const auto [end, error] = std::from_chars(field.data(), last, value);
  if (error != std::errc() || end != last) return std::nullopt;
  return value;
}

}  // namespace

std::string CoreFilePath(std::uint32_t core) {
  return "/tmp/core_pids_" + std::to_string(core) + ".lock";
}

std::string GetBasename(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (text.find('/') == std::string::npos) return text;
  return path.filename().string();
}

std::string ToLine(const ManagedProcessInfo& entry) {
  return entry.name + ":" + std::to_string(entry.pid) + ":" + std::to_string(entry.startTime);
}

std::vector<std::string> ToLines(const std::vector<ManagedProcessInfo>& entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const auto& entry : entries) lines.push_back(ToLine(entry));
  return lines;
}

std::string RegistryName(const std::string& baseName) {
  std::string name = baseName;
  for (char& character : name) {
    if (character == ':' || character == '\n' || character == '\r') character = '_';
  }
  return name;
}

std::optional<ManagedProcessInfo> ParseRegistryLine(const std::string& line) {
  const auto firstColon = line.find(':');
  if (firstColon == std::string::npos) return std::nullopt;
  const auto secondColon = line.find(':', firstColon + 1);
  if (secondColon == std::string::npos) return std::nullopt;
  const auto pid = PlainDecimal(line.substr(firstColon + 1, secondColon - firstColon - 1));
  const auto startTime = PlainDecimal(line.substr(secondColon + 1));
  if (!pid || *pid < 1 || *pid > INT32_MAX || !startTime) return std::nullopt;
  return ManagedProcessInfo{static_cast<std::int32_t>(*pid), line.substr(0, firstColon),
                            *startTime};
}

bool IsLive(const ManagedProcessInfo& entry, const Interfaces::IProcessIdentity& processIdentity) {
  // The executable is not compared: a command started through a link, a shell or a script runs
  // a program of another name, and a launcher's child runs the launcher itself until it executes
  // the command. The start time alone tells a reused pid apart.
  try {
    // A process that vanished while its /proc entry was read answers with XInvalidArgument or
    // XRuntimeError.
    return processIdentity.IsProcessStartedAt(entry.pid, entry.startTime);
  } catch (const Exceptions::XInvalidArgument&) {
    return false;
  } catch (const Exceptions::XRuntimeError&) {
    return false;
  } catch (const Exceptions::XSystemError& error) {
    // A process whose identity we may not read is not one we started: our children run as we
    // do. Letting the error end the scan would fail every later launch on this registry for as
    // long as that process lives, since nothing else ever prunes its line.
    if (error.code() == std::errc::permission_denied ||
        error.code() == std::errc::operation_not_permitted) {
      return false;
    }
    throw;
  }
}

std::string CommandCgroupName(std::int32_t pid, std::uint64_t startTime) {
  return std::to_string(pid) + "-" + std::to_string(startTime);
}

bool HasCommandCgroupShape(const std::string& name) {
  const auto hyphen = name.find('-');
  if (hyphen == std::string::npos || hyphen == 0 || hyphen + 1 == name.size()) return false;
  for (std::size_t index = 0; index < name.size(); ++index) {
    if (index != hyphen && std::isdigit(static_cast<unsigned char>(name[index])) == 0) return false;
  }
  return true;
}

}  // namespace Registry
