// Whole configuration files, as an administrator or an editor may leave them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/Configuration.h"
#include "configuration/Keys.h"
#include "exceptions/XRuntimeError.h"
#include "fuzz/FuzzInput.h"
#include "tests/support/FakeFileSystem.h"
#include "tests/support/RecordingLogger.h"

namespace {

const char* const ConfigurationPath = "/etc/quorvane.d/agent.conf";
const std::string ByteOrderMark = "\xEF\xBB\xBF";

// All that the launcher learns from one file: every answer and every record, or the error that
// stops it.
struct Reading {
  std::string stopped;
  bool shareCore = false;
  std::uint32_t quota = 0;
  std::int64_t executionTimeout = 0;
  std::int64_t shutdownTimeout = 0;
  Interfaces::ApplicationGroupMap groups;
  std::map<std::string, std::vector<std::uint32_t>> cores;
  std::vector<std::string> records;
  bool operator==(const Reading&) const = default;
};

// Asks every question the launcher asks, for every name the file mentions and one it does not.
void Query(const Configuration::Configuration& configuration, Reading& reading) {
  reading.shareCore = configuration.ShareCore();
  reading.quota = configuration.ManagedProcessCpuQuotaPercentage();
  reading.executionTimeout = configuration.ProcessExecutionTimeout().count();
  reading.shutdownTimeout = configuration.ProcessShutdownTimeout().count();
  Fuzzing::Require(reading.executionTimeout >= 0, "the execution time-out is never negative");
  Fuzzing::Require(reading.shutdownTimeout >= 0, "the shutdown time-out is never negative");
  reading.groups = configuration.ApplicationGroups();
  std::vector<std::string> names{"sleep"};
  for (const auto& [group, applications] : reading.groups) {
    names.push_back(group);
    for (const auto& application : applications) {
      Fuzzing::Require(!application.empty(), "an application group lists no empty name");
      names.push_back(application);
    }
  }
  for (const auto& name : names) {
    auto cores = configuration.CoreAssignmentSchema(name);
    std::sort(cores.begin(), cores.end());
    reading.cores[name] = cores;
  }
}

Reading Read(const std::string& content) {
  const auto fileSystem = std::make_shared<Testing::FakeFileSystem>();
  fileSystem->AddFile(ConfigurationPath, content);
  const auto logger = std::make_shared<Testing::RecordingLogger>();
  Reading reading;
  try {
    const Configuration::Configuration configuration(fileSystem, logger);
    Query(configuration, reading);
  } catch (const Exceptions::XRuntimeError& error) {
    // Only a bad CPU quota or job limit stops the program, as running without it would; every
    // other bad value falls back to its default.
    const auto names = [&](std::string_view key) { return content.find(key) != std::string::npos; };
    Fuzzing::Require(names(Configuration::Keys::CpuQuotaPercentage) ||
                         names(Configuration::Keys::MemoryLimit) ||
                         names(Configuration::Keys::TaskLimit),
                     "only the quota and limit settings stop the program");
    reading.stopped = error.what();
  }
  reading.records = logger->records;
  return reading;
}

// The file as an editor that ends lines with CR LF saves it.
std::string WithCrLf(const std::string& content) {
  std::string saved;
  for (const char character : content) {
    if (character == '\n') saved += '\r';
    saved += character;
  }
  if (!content.empty() && content.back() != '\n') saved += '\r';
  return saved;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content = Fuzzing::AsText(data, size);
  const Reading reading = Read(content);
  // Line ends and a byte-order mark that editors add change nothing.
  if (content.find('\r') == std::string::npos) {
    Fuzzing::Require(Read(WithCrLf(content)) == reading, "CR LF line ends read as LF ones");
  }
  if (content.rfind(ByteOrderMark, 0) != 0) {
    Fuzzing::Require(Read(ByteOrderMark + content) == reading, "a byte-order mark changes nothing");
  }
  return 0;
}
