// Lines of the registry files, which any launcher, past or present, may have written.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cores/ManagedProcessRegistry.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line = Fuzzing::AsText(data, size);
  // Lines come from splitting the file at line feeds, so none holds one.
  if (line.find('\n') != std::string::npos) return 0;
  const auto entry = Cores::Registry::ParseRegistryLine(line);
  if (!entry) return 0;

  // A kept entry is written back when its registry is pruned; what is written must read back
  // as the same process, and writing that again must not change it.
  const auto written = Cores::Registry::ToLines({*entry});
  Fuzzing::Require(written.size() == 1, "one entry is written as one line");
  Fuzzing::Require(written.front().find('\n') == std::string::npos,
                   "a written entry holds no line feed");
  const auto reread = Cores::Registry::ParseRegistryLine(written.front());
  Fuzzing::Require(reread.has_value(), "a written entry reads back");
  Fuzzing::Require(reread->pid == entry->pid && reread->startTime == entry->startTime,
                   "a written entry reads back as the same process");
  Fuzzing::Require(Cores::Registry::ToLines({*reread}) == written,
                   "an entry read back is written as it was");
  return 0;
}
