// Reading the agent configuration, which every launch does once before it can place its child.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "configuration/Configuration.h"
#include "tests/support/FakeFileSystem.h"
#include "tests/support/RecordingLogger.h"

namespace {

// A host agent's file as it stands on a busy host: the agent's own settings, which the launcher
// skips, comments, and every launcher key with a core distribution and application groups.
const char* const AgentFile = R"(# Quorvane host agent
AgentId="host-7f3a2c"
AgentLogLevel=info
AgentSpoolDirectory=/var/spool/quorvane
AgentHeartbeatIntervalInSeconds=30
AgentUploadEndpoint="https://collector.internal:8443/v2/upload"
AgentUploadBatchSize=512
AgentMaxSpoolSizeInMegabytes=2048
AgentTlsVerify=true
AgentProxy=""

# Command launcher
Vantrel_ShareCore=true
Vantrel_ProcessExecutionTimeoutInSeconds="1800"
Vantrel_ProcessShutdownTimeoutInSeconds=10
# Vantrel_ManagedProcessCpuQuotaPercentage=50
Vantrel_CoreDistribution="scanner:2,3,4,5;indexer:6,7;compressor:8,9,10,11;uploader:12;reporting:13,14,15"
Vantrel_ApplicationGroups="reporting:report-daily,report-weekly,report-export;ingest:scanner,indexer,compressor"

# Collectors
CollectorCpuIntervalInSeconds=10
CollectorDiskIntervalInSeconds=60
CollectorNetworkIntervalInSeconds=15
CollectorProcessTableEnabled=false
)";

void ConfigurationParse(benchmark::State& state) {
  const auto fileSystem = std::make_shared<Testing::FakeFileSystem>();
  fileSystem->AddFile("/etc/quorvane.d/agent.conf", AgentFile);
  const auto logger = std::make_shared<Testing::RecordingLogger>();
  for (auto _ : state) {
    const Configuration::Configuration configuration(fileSystem, logger);
    benchmark::DoNotOptimize(&configuration);
  }
  // A record would mean the file above no longer parses cleanly, and the figure measures the
  // error paths instead.
  if (!logger->records.empty()) state.SkipWithError(logger->records.front().c_str());
}

BENCHMARK(ConfigurationParse)->Unit(benchmark::kMicrosecond);

}  // namespace
