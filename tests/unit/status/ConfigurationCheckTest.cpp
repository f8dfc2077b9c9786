/*
 * Feeds configuration texts to CheckConfiguration and compares the findings, the refusal and the
 * strict verdict with literal expectations. Each run builds its own StatusRig, puts a file at
 * kFile in the rig's file system and passes the rig's cgroup paths and CPU affinity to the check,
 * since some hints depend on the host and not on the text. RenderCheck is then tested on a real
 * result and on one filled in by hand, so that its layout and escaping do not depend on what the
 * check can produce. The last test takes the escaping alone, value by value.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "status/ConfigurationCheck.h"
#include "status/Escape.h"
#include "tests/unit/status/StatusRig.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Lives in the rig's file system. The refusal and the rendered lines quote the path back, so those
// expectations are built from this constant.
const std::string kFile = "/root/candidate.conf";

// One file content with the findings it must give; the description goes into the failure trace.
struct Case {
  std::string what;
  std::string content;
  // "LINE: level: text", in the order shown.
  std::vector<std::string> findings;
  // True where the launcher would not start. An error finding alone does not set it:
  // Vantrel_ShareCore=maybe is an error with a default to fall back on, while a quota of "50%"
  // refuses the whole file.
  bool refused = false;
};

std::vector<std::string> Texts(const std::vector<Status::Finding>& findings) {
  std::vector<std::string> texts;
  for (const auto& finding : findings) {
    texts.push_back(std::to_string(finding.line) + ": " + finding.level + ": " + finding.text);
  }
  return texts;
}

// The file as editors on other systems write it: CR LF line ends, a byte-order mark.
std::string WithCrLf(const std::string& content) {
  std::string converted;
  for (const char character : content) {
    // A CR goes in front of each LF and nothing else changes. "3\r4\n" becomes "3\r4\r\n", so the
    // check has to drop the CR of the line end and keep the one inside the value.
    if (character == '\n') converted += '\r';
    converted += character;
  }
  return converted;
}

// The records are the launcher's own, tied to their lines; the hints cover what it takes
// without a word. A file with CR LF line ends or a byte-order mark gives the same findings.
TEST(CheckConfiguration, FindingsByLineAndVerdictPerFile) {
  // The findings are compared in order: they go by line, and on one line a note follows the error
  // it explains. Messages are spelled out in full, so a changed word in a message has to be
  // changed here too.
  const std::vector<Case> cases = {
      {"clean",
       "# shared with other programs\nOther_Key=1\nVantrel_ShareCore=true\n"
       "Vantrel_ProcessExecutionTimeoutInSeconds=30\nVantrel_CoreDistribution=sleep:1,2\n",
       {}},
      {"keys of ours but for case or blanks",
       "vantrel_sharecore=true\nVantrel_ShareCore = true\n "
       "Vantrel_ProcessShutdownTimeoutInSeconds=3\n",
       {"1: hint: the key \"vantrel_sharecore\" is not Vantrel_ShareCore (keys are "
        "case-sensitive), so the launcher ignores this line; write Vantrel_ShareCore=true",
        "2: hint: the key \"Vantrel_ShareCore \" is not Vantrel_ShareCore (blanks around a key "
        "are part of it), so the launcher ignores this line; write Vantrel_ShareCore=true",
        "3: hint: the key \" Vantrel_ProcessShutdownTimeoutInSeconds\" is not "
        "Vantrel_ProcessShutdownTimeoutInSeconds (blanks around a key are part of it), so the "
        "launcher ignores this line; write Vantrel_ProcessShutdownTimeoutInSeconds=3"}},
      {"misspelled keys",
       "Vantrel_ShareCores=true\nVantrel_Timeout=5\n",
       {"1: hint: the launcher has no key \"Vantrel_ShareCores\" and ignores this line; did you "
        "mean Vantrel_ShareCore?",
        "2: hint: the launcher has no key \"Vantrel_Timeout\" and ignores this line"}},
      {"trailing characters after a time-out",
       "Vantrel_ProcessExecutionTimeoutInSeconds=2m\nVantrel_ProcessShutdownTimeoutInSeconds=\"1."
       "5\"\n",
       {"1: hint: Vantrel_ProcessExecutionTimeoutInSeconds=2m is read as 2 seconds: only the "
        "leading digits count, \"m\" is ignored",
        "2: hint: Vantrel_ProcessShutdownTimeoutInSeconds=1.5 is read as 1 seconds: only the "
        "leading digits count, \".5\" is ignored"}},
      {"records of the launcher on their lines, each bad value with the form it needs",
       "Vantrel_ShareCore=maybe\nVantrel_ShareCore=true\nVantrel_ProcessExecutionTimeoutInSeconds="
       "x\nVantrel_CoreDistribution=make:2,x,99\n",
       {"1: error: Vantrel_ShareCore expects 'true' or 'false'. Got: maybe. Defaulting to 'false'.",
        "1: note: expected true or false, in any letter case",
        "2: warning: Duplicate configuration key found: Vantrel_ShareCore. Ignoring duplicate "
        "entry.",
        "3: error: Vantrel_ProcessExecutionTimeoutInSeconds expects a valid integer. Got: x. "
        "Defaulting to 900 seconds.",
        "3: note: expected a whole number of seconds from 0 to 2147483647",
        "4: error: Vantrel_CoreDistribution - Invalid core ID defined at line: make:2,x,99",
        "4: note: expected NAME:CORE[,CORE...][;NAME:CORE[,CORE...]...], a name of a program or "
        "an application group, each core a decimal CPU number"}},
      {"cores beyond the host and beyond vantrelset, on the line of the distribution",
       "# cores\nVantrel_CoreDistribution=sleep:3,64;web:1\n",
       {"2: hint: Vantrel_CoreDistribution: core 3 for sleep is not a CPU of vantrelset (0-2): a "
        "command placed there cannot be pinned to it and fails",
        "2: hint: Vantrel_CoreDistribution: core 64 for sleep is not a core of this host (0-3): "
        "the launcher records an invalid core ID and places sleep on any core"}},
      {"an invalid quota, and the hints of the lines after it",
       "Vantrel_ShareCore=true\nVantrel_ManagedProcessCpuQuotaPercentage=50%\nVantrel_Sharecore="
       "1\n",
       {"2: error: Vantrel_ManagedProcessCpuQuotaPercentage must be a positive integer with no "
        "extra characters. Got: 50%.",
        "2: note: expected a whole number of percent of one CPU from 1 to 4294967295, with nothing "
        "after the digits",
        "3: hint: the key \"Vantrel_Sharecore\" is not Vantrel_ShareCore (keys are "
        "case-sensitive), so the launcher ignores this line; write Vantrel_ShareCore=1"},
       true},
      {"a core distribution with a quota",
       "Vantrel_ManagedProcessCpuQuotaPercentage=50\nVantrel_CoreDistribution=sleep:1\n",
       {"2: hint: Vantrel_CoreDistribution has no effect: with a CPU quota no command is pinned "
        "to a core"}},
      // The host of the rig has the cpuset and cpu hierarchies only.
      {"limits without their controllers, on the lines of the limits",
       "Vantrel_ManagedProcessMemoryLimitInMegabytes=64\nVantrel_ManagedProcessTaskLimit=20\n",
       {"1: hint: Vantrel_ManagedProcessMemoryLimitInMegabytes: the commands' cgroups get no "
        "memory controller on this host, so every launch fails (vantrel-setup makes what the "
        "limits need where the kernel has it)",
        "2: hint: Vantrel_ManagedProcessTaskLimit: the commands' cgroups get no pids controller "
        "on this host, so every launch fails (vantrel-setup makes what the limits need where the "
        "kernel has it)"}},
      {"a CR inside a line is the value's own",
       "Vantrel_ProcessShutdownTimeoutInSeconds=3\r4\n",
       {"1: hint: Vantrel_ProcessShutdownTimeoutInSeconds=3\r4 is read as 3 seconds: only the "
        "leading digits count, \"\r4\" is ignored"}},
  };
  for (const auto& testCase : cases) {
    // All four shapes share one list of expected findings. A byte-order mark left in place would
    // become part of the first line's key, and a CR left at a line end part of its value, as in
    // "true\r"; either would change the findings.
    const std::vector<std::pair<std::string, std::string>> shapes = {
        {"LF", testCase.content},
        {"CR LF", WithCrLf(testCase.content)},
        {"byte-order mark", "\xEF\xBB\xBF" + testCase.content},
        {"both", "\xEF\xBB\xBF" + WithCrLf(testCase.content)}};
    for (const auto& [shape, content] : shapes) {
      // The assertions below are shared by all cases and shapes, so a failure can be placed only
      // through this trace.
      SCOPED_TRACE(testCase.what + ", " + shape);
      // A new rig for each shape keeps files and recorded changes of one run out of the next.
      Testing::StatusRig rig;
      // One CPU fewer than the host's 0-3, so that the two core hints differ: core 3 is on the
      // host but outside vantrelset, while core 64 is not on the host and gets the host's hint
      // alone.
      rig.MakeV1Vantrelset("0-2");
      rig.fileSystem->AddFile(kFile, content);
      const auto result =
          Status::CheckConfiguration(rig.fileSystem, rig.cgroupPaths, rig.cpuAffinity, kFile);
      EXPECT_THAT(Texts(result.findings), ElementsAreArray(testCase.findings));
      EXPECT_EQ(!result.refusal.empty(), testCase.refused);
      EXPECT_TRUE(result.fileExists);
      // The check must only read. Files added through the rig do not count as changes, or this
      // would fail on every run.
      EXPECT_THAT(Testing::Changes(*rig.fileSystem), IsEmpty());
    }
  }
}

TEST(CheckConfiguration, StrictFailsOnAnErrorOrAHintOnly) {
  // Each failing content has its own cause: a bad value with a default, a hint for a misspelled
  // key, and a quota the launcher refuses. A duplicate key gives a warning, which passes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Vantrel_ShareCore=true\n", false},
      {"Vantrel_ShareCore=true\nVantrel_ShareCore=false\n", false},  // a warning only
      {"Vantrel_ShareCore=yes\n", true},
      {"Vantrel_ShareCores=true\n", true},
      {"Vantrel_ManagedProcessCpuQuotaPercentage=0\n", true},
  };
  for (const auto& [content, fails] : cases) {
    SCOPED_TRACE(content);
    // No vantrelset is made here, and the first two contents pass all the same: its absence alone
    // is no strict failure.
    Testing::StatusRig rig;
    rig.fileSystem->AddFile(kFile, content);
    EXPECT_EQ(Status::FailsStrictCheck(Status::CheckConfiguration(rig.fileSystem, rig.cgroupPaths,
                                                                  rig.cpuAffinity, kFile)),
              fails);
  }
}

TEST(CheckConfiguration, LimitsWithTheirControllersNeedNoHint) {
  Testing::StatusRig rig;
  rig.MakeV1Vantrelset("0-2");
  // An entry for vantrelset below the memory and pids hierarchies is what makes their controllers
  // count as present. Without these two lines the same limits give the two hints of the table
  // above.
  rig.fileSystem->AddFile("/sys/fs/cgroup/memory/vantrelset/cgroup.procs");
  rig.fileSystem->AddFile("/sys/fs/cgroup/pids/vantrelset/cgroup.procs");
  rig.fileSystem->AddFile(
      kFile,
      "Vantrel_ManagedProcessMemoryLimitInMegabytes=64\nVantrel_ManagedProcessTaskLimit=20\n");
  const auto result =
      Status::CheckConfiguration(rig.fileSystem, rig.cgroupPaths, rig.cpuAffinity, kFile);
  // The counter is a field of its own, which the summary line prints, so it is checked besides the
  // list.
  EXPECT_EQ(result.hints, 0u);
  EXPECT_THAT(result.findings, IsEmpty());
  EXPECT_TRUE(result.refusal.empty());
}

TEST(CheckConfiguration, AFileThatCannotBeReadStopsTheLauncher) {
  Testing::StatusRig rig;
  // A directory at the path makes the open fail although the path exists. That must not be taken
  // for a missing file, with which the launcher runs on its defaults.
  rig.fileSystem->AddDirectory(kFile);
  const auto result =
      Status::CheckConfiguration(rig.fileSystem, rig.cgroupPaths, rig.cpuAffinity, kFile);
  EXPECT_EQ(result.refusal, "Failed to open file: " + kFile + ": Is a directory");
  // The failed open counts as a record and has no line, so its message follows the path directly.
  // The summary uses the singular for 1 record and the plural for 0 hints.
  EXPECT_EQ(Status::RenderCheck(result),
            kFile + ": error: Failed to open file: " + kFile + ": Is a directory\n" + kFile +
                ": the launcher would refuse to start with this file (1 record, 0 hints)\n");
}

TEST(RenderCheck, FileLineLevelTextWithEveryByteOfTheFileEscaped) {
  // The counters are set by hand to fit the list below: the warning and the error make 2 records,
  // the hint is counted apart, and the note in neither.
  Status::CheckResult result;
  result.path = "/root/new\x1b[2J.conf";
  result.fileExists = true;
  result.records = 2;
  result.hints = 1;
  result.findings = {
      {0, "warning", "about the file"},
      {2, "error", "Vantrel_ShareCore expects 'true' or 'false'. Got: \x1b]0;owned\x07\r."},
      {2, "note", "expected true or false"},
      {3, "hint", "caf\xC3\xA9 \xFF\xC2\x9B \\ \x7F"}};
  EXPECT_EQ(
      Status::RenderCheck(result),
      "/root/new\\x1B[2J.conf: warning: about the file\n"
      "/root/new\\x1B[2J.conf:2: error: Vantrel_ShareCore expects 'true' or 'false'. Got: "
      "\\x1B]0;owned\\x07\\x0D.\n"
      "/root/new\\x1B[2J.conf:2: note: expected true or false\n"
      "/root/new\\x1B[2J.conf:3: hint: caf\xC3\xA9 \\xFF\\xC2\\x9B \\\\ \\x7F\n"
      "/root/new\\x1B[2J.conf: the launcher would start with this file (2 records, 1 hint)\n");
  // A refusal changes the last line alone; the counts stay.
  result.refusal = "no";
  EXPECT_THAT(Status::RenderCheck(result),
              ::testing::EndsWith(": the launcher would refuse to start with this file (2 "
                                  "records, 1 hint)\n"));
  // A missing file goes before all else: the refusal and the findings are still set, yet one note
  // is the whole output.
  result.fileExists = false;
  EXPECT_EQ(Status::RenderCheck(result),
            "/root/new\\x1B[2J.conf: note: no such file: the launcher runs with all defaults\n");
}

TEST(EscapeForTerminal, ControlCharactersAndInvalidUtf8BecomeHexEscapes) {
  // The NUL case needs its length, as a plain literal would end at the NUL. A backslash is doubled
  // so that text in the file cannot pass for an escape. After a lead byte with no continuation,
  // "(" is kept as it is. Overlong forms, surrogates and values past U+10FFFF are escaped byte by
  // byte; C2 85 is well formed but a control character, while C2 A0, just past that range, stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain = text", "plain = text"},
      {"tab\there", "tab\\x09here"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF", "\\xFF"},
      {"\xC3", "\\xC3"},
      {"\xC3(", "\\xC3("},
      {"\xC0\xAF", "\\xC0\\xAF"},
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"\xC2\x85", "\\xC2\\x85"},
      {"\xC2\xA0", "\xC2\xA0"},
  };
  for (const auto& [text, shown] : cases)
    EXPECT_EQ(Status::EscapeForTerminal(text), shown) << shown;
}

}  // namespace
