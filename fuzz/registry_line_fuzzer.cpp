// Registry lines, which any launcher, past or present, or any local user may have written, and
// the names of the commands that launchers record in them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cores/ManagedProcessRegistry.h"
#include "fuzz/FuzzInput.h"
#include "registry/RegistryFile.h"

namespace {

// The number a field of plain decimal digits stands for, written as launchers write numbers;
// empty for any other field.
std::string AsWritten(const std::string& field) {
  if (field.empty() || !std::all_of(field.begin(), field.end(),
                                    [](char digit) { return digit >= '0' && digit <= '9'; })) {
    return {};
  }
  const auto firstNonZero = field.find_first_not_of('0');
  return firstNonZero == std::string::npos ? "0" : field.substr(firstNonZero);
}

// The text as a line read from a registry file.
void CheckLine(const std::string& line) {
  // Lines come from splitting the file at line feeds, so none holds one.
  if (line.find('\n') != std::string::npos) return;
  const auto entry = Registry::ParseRegistryLine(line);
  if (!entry) return;

  // Only what a launcher writes is taken: a pid the kernel can hand out and a start time, both
  // plain decimal digits standing for the very numbers taken (no sign, blank, tail or wrap).
  const std::string numbers = line.substr(line.find(':') + 1);
  const auto colon = numbers.find(':');
  Fuzzing::Require(colon != std::string::npos, "a taken line has three fields");
  Fuzzing::Require(entry->pid >= 1, "a taken line names a pid of 1 or more");
  Fuzzing::Require(AsWritten(numbers.substr(0, colon)) == std::to_string(entry->pid),
                   "the pid taken is the one written in plain digits");
  Fuzzing::Require(AsWritten(numbers.substr(colon + 1)) == std::to_string(entry->startTime),
                   "the start time taken is the one written in plain digits");

  // A kept entry is written back when its registry is pruned and must read back unchanged.
  const auto written = Registry::ToLines({*entry});
  Fuzzing::Require(written.size() == 1, "one entry is written as one line");
  const auto reread = Registry::ParseRegistryLine(written.front());
  Fuzzing::Require(reread.has_value() && *reread == *entry, "a kept entry reads back unchanged");
}

// The text as the base name of a command that a launcher records.
void CheckName(const std::string& baseName) {
  const std::string name = Registry::RegistryName(baseName);
  const Registry::ManagedProcessInfo entry{4242, name, 987654};
  const auto written = Registry::ToLines({entry});
  Fuzzing::Require(written.size() == 1 && written.front().find('\n') == std::string::npos,
                   "a recorded entry is one line");
  const auto reread = Registry::ParseRegistryLine(written.front());
  Fuzzing::Require(reread.has_value() && *reread == entry, "a recorded entry reads back");
  Fuzzing::Require(Registry::CountProcessesByName({*reread}, name) == 1,
                   "a recorded entry is counted under the name it is counted by");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = Fuzzing::AsText(data, size);
  CheckLine(text);
  CheckName(text);
  return 0;
}
