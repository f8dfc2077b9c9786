// Whole configuration files, as an administrator or an editor may leave them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "configuration/Configuration.h"
#include "exceptions/XRuntimeError.h"
#include "fuzz/FuzzInput.h"
#include "tests/support/FakeFileSystem.h"
#include "tests/support/RecordingLogger.h"

namespace {

const char* const ConfigurationPath = "/etc/quorvane.d/agent.conf";

// Asks every question the launcher asks, for every name the file mentions and one it does not.
void Query(const Configuration::Configuration& configuration) {
  Fuzzing::Require(configuration.ProcessExecutionTimeout().count() >= 0,
                   "the execution time-out is never negative");
  Fuzzing::Require(configuration.ProcessShutdownTimeout().count() >= 0,
                   "the shutdown time-out is never negative");
  static_cast<void>(configuration.ShareCore());
  static_cast<void>(configuration.ManagedProcessCpuQuotaPercentage());
  static_cast<void>(configuration.CoreAssignmentSchema("sleep"));
  for (const auto& [group, applications] : configuration.ApplicationGroups()) {
    static_cast<void>(configuration.CoreAssignmentSchema(group));
    for (const auto& application : applications) {
      Fuzzing::Require(!application.empty(), "an application group lists no empty name");
      static_cast<void>(configuration.CoreAssignmentSchema(application));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content = Fuzzing::AsText(data, size);
  const auto fileSystem = std::make_shared<Testing::FakeFileSystem>();
  fileSystem->AddFile(ConfigurationPath, content);
  try {
    const Configuration::Configuration configuration(fileSystem,
                                                     std::make_shared<Testing::RecordingLogger>());
    Query(configuration);
  } catch (const Exceptions::XRuntimeError&) {
    // Only a bad CPU quota stops the program; every other bad value falls back to its default.
    Fuzzing::Require(content.find("Vantrel_ManagedProcessCpuQuotaPercentage") != std::string::npos,
                     "only the quota setting stops the program");
  }
  return 0;
}
