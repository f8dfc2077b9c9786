/*
 * Pins the exact wording of a status report in both its forms, JSON and plain text. The formatter
 * tests feed tables of raw numbers to the duration, size and CPU time functions. The render tests
 * all start from one fixed set of facts, change their own copy where needed and look for literal
 * fragments in the result. A change to the sample can therefore break JSON and text expectations
 * alike.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "status/JsonReport.h"
#include "status/TextReport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(FormatDuration, TwoUnitsAtMost) {
  // The second unit is padded to two digits: 273600 s is 3 days (259200 s) plus 14400 s, hence
  // "3d04h". Negative durations are shown as zero.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0s"}, {45, "45s"}, {125, "2m05s"}, {3720, "1h02m"}, {273600, "3d04h"}, {-5, "0s"}};
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(Status::FormatDuration(std::chrono::seconds{seconds}), text) << seconds;
  }
}

TEST(FormatBytes, BinaryUnitsWithOneDecimalWhereNeeded) {
  // 5452595 is slightly less than 5.2 * 1048576, so it reads "5.2" only if the value is rounded;
  // cutting it off would give "5.1". The largest 64-bit value likewise rounds up to 16 EiB.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KiB"},
      {1536, "1.5 KiB"},
      {5452595, "5.2 MiB"},
      {67108864, "64 MiB"},
      {std::uint64_t{3} << 30, "3 GiB"},
      {~std::uint64_t{0}, "16 EiB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(Status::FormatBytes(bytes), text) << bytes;
}

TEST(FormatCpuTime, HundredthsBelowAMinuteThenTwoUnits) {
  // Unlike sizes, hundredths are cut off: 9999 microseconds stay "0.00s", and 59999999 gives
  // "59.99s", never "60.00s".
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0.00s"},         {9999, "0.00s"},     {10000, "0.01s"},     {1234567, "1.23s"},
      {59999999, "59.99s"}, {60000000, "1m00s"}, {3723000000, "1h02m"}};
  for (const auto& [microseconds, text] : cases) {
    EXPECT_EQ(Status::FormatCpuTime(microseconds), text) << microseconds;
  }
}

Status::StatusFacts SampleFacts() {
  Status::StatusFacts facts;
  // 2026-12-19 00:30:05 UTC
  facts.generatedAt = std::chrono::system_clock::time_point{std::chrono::seconds{1797640205}};
  facts.host = "build-7";
  facts.runsAsRoot = true;
  facts.cgroup.name = "vantrelset";
  facts.cgroup.cpusetPath = "/sys/fs/cgroup/cpuset/vantrelset";
  facts.cgroup.cpuPath = "/sys/fs/cgroup/cpu/vantrelset";
  facts.cgroup.exists = true;
  facts.cgroup.cpus = "2-3";
  facts.cgroup.mems = "0";
  facts.settings.path = "/etc/quorvane.d/agent.conf";
  facts.settings.fileExists = true;
  facts.settings.executionTimeoutSeconds = 900;
  facts.settings.shutdownTimeoutSeconds = 5;
  facts.settings.coreDistribution["sleep"] = {2, 3};
  // The last value is the number of stale lines, counted apart from the live entries added next.
  Status::RegistryFacts core2{"/tmp/core_pids_2.lock", Status::RegistryState::Read, "", {}, 1};
  // 3723 s is 1h 2m 3s: JSON keeps the full number, while the text drops the seconds and shows
  // "1h02m".
  core2.live.push_back({812, "sleep", 907, std::chrono::seconds{3723}, {"sleep", "600"}});
  // The process is copied out of the registry, so the live entry must be added first. Both
  // renderers show this copy: tests that edit commands[0].process see the change in the output
  // although the registry's entry stays as it was.
  facts.cores.push_back(
      {2, core2, {{core2.live[0], "vantrelset/core2-812-907-sleep", true, true}}});
  // The empty optional is the task limit. It is rendered as "max" in JSON and "none" in text, not
  // as an unknown.
  facts.cores[0].commands[0].usage =
      Interfaces::JobUsage{3, 1234567, 5452595, 67108864, std::nullopt, true, true};
  facts.cores.push_back(
      {3, {"/tmp/core_pids_3.lock", Status::RegistryState::Locked, "held", {}, 0}, {}});
  facts.quota.registry = {
      "/tmp/vantrel_allocations.lock", Status::RegistryState::Missing, "", {}, 0};
  facts.quota.totalPercentage = 200;
  return facts;
}

// Field names and types are what monitoring relies on: numbers unquoted, unknowns null.
TEST(RenderJson, StableFieldsWithNumbersAsNumbers) {
  const auto json = Status::RenderJson(SampleFacts());
  // The fragments that span several lines also fix member order and indentation; the short ones
  // prove only that the text occurs somewhere.
  for (const std::string member :
       {"{\n  \"formatVersion\": 1,\n  \"generatedAt\": \"2026-12-19T00:30:05Z\",\n  \"host\": "
        "\"build-7\",\n  \"runsAsRoot\": true,",
        "\"runsAsRoot\": true",
        "\"version\": 1",
        "\"cpus\": \"2-3\"",
        "\"quotaControllersPresent\": true",
        "\"launcherStarts\": true",
        "\"refusal\": null",
        "\"executionTimeoutSeconds\": 900",
        "\"sleep\": [\n        2,\n        3\n      ]",
        "\"core\": 2",
        "\"state\": \"read\"",
        "\"liveCount\": 1",
        "\"staleLines\": 1",
        "\"pid\": 812",
        "\"startTime\": 907",
        "\"runningSeconds\": 3723",
        "\"commandLine\": [\n            \"sleep\",\n            \"600\"\n          ]",
        "\"orphaned\": false,\n          \"processes\": 3,\n          \"cpuMicroseconds\": "
        "1234567,\n          \"memoryBytes\": 5452595,\n          \"memoryLimitBytes\": "
        "67108864,\n          \"taskLimit\": \"max\"\n",
        "\"state\": \"locked\"",
        "\"problem\": \"held\"",
        "\"state\": \"missing\"",
        "\"usedPercentage\": 0",
        "\"totalPercentage\": 200",
        "\"holders\": []"}) {
    EXPECT_THAT(json, HasSubstr(member));
  }
  EXPECT_EQ(json.front(), '{');
  EXPECT_EQ(json.substr(json.size() - 2), "}\n");
}

// Any bytes a command line may hold still give a valid document; a fact that could not be read
// is null, never a guess.
TEST(RenderJson, ValidWhateverTheCommandLinesHoldAndNullForUnknowns) {
  auto facts = SampleFacts();
  facts.host.reset();
  facts.cgroup.version = Status::NoCgroupFileSystem;
  // In turn: characters JSON must escape, control characters, bytes that are not UTF-8, and valid
  // UTF-8 that must survive unchanged.
  facts.cores[0].commands[0].process.commandLine = {"a \"b\" \\c", "tab\there\x01", "\xFF\xC3",
                                                    "caf\xC3\xA9"};
  // Parsing is itself the validity check, since parse throws on malformed input and so fails the
  // test.
  const auto json = nlohmann::json::parse(Status::RenderJson(facts));
  EXPECT_TRUE(json["host"].is_null());
  EXPECT_TRUE(json["cgroup"]["version"].is_null());
  // 0xFF and the unfinished lead byte 0xC3 each become one U+FFFD (EF BF BD), hence two in a row.
  EXPECT_EQ(
      json["cores"][0]["live"][0]["commandLine"],
      nlohmann::json({"a \"b\" \\c", "tab\there\x01", "\xEF\xBF\xBD\xEF\xBF\xBD", "caf\xC3\xA9"}));
  EXPECT_EQ(json["formatVersion"], 1);
  EXPECT_TRUE(json["generatedAt"].is_string());
}

TEST(RenderText, ShowsLiveCommandsAndWhatCouldNotBeRead) {
  auto facts = SampleFacts();
  // A missing registry and one read as empty count alike as having no entries, so cores 4 and 5
  // share one line. Locked core 3 keeps its own, because its content is unknown.
  facts.cores.push_back(
      {4, {"/tmp/core_pids_4.lock", Status::RegistryState::Missing, "", {}, 0}, {}});
  facts.cores.push_back({5, {"/tmp/core_pids_5.lock", Status::RegistryState::Read, "", {}, 0}, {}});
  facts.runsAsRoot = false;
  const auto text = Status::RenderText(facts);
  EXPECT_THAT(text, HasSubstr("Managed cgroup vantrelset (cgroup v1)\n"));
  EXPECT_THAT(text, HasSubstr("  CPUs:           2-3\n"));
  EXPECT_THAT(text, HasSubstr("  core distribution:  sleep: 2,3\n"));
  // Matching the three lines as one string also proves that they follow each other directly.
  EXPECT_THAT(text, HasSubstr("  core 2: 1 live, 1 stale line\n"
                              "    sleep  pid 812  running 1h02m  sleep 600\n"
                              "      cgroup vantrelset/core2-812-907-sleep  3 processes  CPU "
                              "1.23s  memory 5.2 MiB  limits: memory 64 MiB, tasks none\n"));
  EXPECT_THAT(text, HasSubstr("  core 3: not read: held\n"));
  EXPECT_THAT(text, HasSubstr("  no entries on cores 4-5\n"));
  EXPECT_THAT(text, HasSubstr("Quota holders: no registry yet; capacity used 0% of 200%\n"));
  EXPECT_THAT(text, HasSubstr("note: not running as root"));
  facts.runsAsRoot = true;
  EXPECT_THAT(Status::RenderText(facts), Not(HasSubstr("note:")));
}

// Another user's command line must not move the cursor or recolour the report.
TEST(RenderText, ShowsControlCharactersAsQuestionMarks) {
  auto facts = SampleFacts();
  auto& process = facts.cores[0].commands[0].process;
  process.name = "x\x1b[2J";
  process.commandLine = {"sh", "-c", "echo \x1b]0;owned\x07", "\x7f"};
  const auto text = Status::RenderText(facts);
  // Only the control byte is replaced, one question mark each, so the harmless rest of an escape
  // sequence stays visible. The argument with a space is quoted to keep its bounds clear.
  EXPECT_THAT(text, HasSubstr("    x?[2J  pid 812  running 1h02m  sh -c 'echo ?]0;owned?' ?\n"));
  EXPECT_THAT(text, Not(HasSubstr("\x1b")));
}

}  // namespace
