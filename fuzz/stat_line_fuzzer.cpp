// The /proc/<pid>/stat line, whose second field is a command name any user may choose.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "exceptions/XInvalidArgument.h"
#include "exceptions/XSystemError.h"
#include "fuzz/FuzzInput.h"
#include "process/ProcessIdentity.h"
#include "tests/support/FakeFileSystem.h"

namespace {

// Fields 3 to 21 and 23 to 52 of a sleeping process's line, as this kernel writes them.
const char* const FieldsBeforeStartTime =
    "S 15210 15210 2713 0 -1 4194304 100 0 0 0 0 0 0 0 20 0 1 0";
const char* const FieldsAfterStartTime =
    "3133440 413 18446744073709551615 94585459585024 94585459604905 140736293926208 0 0 0 0 0 0 "
    "0 0 0 17 5 0 0 0 0 0 94585459620912 94585459622528 94586443059200 140736293927344 "
    "140736293927364 140736293927364 140736293928939 0\n";

// The kernel ends the name at the first NUL and writes it in parentheses, as it is.
std::string KernelLine(int pid, std::string name, std::uint64_t startTime) {
  name = name.substr(0, name.find('\0'));
  return std::to_string(pid) + " (" + name + ") " + FieldsBeforeStartTime + " " +
         std::to_string(startTime) + " " + FieldsAfterStartTime;
}

// Takes the start time from the first eight bytes of text (least significant first).
std::uint64_t TakeStartTime(std::string& text) {
  const std::size_t length = std::min<std::size_t>(text.size(), 8);
  std::uint64_t value = 0;
  for (std::size_t index = length; index > 0; --index) {
    value = value << 8 | static_cast<std::uint8_t>(text[index - 1]);
  }
  text.erase(0, length);
  return value;
}

}  // namespace

// Either a line as the kernel writes it, around a fuzzed command name and start time, which must
// give back that start time, or fuzzed text, which must only be refused cleanly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [kernelWritten, rest] = Fuzzing::SplitChoice(data, size);
  const std::uint64_t startTime = kernelWritten ? TakeStartTime(rest) : 0;

  const int self = static_cast<int>(::getpid());
  const auto fileSystem = std::make_shared<Testing::FakeFileSystem>();
  fileSystem->AddFile("/proc/" + std::to_string(self) + "/stat",
                      kernelWritten ? KernelLine(self, rest, startTime) : rest);
  const Process::ProcessIdentity processManager(fileSystem);
  try {
    const std::uint64_t parsed = processManager.GetProcessStartTime(self);
    Fuzzing::Require(!kernelWritten || parsed == startTime,
                     "the start time is read from the kernel's line whatever the name");
  } catch (const Exceptions::XInvalidArgument&) {
    Fuzzing::Require(!kernelWritten, "a line the kernel wrote is read");
  } catch (const Exceptions::XSystemError&) {
    Fuzzing::Require(!kernelWritten, "a line the kernel wrote is read");
  }
  return 0;
}
