/*
 * Checks the text format of the per-core registry files and the scan that weeds out entries whose
 * process is gone. Scan tests put lines into a fake file system and processes into a fake process
 * manager, then go through ScanUnderLocks, which takes the core locks, runs the scan and hands
 * back its result or its error. They compare both the returned entries and the file content, since
 * a dropped entry has to vanish from both. The fake's operation log shows whether a file was
 * written at all.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>

#include "cores/ManagedProcessRegistry.h"
#include "exceptions/XInvalidArgument.h"
#include "exceptions/XRuntimeError.h"
#include "exceptions/XSystemError.h"
#include "tests/support/FakeFileSystem.h"
#include "tests/support/FakeProcessManager.h"
#include "tests/support/RecordingLogger.h"

namespace {

using Registry::ManagedProcessInfo;

// Stands for the executable of a child that is registered but has not yet executed its command.
constexpr const char* Launcher = "/usr/local/bin/vantrel";
constexpr int SelfPid = 4242;

// ScanCoreManagedProcesses as a launcher calls it, under the lock of every core; the operation
// log keeps what the scan itself did.
Registry::CoreScan ScanUnderLocks(Testing::FakeFileSystem& fileSystem,
                                  const Testing::FakeProcessManager& processes,
                                  const std::vector<std::uint32_t>& cores,
                                  const Registry::CountedNames* counted = nullptr) {
  static Testing::RecordingLogger logger;
  // Growing a deque at its end leaves references to its elements valid, so the pointers stored in
  // held keep pointing at live locks. A vector would move its elements when it grows and leave
  // them dangling.
  std::deque<Registry::FileLock> locks;
  Registry::LockedRegistries held;
  for (const auto core : cores) {
    // A repeated core is locked once: {3, 5, 3} takes two locks, while the scan still receives all
    // three numbers.
    if (held.contains(core)) continue;
    locks.emplace_back(fileSystem, logger, Registry::CoreFilePath(core),
                       std::chrono::steady_clock::now() + std::chrono::seconds(5));
    held[core] = &locks.back();
  }
  // Forgets what opening and locking the files logged, so that the log starts with the scan.
  fileSystem.operations.clear();
  // Releasing the locks adds operations of its own to the log. It is therefore copied first, the
  // locks are dropped, and the copy is put back.
  const auto keepScanOperations = [&] {
    const auto operations = fileSystem.operations;
    locks.clear();
    fileSystem.operations = operations;
  };
  // Both ways out restore the log. Without the catch, the locks would be released during unwinding
  // and their operations would show up in tests that expect an empty log after an error. The
  // rethrow keeps the exception's type for the caller.
  try {
    auto scan = Registry::ScanCoreManagedProcesses(processes, cores, held, nullptr, counted);
    keepScanOperations();
    return scan;
  } catch (...) {
    keepScanOperations();
    throw;
  }
}

TEST(RegistryNamesTest, BasenameCoreFileAndLines) {
  // The base name is what follows the last slash, so a path that ends in a slash has an empty one.
  const std::vector<std::pair<std::string, std::string>> basenames = {{"/usr/bin/sleep", "sleep"},
                                                                      {"sleep", "sleep"},
                                                                      {"/usr/bin/", ""},
                                                                      {"/", ""},
                                                                      {"./x", "x"},
                                                                      {"a:b", "a:b"}};
  for (const auto& [path, expected] : basenames) {
    EXPECT_EQ(Registry::GetBasename(path), expected) << path;
  }
  EXPECT_EQ(Registry::CoreFilePath(3), "/tmp/core_pids_3.lock");
  // The core number is printed as unsigned; as a signed 32-bit value this one would come out as
  // -2.
  EXPECT_EQ(Registry::CoreFilePath(4294967294u), "/tmp/core_pids_4294967294.lock");
  // Writing does not validate: pid -5 is written as it stands, although ParseRegistryLine drops a
  // negative pid.
  EXPECT_EQ(Registry::ToLines({{812, "sleep", 907}, {-5, "", 18446744073709551615u}}),
            (std::vector<std::string>{"sleep:812:907", ":-5:18446744073709551615"}));
  // Names are compared whole, so sleepy does not count as sleep and the result is 2, not 3.
  EXPECT_EQ(Registry::CountProcessesByName(
                {{1, "sleep", 1}, {2, "cat", 1}, {3, "sleep", 1}, {4, "sleepy", 1}}, "sleep"),
            2u);
  EXPECT_EQ(Registry::CountProcessesByName({}, "sleep"), 0u);
  // Colons separate fields and line breaks separate entries, so a name holding either would
  // corrupt the file; each such character becomes an underscore.
  EXPECT_EQ(Registry::RegistryName("a:b\nc\rd"), "a_b_c_d");
  EXPECT_EQ(Registry::RegistryName("sleep"), "sleep");
  // Round trip of a hostile name: the line is x_y_z_1_2:5:9, with exactly two colons. Unreplaced,
  // the extra colons would make the parser drop it, as it does a:12:34:56.
  EXPECT_EQ(Registry::ParseRegistryLine(
                Registry::ToLines({{5, Registry::RegistryName("x:y\nz:1:2"), 9}})[0]),
            (ManagedProcessInfo{5, "x_y_z_1_2", 9}));
}

TEST(RegistryLineTest, ParsesOrDrops) {
  struct Case {
    std::string line;
    // No value means the line is dropped; the parser reports no error.
    std::optional<ManagedProcessInfo> expected;
  };
  // Only lines as launchers write them are read: plain digits, a pid within 1 to 2147483647.
  const std::vector<Case> cases = {
      {"sleep:812:907", ManagedProcessInfo{812, "sleep", 907}},
      {"a:1", std::nullopt},
      {"a", std::nullopt},
      {"", std::nullopt},
      {":12:34", ManagedProcessInfo{12, "", 34}},
      {"a:2147483647:0", ManagedProcessInfo{2147483647, "a", 0}},
      {"a:12:18446744073709551615", ManagedProcessInfo{12, "a", 18446744073709551615u}},
      {"a:007:034", ManagedProcessInfo{7, "a", 34}},
      {"a:12:34:56", std::nullopt},
      {"a: +12:34", std::nullopt},
      {"a:  12:34", std::nullopt},
      {"a:+12:34", std::nullopt},
      {"a:-1:34", std::nullopt},
      {"a:0:34", std::nullopt},
      {"a:12abc:34", std::nullopt},
      {"a:12:34 junk", std::nullopt},
      {"a:12:34\r", std::nullopt},
      {"a:abc:34", std::nullopt},
      {"a::34", std::nullopt},
      {"a:12:", std::nullopt},
      {"a:12:-1", std::nullopt},
      {"a:2147483648:1", std::nullopt},
      {"a:4294967297:1", std::nullopt},
      {"a:9223372036854775808:1", std::nullopt},
      {"a:12:18446744073709551616", std::nullopt},
      {"a:12:000000000000000000001", ManagedProcessInfo{12, "a", 1}},
  };
  // The numeric cases sit on the limits. 2147483648 is one past the largest pid, 4294967297 would
  // turn into pid 1 if cut to 32 bits, and 18446744073709551616 is one past the largest start
  // time. Many leading zeros still read as 1, so the value is bounded and not the number of
  // digits.
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(Registry::ParseRegistryLine(line), expected) << "line: '" << line << "'";
  }
}

// One registry line scanned on its own: whether it survives the scan and the rewrite.
TEST(RegistryScanTest, KeepsOnlyEntriesOfTheRecordedProcess) {
  using Setup = std::function<void(Testing::FakeProcessManager&)>;
  // An I/O error ends a scan, so planting it on a query that must not be made turns such a query
  // into a failing case.
  const auto systemError = std::make_exception_ptr(
      Exceptions::XSystemError(std::make_error_code(std::errc::io_error), "stat"));
  struct Case {
    const char* what;
    std::string line;
    Setup setup;
    // True when the entry is returned and its line stays in the file; false when both are gone.
    bool active;
  };
  const std::vector<Case> cases = {
      {"running as recorded", "sleep:10:100",
       [](auto& p) { p.AddProcess(10, "/usr/bin/sleep", 100); }, true},
      {"ended", "sleep:10:100",
       [](auto& p) {
         p.AddProcess(10, "/usr/bin/sleep", 100);
         p.EndProcess(10);
       },
       false},
      {"never known", "sleep:10:100", [](auto&) {}, false},
      {"pid reused later, by any program", "sleep:10:100",
       [](auto& p) { p.AddProcess(10, "/usr/bin/sleep", 101); }, false},
      {"started through a link of another name", "nap:10:100",
       [](auto& p) { p.AddProcess(10, "/usr/bin/sleep", 100); }, true},
      {"a shell running dash", "sh:10:100", [](auto& p) { p.AddProcess(10, "/usr/bin/dash", 100); },
       true},
      {"a script running as its interpreter", "job.py:10:100",
       [](auto& p) { p.AddProcess(10, "/usr/bin/python3.11", 100); }, true},
      {"fresh registration still running the launcher", "sleep:20:300",
       [](auto& p) { p.AddProcess(20, Launcher, 300); }, true},
      {"executable deleted while it runs", "sleep:10:100",
       [](auto& p) { p.AddProcess(10, "/usr/bin/sleep (deleted)", 100); }, true},
      {"pid 0", "sleep:0:1", [](auto&) {}, false},
      {"pid -1", "sleep:-1:1", [](auto&) {}, false},
      {"start time query fails at run time", "sleep:10:100",
       [](auto& p) {
         p.AddProcess(10, "/usr/bin/sleep", 100);
         p.FailOn("startTime", 10, std::make_exception_ptr(Exceptions::XRuntimeError("gone")));
       },
       false},
      {"start time query refused", "sleep:10:100",
       [](auto& p) {
         p.AddProcess(10, "/usr/bin/sleep", 100);
         p.FailOn("startTime", 10,
                  std::make_exception_ptr(Exceptions::XInvalidArgument("pid", "gone")));
       },
       false},
      {"identity unreadable (another user's process)", "sleep:10:100",
       [](auto& p) {
         p.AddProcess(10, "/usr/bin/sleep", 100);
         // Refused permission counts as "not the recorded process" and drops the line, unlike an
         // I/O error, which ends the scan.
         p.FailOn("startTime", 10,
                  std::make_exception_ptr(
                      Exceptions::XSystemError(std::make_error_code(std::errc::permission_denied),
                                               "Failed to open: /proc/10/stat")));
       },
       false},
      {"start time not permitted", "sleep:10:100",
       [](auto& p) {
         p.AddProcess(10, "/usr/bin/sleep", 100);
         // EPERM is a different code from the EACCES behind permission_denied, so it needs a case
         // of its own.
         p.FailOn("startTime", 10,
                  std::make_exception_ptr(Exceptions::SystemErrorFromErrno(EPERM, "stat")));
       },
       false},
      {"dead: the start time is not asked", "sleep:10:100",
       [&](auto& p) {
         p.AddProcess(10, "/usr/bin/sleep", 100);
         p.EndProcess(10);
         p.FailOn("startTime", 10, systemError);
       },
       false},
      {"the executable is never asked", "sleep:10:100",
       [&](auto& p) {
         p.AddProcess(10, "/usr/bin/sleep", 100);
         p.FailOn("executable", 10, systemError);
       },
       true},
      {"unparsable", "sleep:ten:100", [](auto& p) { p.AddProcess(10, "/usr/bin/sleep", 100); },
       false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(std::string(testCase.what) + ": '" + testCase.line + "'");
    // New fakes for every case keep planted failures and processes from reaching the next one.
    Testing::FakeFileSystem fileSystem;
    Testing::FakeProcessManager processes;
    processes.AddProcess(SelfPid, Launcher, 700);
    processes.SetCurrentPid(SelfPid);
    testCase.setup(processes);
    fileSystem.AddFile(Registry::CoreFilePath(7), testCase.line + "\n");

    const auto scan = ScanUnderLocks(fileSystem, processes, {7});

    ASSERT_EQ(scan.size(), 1u);
    EXPECT_EQ(scan.at(7).size(), testCase.active ? 1u : 0u);
    EXPECT_EQ(fileSystem.Content(Registry::CoreFilePath(7)),
              testCase.active ? testCase.line + "\n" : "");
  }
}

// Only a file that lost lines is rewritten; one that holds just live entries is left alone.
TEST(RegistryScanTest, KeepsFileOrderAndRewritesOnlyFilesThatLostLines) {
  Testing::FakeFileSystem fileSystem;
  Testing::FakeProcessManager processes;
  processes.AddProcess(10, "/usr/bin/sleep", 100);
  processes.AddProcess(11, "/bin/cat", 5);
  const auto path3 = Registry::CoreFilePath(3);
  const auto path5 = Registry::CoreFilePath(5);
  // Lines two and three go: one does not parse, and pid 12 does not exist.
  fileSystem.AddFile(path3, "cat:11:5\ngarbage\nsleep:12:1\nsleep:10:100\n");
  fileSystem.AddFile(path5, "");

  const auto scan = ScanUnderLocks(fileSystem, processes, {3, 5, 3});

  EXPECT_EQ(scan.size(), 2u);
  // Entries come in file order, so pid 11 stands before pid 10.
  EXPECT_EQ(scan.at(3), (std::vector<ManagedProcessInfo>{{11, "cat", 5}, {10, "sleep", 100}}));
  EXPECT_TRUE(scan.at(5).empty());
  EXPECT_EQ(fileSystem.Content(path3), "cat:11:5\nsleep:10:100\n");
  // One write in total: core 3 is rewritten once although it was asked for twice, and the empty
  // file of core 5 is not touched.
  EXPECT_EQ(fileSystem.operations, (std::vector<Testing::FakeFileSystem::Operation>{
                                       {"write", path3, "cat:11:5\nsleep:10:100\n"}}));
}

// A scan with counted names checks the identity of their entries only; of any other entry it
// asks just whether its pid exists, so a reused pid of another name stays until it is gone or a
// launch that counts that name looks.
TEST(RegistryScanTest, ChecksTheIdentityOfCountedNamesOnly) {
  Testing::FakeFileSystem fileSystem;
  Testing::FakeProcessManager processes;
  processes.AddProcess(10, "/usr/bin/sleep", 100);
  processes.AddProcess(11, "/bin/cat", 5);
  processes.AddProcess(12, "/usr/bin/make", 6);
  // Pid 11 runs with start time 5 while its line says 4, so an identity check would already drop
  // it; the planted failure covers the query itself.
  processes.FailOn("startTime", 11,
                   std::make_exception_ptr(std::runtime_error("identity of an uncounted name")));
  const auto path = Registry::CoreFilePath(3);
  // cat 11 is another process now, cat 13 is gone; make 12 ended, make 14 never ran and the pid
  // of sleep 10 was reused.
  fileSystem.AddFile(path, "cat:11:4\nmake:12:6\ncat:13:7\nsleep:10:99\nmake:14:1\n");
  processes.EndProcess(12);
  const Registry::CountedNames counted{"sleep", "make"};

  const auto scan = ScanUnderLocks(fileSystem, processes, {3}, &counted);

  // The stale cat entry is returned as well, so a result may hold uncounted names whose identity
  // nobody checked.
  EXPECT_EQ(scan.at(3), (std::vector<ManagedProcessInfo>{{11, "cat", 4}}));
  EXPECT_EQ(fileSystem.Content(path), "cat:11:4\n");
}

TEST(RegistryScanTest, OtherErrorsEndTheScanAndLeaveTheFile) {
  Testing::FakeFileSystem fileSystem;
  Testing::FakeProcessManager processes;
  processes.AddProcess(10, "/usr/bin/sleep", 100);
  processes.FailOn("startTime", 10,
                   std::make_exception_ptr(Exceptions::XSystemError(
                       std::make_error_code(std::errc::io_error), "Failed to parse")));
  const auto path = Registry::CoreFilePath(3);
  // Pid 9 does not exist, so its line is due to go before pid 10 raises the error. That it is
  // still there afterwards shows that nothing is written until the whole file has been judged.
  fileSystem.AddFile(path, "sleep:9:1\nsleep:10:100\n");

  try {
    ScanUnderLocks(fileSystem, processes, {3});
    FAIL() << "the system error was swallowed";
  } catch (const Exceptions::XSystemError& error) {
    EXPECT_EQ(error.code(), std::make_error_code(std::errc::io_error));
    // The text is the message followed by the description of the error code, as std::system_error
    // builds it.
    EXPECT_STREQ(error.what(), "Failed to parse: Input/output error");
  }
  EXPECT_EQ(fileSystem.Content(path), "sleep:9:1\nsleep:10:100\n");
  EXPECT_TRUE(fileSystem.operations.empty());
}

// The file is read through its lock; a read that fails is the scan's error, and a core whose
// lock the caller does not hold is never read at all.
TEST(RegistryScanTest, ReadErrorsPassAndACoreWithoutItsLockIsRefused) {
  Testing::FakeFileSystem fileSystem;
  Testing::FakeProcessManager processes;
  const auto path = Registry::CoreFilePath(1);
  fileSystem.FailOn("read", path,
                    std::make_exception_ptr(Exceptions::XRuntimeError("Failed to read file: x")));
  EXPECT_THROW(ScanUnderLocks(fileSystem, processes, {1}), Exceptions::XRuntimeError);
  // Calls the scan directly with no locks held, because ScanUnderLocks would take the missing one.
  EXPECT_THROW(Registry::ScanCoreManagedProcesses(processes, {2}, {}),
               Exceptions::XInvalidArgument);
}

}  // namespace
