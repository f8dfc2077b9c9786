/*
 * Exercises the agent's configuration reader from outside: a test puts text at a path in a fake
 * file system, constructs a Configuration, and compares its getters, log records or exception with
 * expected values. The constructor does the reading, so the file must be in place first and there
 * is no separate load call. Syntax rules are rows of one table run by a single test, with small
 * text builders giving the expected records. Mistakes the reader can recover from are expected as
 * a record plus a default, while bad quotas, limits and ownership are expected as exceptions
 * thrown from construction. Strict mocks replace the fakes where the exact calls matter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

#include "configuration/Configuration.h"
#include "exceptions/FailureKinds.h"
#include "exceptions/XInvalidArgument.h"
#include "exceptions/XNullArgument.h"
#include "exceptions/XRuntimeError.h"
#include "exceptions/XSystemError.h"
#include "tests/support/FakeFileSystem.h"
#include "tests/support/Mocks.h"
#include "tests/support/RecordingLogger.h"

namespace {

using ::testing::Eq;
using ::testing::Return;
using ::testing::StrictMock;

// The two-argument constructor is given no path and looks here, so a test that wants its text read
// by default must add the file under exactly this name. The ownership tests take the folder to
// judge, /etc/quorvane.d, from its parent_path().
const std::filesystem::path kPath = "/etc/quorvane.d/agent.conf";

// Expected texts, written out once each so the table below stays readable.
std::string Quotes(const std::string& key) {
  // The leading "warning: " or "error: " in these builders is the severity as the recording logger
  // stores it. The mock logger receives the bare message instead, so the test using it cuts the
  // prefix off again.
  return "warning: Configuration value has malformed quotes for key: " + key +
         ". Expected format: key=\"value\" or key=value. Ignoring line.";
}
// The key is what stands before the first '=': "key=a=b" is reported for "key". Quotes do not
// protect a second '=', so key="a=b" gives the same record, and the line is dropped as a whole.
std::string DoubleEquals(const std::string& key) {
  return "warning: Double '=' found in value for key: " + key + ". Ignoring it.";
}
// Expected once a key has already had a counted occurrence. Lines with an empty unquoted value,
// malformed quotes or a double '=' do not count, but a line whose value is merely invalid does. So
// Foo="x, Foo=1, Foo=2 gives one quotes warning and one duplicate warning, the latter for the
// third line.
std::string Duplicate(const std::string& key) {
  return "warning: Duplicate configuration key found: " + key + ". Ignoring duplicate entry.";
}
// The value must be passed as the reader reports it, after the outer quotes are removed and the
// letters lower-cased: a file with MaYbE needs "maybe" here. Blanks survive, so "= true" needs "
// true".
std::string ShareCoreError(const std::string& value) {
  return "error: Vantrel_ShareCore expects 'true' or 'false'. Got: " + value +
         ". Defaulting to 'false'.";
}
// Both names must stay defined above kCases. Objects at namespace scope in one source file are
// initialised in order of definition, and the table copies these strings into its expected texts
// while it is being built.
const std::string kExecution = "Vantrel_ProcessExecutionTimeoutInSeconds";
const std::string kShutdown = "Vantrel_ProcessShutdownTimeoutInSeconds";
// The last argument is the default as text, "900" for execution and "5" for shutdown, and has to
// agree with the defaults in Settings. This text is for values that do not begin with a number;
// "30s" is accepted as 30, whereas "abc", "- 5" and an empty quoted value end up here.
std::string NotInteger(const std::string& key, const std::string& value, const std::string& d) {
  return "error: " + key + " expects a valid integer. Got: " + value + ". Defaulting to " + d +
         " seconds.";
}
// Range is decided against a signed 32-bit integer, before the sign is considered. 2147483648 and
// -2147483649 both get this text, while -2147483648 still fits and gets the one for negative
// values.
std::string TimeoutRange(const std::string& key, const std::string& value, const std::string& d) {
  return "error: " + key + " value is out of range. Got: " + value + ". Defaulting to " + d +
         " seconds.";
}
// Zero is not negative: a time-out of 0 is accepted and stored. This text applies from -1 down to
// -2147483648.
std::string Negative(const std::string& key, const std::string& value, const std::string& d) {
  return "error: " + key + " must be non-negative. Got: " + value + ". Defaulting to " + d +
         " seconds.";
}
// Although the text says "line", the core and group builders take a single entry, the piece
// between two semicolons. For "a:1;b" the entry is "b", and for ";a:1" it is the empty string.
std::string CoreNoColon(const std::string& entry) {
  return "error: Vantrel_CoreDistribution - Bad formatting in configuration file at line: " +
         entry + ". Missing ':' separator.";
}
std::string CoreNoName(const std::string& entry) {
  return "error: Vantrel_CoreDistribution - Process name cannot be empty at line: " + entry;
}
// The list is what follows the first ':', so "a:" has an empty list. "a:,1" does not: its list is
// ",1", whose empty first item is reported as an invalid core instead.
std::string CoreNoList(const std::string& entry) {
  return "error: Vantrel_CoreDistribution - Core list cannot be empty at line: " + entry;
}
// Logged once for each bad core, yet naming the whole entry, so "a:1,x,y" needs two identical
// records. Reading goes on to the end of the bad entry and then stops: in "a:x;b:y" nothing is
// logged for b.
std::string CoreInvalid(const std::string& entry) {
  return "error: Vantrel_CoreDistribution - Invalid core ID defined at line: " + entry;
}
// Used for numbers that do not fit an unsigned 32-bit core ID: -1, 4294967296 and anything beyond
// 64 bits. 4294967295 is still accepted. One entry can yield both kinds, as "a:x,-1,2" gives an
// invalid record followed by an out-of-range one.
std::string CoreRange(const std::string& entry) {
  return "error: Vantrel_CoreDistribution - Out of range core ID defined at line: " + entry;
}
// The group list is read with the same outline as the core list: entries split at ';', the name
// ends at the first ':', and one bad entry empties the whole map. After "g:a;h;i:b" neither g nor
// i remains.
std::string GroupNoColon(const std::string& entry) {
  return "error: Vantrel_ApplicationGroups - Bad formatting in configuration file at line: " +
         entry + ". Missing ':' separator.";
}
std::string GroupNoName(const std::string& entry) {
  return "error: Vantrel_ApplicationGroups - Group name cannot be empty at line: " + entry;
}
std::string GroupNoList(const std::string& entry) {
  return "error: Vantrel_ApplicationGroups - Application list cannot be empty in configuration "
         "file at line: " +
         entry;
}
// Unlike bad cores, an empty application name ends reading at once, so "g:,,b" gives one record
// although two names are empty. A trailing comma is not an empty name: "g:a,b," is accepted.
std::string GroupNoApplication(const std::string& entry) {
  return "error: Vantrel_ApplicationGroups - Application name cannot be empty in configuration "
         "file at line: " +
         entry;
}

// The getters' results a case expects. The member defaults are those the reader gives without a
// file, so a row with {} says that nothing in its text took effect. Rows name members with
// designated initialisers, which must follow the declaration order, so moving a member here breaks
// rows that set several.
struct Settings {
  bool shareCore = false;
  // Zero stands for no quota set. A file cannot produce it, because a quota of 0 makes
  // construction throw.
  std::uint32_t quota = 0;
  std::int64_t execution = 900;
  std::int64_t shutdown = 5;
  // Maps a group name to its applications. A name listed twice is kept twice, so "g:a,a" expects
  // two entries, and blanks are part of a name: "= g:a" defines the group " g".
  Interfaces::ApplicationGroupMap groups = {};
  // Process names to the cores their schema must hold; the order of the schema is a hash set's.
  // A list of pairs, not a map: g++ 12 at -O2 reports the maps of a table this long as
  // maybe-uninitialised.
  std::vector<std::pair<std::string, std::set<std::uint32_t>>> schemas = {};
};

// One row of the table. The content is the complete file text, and the records are the complete
// expected log, so an empty list demands that nothing is logged.
struct Case {
  std::string name;
  std::string content;
  Settings expected;
  std::vector<std::string> records;
};

// Keeps the fakes next to the object under test so that a test can inspect the log after
// construction. The fakes are shared with the configuration. Members are destroyed in reverse
// order, so the configuration goes first, while both services are still held here.
struct Loaded {
  std::shared_ptr<Testing::FakeFileSystem> fileSystem = std::make_shared<Testing::FakeFileSystem>();
  std::shared_ptr<Testing::RecordingLogger> logger = std::make_shared<Testing::RecordingLogger>();
  std::unique_ptr<Configuration::Configuration> configuration;
};

// The file has to be added before the configuration is constructed, since the constructor reads
// it. An exception from the constructor passes through to the caller, which then gets no Loaded at
// all.
std::unique_ptr<Loaded> Load(const std::string& content) {
  auto loaded = std::make_unique<Loaded>();
  loaded->fileSystem->AddFile(kPath, content);
  loaded->configuration =
      std::make_unique<Configuration::Configuration>(loaded->fileSystem, loaded->logger);
  return loaded;
}

// Rows hold a name, the file text, the expected settings and the expected records. A process's
// schema joins its own cores with those of the groups listing it: with "a:1,2;g:2,3" and "g:a,b",
// a gets {1,2} plus {2,3}, which is {1,2,3}, b gets {2,3}, and g, looked up as a process, gets its
// own {2,3}. The two keys may come in either order. A bad entry in one map empties that map and
// leaves the other alone. Quotas that stop construction do not belong here, because the test
// demands that construction succeeds.
const std::vector<Case> kCases = {
    // Line syntax.
    {"only comments, blanks and lines without '='",
     "# Vantrel_ShareCore=true\n\n   \nVantrel_ShareCore\n\t\n",
     {},
     {}},
    {"a '#' after leading blanks starts an unknown key", " #Vantrel_ShareCore=true\n", {}, {}},
    {"a '#' later in the line is value text",
     "Vantrel_ShareCore=true # shared\n",
     {},
     {ShareCoreError("true # shared")}},
    {"a blank before '=' belongs to the key", "Vantrel_ShareCore = true\n", {}, {}},
    {"CR LF line ends and a byte-order mark, as editors write them",
     "\xEF\xBB\xBFVantrel_ShareCore=true\r\nVantrel_ManagedProcessCpuQuotaPercentage=50\r\n"
     "Vantrel_CoreDistribution=worker:4\r\n",
     {.shareCore = true, .quota = 50, .schemas = {{"worker", {4}}}},
     {}},
    {"only one CR is dropped, and a byte-order mark only at the start of the file",
     "Vantrel_ShareCore=true\r\r\n\xEF\xBB\xBFVantrel_ProcessShutdownTimeoutInSeconds=2\n",
     {},
     {ShareCoreError("true\r")}},
    {"keys are case-sensitive", "vantrel_sharecore=true\nVANTREL_SHARECORE=true\n", {}, {}},
    {"an empty value is skipped and does not count as an occurrence",
     "Vantrel_ShareCore=\nVantrel_ShareCore=true\n",
     {.shareCore = true},
     {}},
    {"a white-space value is skipped and does not count as an occurrence",
     "Vantrel_ShareCore= \t\v\f\r\nVantrel_ShareCore=true\n",
     {.shareCore = true},
     {}},
    {"quotes: opening only", "Vantrel_ShareCore=\"true\n", {}, {Quotes("Vantrel_ShareCore")}},
    {"quotes: closing only", "Vantrel_ShareCore=true\"\n", {}, {Quotes("Vantrel_ShareCore")}},
    {"quotes: a single double-quote character",
     "Vantrel_ShareCore=\"\n",
     {},
     {Quotes("Vantrel_ShareCore")}},
    {"quotes: a blank before the opening quote",
     "Vantrel_ShareCore= \"true\"\n",
     {},
     {Quotes("Vantrel_ShareCore")}},
    {"quotes: an unknown key is checked too", "Foo=\"x\n", {}, {Quotes("Foo")}},
    {"a line with malformed quotes does not count as an occurrence",
     "Vantrel_ShareCore=\"true\nVantrel_ShareCore=true\n",
     {.shareCore = true},
     {Quotes("Vantrel_ShareCore")}},
    {"quotes: two double-quote characters are an empty value",
     "Vantrel_ShareCore=\"\"\n",
     {},
     {ShareCoreError("")}},
    {"quotes: only the outer pair is removed",
     "Vantrel_ShareCore=\"tr\"ue\"\n",
     {},
     {ShareCoreError("tr\"ue")}},
    {"quotes: a quoted blank is not an empty value",
     "Vantrel_ShareCore=\" \"\n",
     {},
     {ShareCoreError(" ")}},
    {"double '='", "key=a=b\n", {}, {DoubleEquals("key")}},
    {"double '=' inside quotes", "key=\"a=b\"\n", {}, {DoubleEquals("key")}},
    {"a line with double '=' does not count as an occurrence",
     "Vantrel_ShareCore=true=1\nVantrel_ShareCore=true\n",
     {.shareCore = true},
     {DoubleEquals("Vantrel_ShareCore")}},
    {"a repeated unknown key is a duplicate", "Foo=1\nFoo=2\n", {}, {Duplicate("Foo")}},
    {"the first occurrence wins",
     "Vantrel_ProcessExecutionTimeoutInSeconds=10\nVantrel_ProcessExecutionTimeoutInSeconds=20\n",
     {.execution = 10},
     {Duplicate(kExecution)}},
    {"the first occurrence wins even when its value is invalid",
     "Vantrel_ShareCore=maybe\nVantrel_ShareCore=true\n",
     {},
     {ShareCoreError("maybe"), Duplicate("Vantrel_ShareCore")}},
    {"a duplicate quota is not interpreted",
     "Vantrel_ManagedProcessCpuQuotaPercentage=50\nVantrel_ManagedProcessCpuQuotaPercentage=abc\n",
     {.quota = 50},
     {Duplicate("Vantrel_ManagedProcessCpuQuotaPercentage")}},
    {"records come in file order",
     "Vantrel_ShareCore=maybe\nFoo=\"x\nVantrel_ProcessShutdownTimeoutInSeconds=-3\nFoo=1\nFoo=2\n",
     {},
     {ShareCoreError("maybe"), Quotes("Foo"), Negative(kShutdown, "-3", "5"), Duplicate("Foo")}},

    // Vantrel_ShareCore.
    {"share core TRUE", "Vantrel_ShareCore=TRUE\n", {.shareCore = true}, {}},
    {"share core quoted True", "Vantrel_ShareCore=\"True\"\n", {.shareCore = true}, {}},
    {"share core FaLsE", "Vantrel_ShareCore=FaLsE\n", {}, {}},
    {"share core with a blank after '=' keeps it in the message",
     "Vantrel_ShareCore= true\n",
     {},
     {ShareCoreError(" true")}},
    {"share core error shows the lower-cased value",
     "Vantrel_ShareCore=MaYbE\n",
     {},
     {ShareCoreError("maybe")}},

    // Time-outs.
    {"execution 30s", "Vantrel_ProcessExecutionTimeoutInSeconds=30s\n", {.execution = 30}, {}},
    {"execution 0", "Vantrel_ProcessExecutionTimeoutInSeconds=0\n", {.execution = 0}, {}},
    {"execution largest",
     "Vantrel_ProcessExecutionTimeoutInSeconds=2147483647\n",
     {.execution = 2147483647},
     {}},
    {"execution leading blank and plus",
     "Vantrel_ProcessExecutionTimeoutInSeconds= +42\n",
     {.execution = 42},
     {}},
    {"execution quoted",
     "Vantrel_ProcessExecutionTimeoutInSeconds=\"45\"\n",
     {.execution = 45},
     {}},
    {"execution -1",
     "Vantrel_ProcessExecutionTimeoutInSeconds=-1\n",
     {},
     {Negative(kExecution, "-1", "900")}},
    {"execution abc",
     "Vantrel_ProcessExecutionTimeoutInSeconds=abc\n",
     {},
     {NotInteger(kExecution, "abc", "900")}},
    {"execution sign without digits",
     "Vantrel_ProcessExecutionTimeoutInSeconds=- 5\n",
     {},
     {NotInteger(kExecution, "- 5", "900")}},
    {"execution empty quoted value",
     "Vantrel_ProcessExecutionTimeoutInSeconds=\"\"\n",
     {},
     {NotInteger(kExecution, "", "900")}},
    {"execution 2147483648",
     "Vantrel_ProcessExecutionTimeoutInSeconds=2147483648\n",
     {},
     {TimeoutRange(kExecution, "2147483648", "900")}},
    {"execution beyond 64 bits",
     "Vantrel_ProcessExecutionTimeoutInSeconds=99999999999999999999\n",
     {},
     {TimeoutRange(kExecution, "99999999999999999999", "900")}},
    {"execution below the 32-bit range is out of range, not negative",
     "Vantrel_ProcessExecutionTimeoutInSeconds=-2147483649\n",
     {},
     {TimeoutRange(kExecution, "-2147483649", "900")}},
    {"execution smallest 32-bit value is negative",
     "Vantrel_ProcessExecutionTimeoutInSeconds=-2147483648\n",
     {},
     {Negative(kExecution, "-2147483648", "900")}},
    {"shutdown 30s", "Vantrel_ProcessShutdownTimeoutInSeconds=30s\n", {.shutdown = 30}, {}},
    {"shutdown 0", "Vantrel_ProcessShutdownTimeoutInSeconds=0\n", {.shutdown = 0}, {}},
    {"shutdown -1",
     "Vantrel_ProcessShutdownTimeoutInSeconds=-1\n",
     {},
     {Negative(kShutdown, "-1", "5")}},
    {"shutdown abc",
     "Vantrel_ProcessShutdownTimeoutInSeconds=abc\n",
     {},
     {NotInteger(kShutdown, "abc", "5")}},
    {"shutdown 2147483648",
     "Vantrel_ProcessShutdownTimeoutInSeconds=2147483648\n",
     {},
     {TimeoutRange(kShutdown, "2147483648", "5")}},

    // Accepted quotas; the rejected ones stop construction and have their own table.
    {"quota 50", "Vantrel_ManagedProcessCpuQuotaPercentage=50\n", {.quota = 50}, {}},
    {"quota 250", "Vantrel_ManagedProcessCpuQuotaPercentage=250\n", {.quota = 250}, {}},
    {"quota +50", "Vantrel_ManagedProcessCpuQuotaPercentage=+50\n", {.quota = 50}, {}},
    {"quota with leading white space",
     "Vantrel_ManagedProcessCpuQuotaPercentage= \t50\n",
     {.quota = 50},
     {}},
    {"quota quoted", "Vantrel_ManagedProcessCpuQuotaPercentage=\"75\"\n", {.quota = 75}, {}},
    {"quota largest",
     "Vantrel_ManagedProcessCpuQuotaPercentage=4294967295\n",
     {.quota = 4294967295u},
     {}},

    // Vantrel_CoreDistribution and the schema.
    {"schema is the union of own cores and the cores of listing groups",
     "Vantrel_CoreDistribution=a:1,2;g:2,3\nVantrel_ApplicationGroups=g:a,b\n",
     {.groups = {{"g", {"a", "b"}}},
      .schemas = {{"a", {1, 2, 3}}, {"b", {2, 3}}, {"g", {2, 3}}, {"c", {}}}},
     {}},
    {"every group listing the process contributes",
     "Vantrel_ApplicationGroups=g:a;h:b,a\nVantrel_CoreDistribution=g:1;h:2;a:3;x:4\n",
     {.groups = {{"g", {"a"}}, {"h", {"b", "a"}}},
      .schemas = {{"a", {1, 2, 3}}, {"b", {2}}, {"x", {4}}}},
     {}},
    {"a group without cores adds none",
     "Vantrel_ApplicationGroups=g:a\nVantrel_CoreDistribution=a:5\n",
     {.groups = {{"g", {"a"}}}, .schemas = {{"a", {5}}, {"g", {}}}},
     {}},
    {"repeated names append",
     "Vantrel_CoreDistribution=a:1;a:2\nVantrel_ApplicationGroups=g:x;g:y\n",
     {.groups = {{"g", {"x", "y"}}}, .schemas = {{"a", {1, 2}}}},
     {}},
    {"a repeated core is reported once",
     "Vantrel_CoreDistribution=a:1,1\n",
     {.schemas = {{"a", {1}}}},
     {}},
    {"trailing comma", "Vantrel_CoreDistribution=a:1,2,\n", {.schemas = {{"a", {1, 2}}}}, {}},
    {"trailing semicolon", "Vantrel_CoreDistribution=a:1;\n", {.schemas = {{"a", {1}}}}, {}},
    {"blank before a core number",
     "Vantrel_CoreDistribution=a: 1\n",
     {.schemas = {{"a", {1}}}},
     {}},
    {"largest core number",
     "Vantrel_CoreDistribution=a:4294967295\n",
     {.schemas = {{"a", {4294967295u}}}},
     {}},
    {"two double-quote characters give no entry", "Vantrel_CoreDistribution=\"\"\n", {}, {}},
    {"a later bad entry empties the map",
     "Vantrel_CoreDistribution=a:1;b\n",
     {.schemas = {{"a", {}}}},
     {CoreNoColon("b")}},
    {"an empty first entry",
     "Vantrel_CoreDistribution=;a:1\n",
     {.schemas = {{"a", {}}}},
     {CoreNoColon("")}},
    {"an empty middle entry stops reading",
     "Vantrel_CoreDistribution=a:1;;b:2\n",
     {.schemas = {{"a", {}}, {"b", {}}}},
     {CoreNoColon("")}},
    {"every bad core of the entry is logged",
     "Vantrel_CoreDistribution=a:1,x,y\n",
     {.schemas = {{"a", {}}}},
     {CoreInvalid("a:1,x,y"), CoreInvalid("a:1,x,y")}},
    {"invalid and out-of-range cores in one entry",
     "Vantrel_CoreDistribution=a:x,-1,2\n",
     {.schemas = {{"a", {}}}},
     {CoreInvalid("a:x,-1,2"), CoreRange("a:x,-1,2")}},
    {"an empty core item",
     "Vantrel_CoreDistribution=a:1,,2\n",
     {.schemas = {{"a", {}}}},
     {CoreInvalid("a:1,,2")}},
    {"an empty first core item",
     "Vantrel_CoreDistribution=a:,1\n",
     {.schemas = {{"a", {}}}},
     {CoreInvalid("a:,1")}},
    {"reading stops after the first bad entry",
     "Vantrel_CoreDistribution=a:x;b:y\n",
     {.schemas = {{"a", {}}, {"b", {}}}},
     {CoreInvalid("a:x")}},
    {"a negative core", "Vantrel_CoreDistribution=a:-1\n", {}, {CoreRange("a:-1")}},
    {"a core above 32 bits",
     "Vantrel_CoreDistribution=a:4294967296\n",
     {},
     {CoreRange("a:4294967296")}},
    {"a core above 64 bits",
     "Vantrel_CoreDistribution=a:18446744073709551616\n",
     {},
     {CoreRange("a:18446744073709551616")}},
    {"a trailing blank after a core",
     "Vantrel_CoreDistribution=a:1 \n",
     {.schemas = {{"a", {}}}},
     {CoreInvalid("a:1 ")}},
    {"a second ':' belongs to the list",
     "Vantrel_CoreDistribution=a:1:2\n",
     {},
     {CoreInvalid("a:1:2")}},
    {"an empty process name", "Vantrel_CoreDistribution=:1\n", {}, {CoreNoName(":1")}},
    {"an empty core list", "Vantrel_CoreDistribution=a:\n", {}, {CoreNoList("a:")}},
    {"double '=' in a core list",
     "Vantrel_CoreDistribution=a:1=2\n",
     {},
     {DoubleEquals("Vantrel_CoreDistribution")}},
    {"a bad core distribution leaves the groups alone",
     "Vantrel_CoreDistribution=a:1;b\nVantrel_ApplicationGroups=g:a\n",
     {.groups = {{"g", {"a"}}}, .schemas = {{"a", {}}}},
     {CoreNoColon("b")}},

    // Vantrel_ApplicationGroups.
    {"group trailing separators",
     "Vantrel_ApplicationGroups=g:a,b,;h:c;\n",
     {.groups = {{"g", {"a", "b"}}, {"h", {"c"}}}},
     {}},
    {"a repeated application is kept",
     "Vantrel_ApplicationGroups=g:a,a\n",
     {.groups = {{"g", {"a", "a"}}}},
     {}},
    {"a second ':' belongs to the application name",
     "Vantrel_ApplicationGroups=g:a:b\nVantrel_CoreDistribution=g:3\n",
     {.groups = {{"g", {"a:b"}}}, .schemas = {{"a:b", {3}}, {"a", {}}}},
     {}},
    {"a blank before a group name belongs to it",
     "Vantrel_ApplicationGroups= g:a\nVantrel_CoreDistribution=g:1; g:2\n",
     {.groups = {{" g", {"a"}}}, .schemas = {{"a", {2}}, {"g", {1}}, {" g", {2}}}},
     {}},
    {"two double-quote characters give no group", "Vantrel_ApplicationGroups=\"\"\n", {}, {}},
    {"an empty application name empties the groups",
     "Vantrel_ApplicationGroups=g:a,,b\nVantrel_CoreDistribution=g:1\n",
     {.schemas = {{"a", {}}, {"g", {1}}}},
     {GroupNoApplication("g:a,,b")}},
    {"an empty application name stops at once",
     "Vantrel_ApplicationGroups=g:,,b\n",
     {},
     {GroupNoApplication("g:,,b")}},
    {"an empty application list", "Vantrel_ApplicationGroups=g:\n", {}, {GroupNoList("g:")}},
    {"an empty group name", "Vantrel_ApplicationGroups=:a\n", {}, {GroupNoName(":a")}},
    {"a later group entry without ':' empties earlier groups",
     "Vantrel_ApplicationGroups=g:a;h;i:b\n",
     {},
     {GroupNoColon("h")}},
    {"an empty group entry", "Vantrel_ApplicationGroups=;g:a\n", {}, {GroupNoColon("")}},

    // Everything at once.
    {"every key set and valid",
     "# agent settings\n"
     "\n"
     "Vantrel_ShareCore=True\n"
     "Vantrel_ManagedProcessCpuQuotaPercentage=\"150\"\n"
     "Vantrel_ProcessExecutionTimeoutInSeconds=60\n"
     "Vantrel_CoreDistribution=worker:4,5;batch:6\n"
     "Vantrel_ProcessShutdownTimeoutInSeconds=\"2\"\n"
     "Vantrel_ApplicationGroups=batch:worker,cron\n"
     "Agent_OtherSetting=1\n",
     {.shareCore = true,
      .quota = 150,
      .execution = 60,
      .shutdown = 2,
      .groups = {{"batch", {"worker", "cron"}}},
      .schemas = {{"worker", {4, 5, 6}}, {"cron", {6}}, {"batch", {6}}, {"other", {}}}},
     {}},
};

// Runs the whole table in one test. The comparisons are EXPECT checks, so a mismatch is reported
// and the remaining checks and rows still run.
TEST(ConfigurationFile, EachCaseGivesItsSettingsAndRecords) {
  for (const auto& testCase : kCases) {
    // Failures from different rows point to the same source lines, so the trace adds the row's
    // name and its file text to tell them apart.
    SCOPED_TRACE("case: " + testCase.name + "\nfile:\n" + testCase.content);
    std::unique_ptr<Loaded> loaded;
    // A fatal check is needed here: if Load threw, loaded would stay null and the next line would
    // dereference it. The test therefore ends at the first row that throws, and later rows are not
    // run.
    ASSERT_NO_THROW(loaded = Load(testCase.content));
    const auto& configuration = *loaded->configuration;
    const auto& expected = testCase.expected;
    EXPECT_EQ(configuration.ShareCore(), expected.shareCore);
    EXPECT_EQ(configuration.ManagedProcessCpuQuotaPercentage(), expected.quota);
    EXPECT_EQ(configuration.ProcessExecutionTimeout(), Interfaces::Timeout{expected.execution});
    EXPECT_EQ(configuration.ProcessShutdownTimeout(), Interfaces::Timeout{expected.shutdown});
    EXPECT_EQ(configuration.ApplicationGroups(), expected.groups);
    // Just the processes named in the row are looked up. To require that a process has no cores,
    // the row must list it with an empty set, as {"c", {}} does; a row without schemas checks
    // none.
    for (const auto& [process, cores] : expected.schemas) {
      const auto schema = configuration.CoreAssignmentSchema(process);
      // Turning the schema into a set removes its unspecified order, but it also hides repeated
      // cores. The size comparison below makes up for that: a schema holding 1 and 1 would equal
      // the set {1}, yet its size 2 would differ from the set's 1.
      const std::set<std::uint32_t> asSet(schema.begin(), schema.end());
      EXPECT_EQ(asSet, cores) << "schema of \"" << process << "\"";
      EXPECT_EQ(schema.size(), asSet.size()) << "a core repeats in the schema of " << process;
    }
    // Compares the full list, so a missing, extra or reordered record fails the row.
    EXPECT_EQ(loaded->logger->records, testCase.records);
  }
}

// The value is the raw text after '=', including any quotes. The message is the complete exception
// text, which shows the value after its quotes are removed; the value "" therefore ends in "Got:
// ." with nothing between.
struct QuotaCase {
  std::string value;
  std::string message;
};

// The three texts are the beginnings of the quota errors; a row appends the value and a full stop.
// This one covers text that is not a number as well as text after a number. The trailing text is
// noticed before the sign matters: "-1x" gets this message, while "-1" gets the range message.
const std::string kQuotaExtra =
    "Vantrel_ManagedProcessCpuQuotaPercentage must be a positive integer with no extra "
    "characters. Got: ";
// Covers values outside an unsigned 32-bit integer, among them negative ones. The accepted values
// run from 1 to 4294967295.
const std::string kQuotaRange =
    "Vantrel_ManagedProcessCpuQuotaPercentage value is out of range. Got: ";
// A signed zero counts as zero, so "-0" gets this message and not the one for negative values,
// which are out of range.
const std::string kQuotaZero =
    "Vantrel_ManagedProcessCpuQuotaPercentage must be greater than 0. Got: ";

// Checks each rejected quota for the exception's exact type and its full text. Because typeid
// looks at the dynamic type of the caught reference, a different class derived from XRuntimeError
// would fail even with the right message.
TEST(ConfigurationFile, AnInvalidQuotaStopsConstruction) {
  const std::vector<QuotaCase> cases = {
      {"0", kQuotaZero + "0."},
      {"-0", kQuotaZero + "-0."},
      {"+0", kQuotaZero + "+0."},
      {"50%", kQuotaExtra + "50%."},
      {"50 ", kQuotaExtra + "50 ."},
      {"abc", kQuotaExtra + "abc."},
      {"\"\"", kQuotaExtra + "."},
      {"+ 5", kQuotaExtra + "+ 5."},
      {"0x10", kQuotaExtra + "0x10."},
      {"-1x", kQuotaExtra + "-1x."},
      {"-1", kQuotaRange + "-1."},
      {"4294967296", kQuotaRange + "4294967296."},
      {"18446744073709551616", kQuotaRange + "18446744073709551616."},
      // Too large for 64 bits is decided before the trailing text is looked at.
      {"99999999999999999999x", kQuotaRange + "99999999999999999999x."},
      // Wrapping modulo 2^64 would make this 1; a negative quota is never accepted.
      {"-18446744073709551615", kQuotaRange + "-18446744073709551615."},
  };
  for (const auto& quota : cases) {
    SCOPED_TRACE("quota value: [" + quota.value + "]");
    // New fakes for each row keep the records and the file of one row from reaching the next.
    auto fileSystem = std::make_shared<Testing::FakeFileSystem>();
    auto logger = std::make_shared<Testing::RecordingLogger>();
    fileSystem->AddFile(kPath, "Vantrel_ManagedProcessCpuQuotaPercentage=" + quota.value + "\n");
    try {
      Configuration::Configuration configuration(fileSystem, logger);
      // Reached when construction succeeds. It records a failure without leaving the test, so the
      // other values are still tried.
      ADD_FAILURE() << "no error";
    } catch (const Exceptions::XRuntimeError& error) {
      // Its own kind, so the launcher can point to vantrel-status --check.
      EXPECT_EQ(typeid(error), typeid(Exceptions::XInvalidSetting));
      EXPECT_EQ(std::string(error.what()), quota.message);
    }
    // The exception is the sole report of a bad quota; it must not be logged as well.
    EXPECT_THAT(logger->records, ::testing::IsEmpty());
  }
}

// The limits are unset by default; a value that is set must be a whole positive number, or the
// launcher refuses to start rather than run commands without the limit.
TEST(ConfigurationFile, JobLimitsAreWholePositiveNumbersOrStopConstruction) {
  // A row for the two job limits. An empty optional means the limit is unset, which differs from
  // 0, a value the reader refuses.
  struct LimitCase {
    std::string content;
    std::optional<std::uint32_t> memory;
    std::optional<std::uint32_t> tasks;
    std::string message;  // empty: accepted
  };
  // The key serves twice, to build the file text and to begin the expected message, so both change
  // together when the name does.
  const std::string memoryKey = "Vantrel_ManagedProcessMemoryLimitInMegabytes";
  const std::string taskKey = "Vantrel_ManagedProcessTaskLimit";
  // Limits follow the quota's strictness and not the time-outs' leniency: "64M" is refused, where
  // a time-out of "30s" would be read as 30. Quotes and a leading plus are fine, so "+2048" in
  // quotes gives 2048. A row setting one limit also checks that the other stays unset.
  const std::vector<LimitCase> cases = {
      {"", {}, {}, ""},
      {memoryKey + "=64\n" + taskKey + "=20\n", 64, 20, ""},
      {memoryKey + "=\"+2048\"\n", 2048, {}, ""},
      {taskKey + "=4294967295\n", {}, 4294967295u, ""},
      {memoryKey + "=0\n", {}, {}, memoryKey + " must be greater than 0. Got: 0."},
      {memoryKey + "=64M\n",
       {},
       {},
       memoryKey + " must be a positive integer with no extra characters. Got: 64M."},
      {taskKey + "=-1\n", {}, {}, taskKey + " value is out of range. Got: -1."},
      {taskKey + "=many\n",
       {},
       {},
       taskKey + " must be a positive integer with no extra characters. Got: many."},
  };
  for (const auto& limit : cases) {
    SCOPED_TRACE("file: [" + limit.content + "]");
    auto fileSystem = std::make_shared<Testing::FakeFileSystem>();
    auto logger = std::make_shared<Testing::RecordingLogger>();
    fileSystem->AddFile(kPath, limit.content);
    try {
      const Configuration::Configuration configuration(fileSystem, logger);
      // Getting here means the file was accepted, so a row that expects an error fails on its
      // non-empty message. The other direction is covered in the handler: an exception for an
      // accepted row is compared with the empty string and fails there, showing its text.
      EXPECT_EQ(limit.message, "") << "no error";
      EXPECT_EQ(configuration.ManagedProcessMemoryLimitInMegabytes(), limit.memory);
      EXPECT_EQ(configuration.ManagedProcessTaskLimit(), limit.tasks);
    } catch (const Exceptions::XRuntimeError& error) {
      EXPECT_EQ(std::string(error.what()), limit.message);
    }
    EXPECT_THAT(logger->records, ::testing::IsEmpty());
  }
}

// Three lines show where reading ends: the first logs a quotes warning, the second throws for
// quota 0, and the third would log an error for "maybe" if it were still read.
TEST(ConfigurationFile, AnInvalidQuotaStopsReadingAtItsLine) {
  auto fileSystem = std::make_shared<Testing::FakeFileSystem>();
  auto logger = std::make_shared<Testing::RecordingLogger>();
  fileSystem->AddFile(kPath,
                      "Foo=\"x\nVantrel_ManagedProcessCpuQuotaPercentage=0\n"
                      "Vantrel_ShareCore=maybe\n");
  EXPECT_THROW(Configuration::Configuration(fileSystem, logger), Exceptions::XRuntimeError);
  // The test holds its own reference to the logger, so the records outlive the failed
  // construction. Exactly one record proves both that the first line was handled and that the
  // third was not.
  EXPECT_EQ(logger->records, std::vector<std::string>{Quotes("Foo")});
}

TEST(ConfigurationConstruction, RejectsEmptyServicesFileSystemFirst) {
  auto fileSystem = std::make_shared<Testing::FakeFileSystem>();
  auto logger = std::make_shared<Testing::RecordingLogger>();
  // Takes any callable that builds a configuration, so each call below can pass its own
  // combination of null services. Another kind of exception is not caught here and fails the test
  // through the framework.
  const auto expectNull = [](auto build, const std::string& message) {
    try {
      build();
      ADD_FAILURE() << "no error for " << message;
    } catch (const Exceptions::XNullArgument& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  };
  // With both services null, the message tells which one is checked first. The later calls leave
  // out one service at a time and could not show that order.
  expectNull([] { Configuration::Configuration(nullptr, nullptr); },
             "Invalid argument: fileSystem. Reason: cannot be null");
  expectNull([&] { Configuration::Configuration(nullptr, logger); },
             "Invalid argument: fileSystem. Reason: cannot be null");
  expectNull([&] { Configuration::Configuration(fileSystem, nullptr); },
             "Invalid argument: logger. Reason: cannot be null");
}

// The strict mocks fail on any call without an expectation, so asking for ownership, following
// links, reading lines or logging would each break this test.
TEST(ConfigurationConstruction, AMissingFileGivesDefaultsAfterOnlyAnExistenceCheck) {
  auto fileSystem = std::make_shared<StrictMock<Testing::MockFileSystem>>();
  auto logger = std::make_shared<StrictMock<Testing::MockLogger>>();
  // WillOnce demands exactly one call, so a second existence check fails as well.
  EXPECT_CALL(*fileSystem, FileExists(Eq(kPath))).WillOnce(Return(false));
  const Configuration::Configuration configuration(fileSystem, logger);
  EXPECT_FALSE(configuration.ShareCore());
  EXPECT_EQ(configuration.ManagedProcessCpuQuotaPercentage(), 0u);
  EXPECT_EQ(configuration.ProcessExecutionTimeout(), Interfaces::Timeout{900});
  EXPECT_EQ(configuration.ProcessShutdownTimeout(), Interfaces::Timeout{5});
  EXPECT_TRUE(configuration.ApplicationGroups().empty());
  EXPECT_TRUE(configuration.CoreAssignmentSchema("a").empty());
}

TEST(ConfigurationConstruction, ReadsTheFileOnceAndLogsOnlyWarningsAndErrors) {
  auto fileSystem = std::make_shared<StrictMock<Testing::MockFileSystem>>();
  auto logger = std::make_shared<StrictMock<Testing::MockLogger>>();
  // Expectations are set before the configuration is constructed, because the constructor makes
  // the calls. On a strict mock a call that comes before its expectation would fail.
  EXPECT_CALL(*fileSystem, FileExists(Eq(kPath))).WillOnce(Return(true));
  // Who may write the file and its folder is asked before the file is read.
  EXPECT_CALL(*fileSystem, FindOwnership(::testing::_))
      .WillRepeatedly(Return(Interfaces::FileOwnership{0, 0644}));
  // An empty optional says that the path is no link, so there is no target whose folder would need
  // judging.
  EXPECT_CALL(*fileSystem, FindSymlinkTarget(Eq(kPath)))
      .WillOnce(Return(std::optional<std::filesystem::path>()));
  // The lines arrive already split and without line ends. They hold one good value, one warning
  // and one error, in contrast to the good line, for which no logger call is expected.
  EXPECT_CALL(*fileSystem, ReadLines(Eq(kPath)))
      .WillOnce(Return(std::vector<std::string>{"Vantrel_ShareCore=true", "Foo=\"x",
                                                "Vantrel_ProcessShutdownTimeoutInSeconds=x"}));
  // The builder's text starts with the recorded severity, but Warning receives the message alone.
  // The substr call drops the nine characters of "warning: "; the expectation for Error does the
  // same with its own prefix.
  EXPECT_CALL(*logger, Warning(Quotes("Foo").substr(std::string("warning: ").size())));
  EXPECT_CALL(*logger,
              Error(NotInteger(kShutdown, "x", "5").substr(std::string("error: ").size())));
  const Configuration::Configuration configuration(fileSystem, logger);
  // Queries answer from memory: the strict doubles fail on any further call.
  EXPECT_TRUE(configuration.ShareCore());
  EXPECT_TRUE(configuration.ShareCore());
}

// An agent file, or its folder, that a user other than root may write or that root does not own
// is refused, not applied: the text names it, says what is wrong and how to mend it. A file
// checked before it is put in place is not judged by where it lies, and a missing file still
// means defaults.
TEST(ConfigurationConstruction, AnAgentFileOthersMayWriteIsRefused) {
  // The common beginning of the refusals. What follows lists the faults: two faults of one object
  // are joined by "and", and the folder's come after the file's, separated by a semicolon.
  const std::string refused = kPath.string() + " is not applied: ";
  // Owner and mode for the file and for its folder; an empty error means the file is applied. What
  // counts in the mode are the write bits for group and others, 022 in octal: 0644 has neither,
  // 0620 has the group's, 0646 has the others'. The sticky bit does not excuse a folder, so 01777
  // is refused and shown as 1777. Modes need their leading zero to be octal literals.
  const struct TrustCase {
    const char* what;
    Interfaces::FileOwnership file;
    Interfaces::FileOwnership folder;
    std::string error;
  } cases[] = {
      {"root's, 0644 in a 0755 folder", {0, 0644}, {0, 0755}, ""},
      {"root's, 0600", {0, 0600}, {0, 0700}, ""},
      {"writable by all",
       {0, 0666},
       {0, 0755},
       refused + "it may be written by users other than root, mode 0666 (chmod go-w " +
           kPath.string() + ")"},
      {"writable by its group",
       {0, 0620},
       {0, 0755},
       refused + "it may be written by users other than root, mode 0620 (chmod go-w " +
           kPath.string() + ")"},
      {"another owner's",
       {1000, 0644},
       {0, 0755},
       refused + "it is owned by uid 1000, not by root (chown root " + kPath.string() + ")"},
      {"another owner's and writable by its group",
       {1000, 0664},
       {0, 0755},
       refused +
           "it is owned by uid 1000, not by root and may be written by users other than "
           "root, mode 0664 (chown root " +
           kPath.string() + " and chmod go-w " + kPath.string() + ")"},
      {"in a folder writable by all",
       {0, 0644},
       {0, 01777},
       refused + "its folder /etc/quorvane.d may be written by users other than root, mode "
                 "1777 (chmod go-w /etc/quorvane.d)"},
      {"in another owner's folder, writable by all",
       {0, 0646},
       {65534, 0755},
       refused + "it may be written by users other than root, mode 0646 (chmod go-w " +
           kPath.string() +
           "); its folder /etc/quorvane.d is owned by uid 65534, not by root (chown root "
           "/etc/quorvane.d)"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    auto fileSystem = std::make_shared<Testing::FakeFileSystem>();
    auto logger = std::make_shared<Testing::RecordingLogger>();
    fileSystem->AddFile(kPath, "Vantrel_ShareCore=true\n");
    fileSystem->SetOwnership(kPath, testCase.file.owner, testCase.file.mode);
    fileSystem->SetOwnership(kPath.parent_path(), testCase.folder.owner, testCase.folder.mode);
    if (testCase.error.empty()) {
      // The file sets the value to true while the default is false, so true proves the file was
      // really applied and not skipped.
      EXPECT_TRUE(Configuration::Configuration(fileSystem, logger).ShareCore());
    } else {
      try {
        Configuration::Configuration configuration(fileSystem, logger);
        // FAIL returns from the test function, so the first wrongly accepted row ends the test,
        // unlike ADD_FAILURE used elsewhere. The handler below names XInvalidSetting, so any other
        // exception type also ends the test as a failure.
        FAIL() << "applied";
      } catch (const Exceptions::XInvalidSetting& error) {
        EXPECT_EQ(error.what(), testCase.error);
      }
      // The file in place, however its name is spelt, is judged with the launcher's text.
      try {
        // The spelling reduces to the same path once "quorvane.d/.." and "." are dropped. The
        // expected text is unchanged and so names the plain path, not the spelling that was passed
        // in.
        Configuration::Configuration configuration(fileSystem, logger,
                                                   "/etc/quorvane.d/../quorvane.d/./agent.conf");
        FAIL() << "applied by another spelling";
      } catch (const Exceptions::XInvalidSetting& error) {
        EXPECT_EQ(error.what(), testCase.error);
      }
      // The row's own file owner and mode are given to a file outside the agent's folder. A file
      // of uid 1000 or with mode 0666, refused in place, has to be read normally here.
      fileSystem->AddFile("/root/new.conf", "Vantrel_ShareCore=true\n");
      fileSystem->SetOwnership("/root/new.conf", testCase.file.owner, testCase.file.mode);
      EXPECT_TRUE(Configuration::Configuration(fileSystem, logger, "/root/new.conf").ShareCore());
    }
    EXPECT_TRUE(logger->records.empty());
  }
  // No file is added this time, only its folder, with an owner and mode that would be refused if
  // there were a file in it. Construction must not throw, and the value stays at its default.
  auto fileSystem = std::make_shared<Testing::FakeFileSystem>();
  fileSystem->AddDirectory(kPath.parent_path());
  fileSystem->SetOwnership(kPath.parent_path(), 1000, 0777);
  EXPECT_FALSE(
      Configuration::Configuration(fileSystem, std::make_shared<Testing::RecordingLogger>())
          .ShareCore());
}

// A file linked into place is judged by the folders its links lead to as well: a user who may
// write one of them may put a file of their own where the link leads.
TEST(ConfigurationConstruction, AnAgentFileLinkedFromAFolderOthersMayWriteIsRefused) {
  // The links are pairs of link path and target. The member named open is a folder to make
  // writable by all, empty for none. The error is what follows "is not applied:", including its
  // leading blank; an empty one means the file is applied.
  const struct LinkCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;
    std::string open;
    std::string error;
  } cases[] = {
      {"linked from root's folder", {{kPath.string(), "/srv/conf/agent.conf"}}, "", ""},
      {"linked from a folder writable by all",
       {{kPath.string(), "/srv/conf/agent.conf"}},
       "/srv/conf",
       " the folder /srv/conf of its link target may be written by users other than root, mode "
       "0777 (chmod go-w /srv/conf)"},
      {"through a relative link to a link",
       {{kPath.string(), "../../srv/current/agent.conf"},
        {"/srv/current/agent.conf", "/srv/conf/agent.conf"}},
       "/srv/conf",
       " the folder /srv/conf of its link target may be written by users other than root, mode "
       "0777 (chmod go-w /srv/conf)"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    auto fileSystem = std::make_shared<Testing::FakeFileSystem>();
    // The content exists just at the final target, and the agent path is nothing but a link.
    // Reading true in the accepted row therefore shows that the link is followed.
    fileSystem->AddFile("/srv/conf/agent.conf", "Vantrel_ShareCore=true\n");
    // In the two-link row, "../../srv/current/agent.conf" is resolved from the link's folder
    // /etc/quorvane.d and gives /srv/current/agent.conf, which links on to /srv/conf/agent.conf.
    // The open folder is found only if the whole chain is followed.
    for (const auto& [link, target] : testCase.links) fileSystem->AddSymlink(link, target);
    // The owner stays root, so the mode is the single fault and the message has one reason.
    if (!testCase.open.empty()) fileSystem->SetOwnership(testCase.open, 0, 0777);
    auto logger = std::make_shared<Testing::RecordingLogger>();
    if (testCase.error.empty()) {
      EXPECT_TRUE(Configuration::Configuration(fileSystem, logger).ShareCore());
      continue;
    }
    try {
      Configuration::Configuration configuration(fileSystem, logger);
      FAIL() << "applied";
    } catch (const Exceptions::XInvalidSetting& error) {
      // The message starts with the agent path even though the fault lies at the target; the
      // target's folder is named in the reason.
      EXPECT_EQ(error.what(), kPath.string() + " is not applied:" + testCase.error);
    }
  }
}

// A file checked before it is put in place is read instead of the agent file, never beside it.
TEST(ConfigurationConstruction, AGivenPathIsReadInPlaceOfTheAgentFile) {
  auto fileSystem = std::make_shared<Testing::FakeFileSystem>();
  auto logger = std::make_shared<Testing::RecordingLogger>();
  fileSystem->AddFile(kPath, "Vantrel_ShareCore=true\n");
  fileSystem->AddFile("/root/new.conf", "Vantrel_CoreDistribution=a:1,2\nVantrel_ShareCore=x\n");
  // Any read of the agent file now throws, so falling back to it or merging it with the given file
  // would fail the test instead of passing unnoticed.
  fileSystem->FailOn("read", kPath,
                     std::make_exception_ptr(Exceptions::XRuntimeError("agent file was read")));
  const Configuration::Configuration configuration(fileSystem, logger, "/root/new.conf");
  // False has two sides here: the agent file's true was not taken over, and the given file's
  // invalid "x" fell back to the default.
  EXPECT_FALSE(configuration.ShareCore());
  // Cores are kept in the order of the file. If the entry were missing, at() would throw and fail
  // the test.
  EXPECT_EQ(configuration.CoreDistribution().at("a"), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(logger->records, std::vector<std::string>{ShareCoreError("x")});

  // A given path that does not exist yields the defaults and not the agent file's settings; the
  // failure set up above would surface if that file were read.
  const Configuration::Configuration missing(fileSystem, logger, "/root/missing.conf");
  EXPECT_EQ(missing.ProcessExecutionTimeout(), Interfaces::Timeout{900});
  EXPECT_TRUE(missing.CoreDistribution().empty());
}

TEST(ConfigurationConstruction, FileSystemErrorsPassUnchanged) {
  // Pairs the operation that is to fail with the exception it throws. The different types and
  // texts show that the constructor does not translate or wrap one kind while letting another
  // through.
  const std::vector<std::pair<std::string, std::exception_ptr>> failures = {
      {"read", std::make_exception_ptr(
                   Exceptions::XRuntimeError("Failed to open file: " + kPath.string()))},
      {"read", std::make_exception_ptr(Exceptions::XInvalidArgument(
                   kPath.string(), "The file specified doesn't exist"))},
      {"read", std::make_exception_ptr(Exceptions::SystemErrorFromErrno(EIO, "Failed to read"))},
      {"exists", std::make_exception_ptr(Exceptions::SystemErrorFromErrno(
                     EACCES, "Error checking if file: " + kPath.string() + ", exists. Error:x"))},
  };
  for (const auto& [kind, failure] : failures) {
    std::string expectedText;
    // A pointer is used because type_info cannot be copied. It remains valid after the handler
    // ends, since type_info objects live as long as the program.
    const std::type_info* expectedType = nullptr;
    try {
      // An exception_ptr gives no direct access to its object, so it is rethrown once to learn the
      // text and the dynamic type to expect.
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      expectedText = error.what();
      expectedType = &typeid(error);
    }
    SCOPED_TRACE(kind + ": " + expectedText);
    auto fileSystem = std::make_shared<Testing::FakeFileSystem>();
    auto logger = std::make_shared<Testing::RecordingLogger>();
    fileSystem->AddFile(kPath, "Vantrel_ShareCore=true\n");
    // The file was added first, so that the existence check succeeds and a failure of kind "read"
    // is actually reached.
    fileSystem->FailOn(kind, kPath, failure);
    try {
      Configuration::Configuration configuration(fileSystem, logger);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
      // Compares the exact type, so an exception wrapped in another class or sliced to a base
      // class fails even if its text is the same.
      EXPECT_EQ(typeid(error), *expectedType);
      EXPECT_EQ(std::string(error.what()), expectedText);
    }
    EXPECT_THAT(logger->records, ::testing::IsEmpty());
  }
}

// Owning the object through the interface makes reset() delete it by a base pointer, which is well
// defined only with a virtual destructor. The reference counts show that the members of the
// derived class were released.
TEST(ConfigurationConstruction, DestroyingThroughTheInterfaceReleasesTheServices) {
  auto fileSystem = std::make_shared<Testing::FakeFileSystem>();
  auto logger = std::make_shared<Testing::RecordingLogger>();
  std::unique_ptr<Interfaces::IConfiguration> configuration =
      std::make_unique<Configuration::Configuration>(fileSystem, logger);
  // One reference belongs to the test and one to the configuration. After the reset the count has
  // to fall back to 1; a leaked reference would leave it higher.
  EXPECT_EQ(fileSystem.use_count(), 2);
  configuration.reset();
  EXPECT_EQ(fileSystem.use_count(), 1);
  EXPECT_EQ(logger.use_count(), 1);
}

// Vantrel_ReserveSmtSiblings reads as Vantrel_ShareCore does: true or false in any case, false
// by default and, with an error, for anything else.
TEST(ConfigurationReserveSmtSiblings, ReadsTrueOrFalse) {
  // Each row holds the file text, the expected flag and the expected records. The empty file
  // checks the default, and "yes" checks that no other word for true is accepted.
  const std::vector<std::tuple<std::string, bool, std::vector<std::string>>> cases = {
      {"", false, {}},
      {"Vantrel_ReserveSmtSiblings=true\n", true, {}},
      {"Vantrel_ReserveSmtSiblings=\"TRUE\"\n", true, {}},
      {"Vantrel_ReserveSmtSiblings=false\n", false, {}},
      {"Vantrel_ReserveSmtSiblings=yes\n",
       false,
       {"error: Vantrel_ReserveSmtSiblings expects 'true' or 'false'. Got: yes. Defaulting to "
        "'false'."}},
  };
  for (const auto& [content, reserve, records] : cases) {
    SCOPED_TRACE(content);
    const auto loaded = Load(content);
    EXPECT_EQ(loaded->configuration->ReserveSmtSiblings(), reserve);
    // The two flags have similar names and rules, so this makes sure that setting one does not
    // switch on the other.
    EXPECT_FALSE(loaded->configuration->ShareCore());
    EXPECT_EQ(loaded->logger->records, records);
  }
}

}  // namespace
