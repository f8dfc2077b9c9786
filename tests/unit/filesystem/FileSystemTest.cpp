#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "exceptions/XInvalidArgument.h"
#include "exceptions/XSystemError.h"
#include "exceptions/XTimeoutError.h"
#include "filesystem/FileSystem.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

namespace {
// Descriptors of every exclusive-lock attempt, so tests can count the attempts the service
// makes without a seam in the service itself.
std::vector<int> gLockAttempts;
// Shared-lock attempts since the last clear of gLockAttempts.
long gSharedLockAttempts = 0;
}  // namespace

// Interposes the C library's flock for the service code linked into this executable.
extern "C" int flock(int fd, int operation) {
  using Flock = int (*)(int, int);
  // RTLD_NEXT looks past this executable to the next definition, the one in the C library. A plain
  // call to flock here would call this function again without end. The static keeps the result, so
  // the lookup happens once.
  static const auto realFlock = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
  // The operation is a set of bits, so it is masked and not compared: LOCK_EX | LOCK_NB is 2 | 4 =
  // 6, and 6 & 2 is not 0. Counting before the real call includes attempts that fail, and an
  // unlock raises neither counter.
  if ((operation & LOCK_EX) != 0) gLockAttempts.push_back(fd);
  if ((operation & LOCK_SH) != 0) ++gSharedLockAttempts;
  return realFlock(fd, operation);
}

namespace {

// Returns a copy of the error, so a test can check type, code and text after the throw. An action
// that throws nothing gives nullopt, and an exception of an unrelated type passes through and
// fails the test.
template <typename Error, typename Action>
std::optional<Error> Caught(Action&& action) {
  try {
    action();
  } catch (const Error& error) {
    return error;
  }
  return std::nullopt;
}

// Comparing against this checks both the number and the system category of an error code.
std::error_code SystemCode(int errnoValue) {
  return std::error_code(errnoValue, std::system_category());
}

// What a failed call's XSystemError reads: the fixed text, then the errno's description.
std::string SystemText(const std::string& message, int errnoValue) {
  return message + ": " + SystemCode(errnoValue).message();
}

std::string MissingFileText(const fs::path& path) {
  return "Invalid argument: " + path.string() + ". Reason: The file specified doesn't exist";
}

// Counts by descriptor number. A number that is closed and handed out again would add its attempts
// to the old ones, so tests must keep the numbers they compare distinct.
long AttemptsOn(int fd) { return std::count(gLockAttempts.begin(), gLockAttempts.end(), fd); }

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "vantrel_fs_XXXXXX";
    // mkdtemp writes the chosen name over the six X characters in place, so it needs a mutable
    // string, and root can be taken from it only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    root = pattern;
    // The counters are globals and outlive a fixture, so attempts of an earlier test would
    // otherwise be counted here.
    gLockAttempts.clear();
    gSharedLockAttempts = 0;
  }

  void TearDown() override {
    // A test that closes one of these descriptors itself must also erase it from the list.
    // Otherwise the number is closed a second time, when it may already belong to something else.
    for (int fd : openedDescriptors) close(fd);
    std::error_code ignored;
    // The overload with an error code does not throw on a file-system error, so a failed removal
    // cannot turn a passed test into a failed one.
    fs::remove_all(root, ignored);
  }

  // Also rewrites an existing file: the stream truncates it in place, so descriptors already open
  // on it see the new content.
  fs::path MakeFile(const std::string& name, const std::string& content = "", mode_t mode = 0644) {
    const fs::path path = root / name;
    // The temporary stream is flushed and closed at the end of this statement, before the mode
    // changes. A mode without write permission therefore does not hinder the writing.
    std::ofstream(path, std::ios::binary) << content;
    // An explicit chmod gives exactly the requested mode, whereas the mode of a newly created file
    // depends on the umask.
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << std::strerror(errno);
    return path;
  }

  fs::path MakeDirectory(const std::string& name) {
    const fs::path path = root / name;
    fs::create_directory(path);
    return path;
  }

  // The target is stored as given and need not exist, which is how the tests make dangling links
  // and loops.
  fs::path MakeLink(const std::string& name, const fs::path& target) {
    const fs::path path = root / name;
    fs::create_symlink(target, path);
    return path;
  }

  // Reads without the service under test, so an error in its reading cannot hide an error in its
  // writing.
  static std::string Content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // Opens through the service and closes in TearDown, so a failing assertion leaks nothing.
  int Open(const fs::path& path) {
    const int fd = fileSystem.FileOpen(path);
    openedDescriptors.push_back(fd);
    return fd;
  }

  // The descriptor number the next open would get: equal before and after a refused
  // FileOpen only if the refusal closed what it opened.
  static int NextFreeDescriptor() {
    // open returns the lowest free number, so a descriptor left open by a refusal would shift the
    // result.
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
  }

  FileSystem::FileSystem fileSystem;
  fs::path root;
  std::vector<int> openedDescriptors;
};

// ---- FileExists, ReadSymlink -------------------------------------------------------------

TEST_F(FileSystemTest, FileExistsFollowsLinksAndCountsDanglingOnesAsMissing) {
  // The last path below goes through a regular file. That lookup fails with ENOTDIR, which also
  // counts as missing and does not throw.
  const auto file = MakeFile("file");
  EXPECT_TRUE(fileSystem.FileExists(file));
  EXPECT_TRUE(fileSystem.FileExists(root));
  EXPECT_TRUE(fileSystem.FileExists(MakeLink("to-file", file)));
  EXPECT_FALSE(fileSystem.FileExists(root / "missing"));
  EXPECT_FALSE(fileSystem.FileExists(MakeLink("dangling", root / "missing")));
  EXPECT_FALSE(fileSystem.FileExists(file / "below-a-file"));
}

TEST_F(FileSystemTest, FileExistsThrowsTheQueryErrorForALinkLoop) {
  // The link names itself, so following it never ends and the lookup stops with ELOOP. This is
  // neither a yes nor a no, hence the exception.
  const auto loop = MakeLink("loop", "loop");
  const auto error = Caught<Exceptions::XSystemError>([&] { (void)fileSystem.FileExists(loop); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), std::errc::too_many_symbolic_link_levels);
  // Just the beginning is compared, because the rest of the text comes from the standard library
  // and may be worded differently.
  EXPECT_THAT(error->what(), StartsWith("Error checking if file: " + loop.string() +
                                        ", exists. Error:filesystem error"));
  EXPECT_THAT(error->what(), HasSubstr(std::strerror(ELOOP)));
}

TEST_F(FileSystemTest, ReadSymlinkReturnsTheTargetAsStored) {
  MakeFile("target");
  // The result stays relative: it is neither joined to the directory of the link nor turned into
  // an absolute path.
  EXPECT_EQ(fileSystem.ReadSymlink(MakeLink("relative", "target")), fs::path("target"));
  EXPECT_EQ(fileSystem.ReadSymlink(MakeLink("absolute", root / "target")), root / "target");
}

// The two refusals differ in type. A missing path is an invalid argument, while an existing path
// that is not a link carries the EINVAL of the failed read.
TEST_F(FileSystemTest, ReadSymlinkRefusesMissingPathsAndNonLinks) {
  const auto missing = root / "missing";
  const auto invalid =
      Caught<Exceptions::XInvalidArgument>([&] { (void)fileSystem.ReadSymlink(missing); });
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->what(), MissingFileText(missing));

  const auto file = MakeFile("file");
  const auto error = Caught<Exceptions::XSystemError>([&] { (void)fileSystem.ReadSymlink(file); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), std::errc::invalid_argument);
  EXPECT_THAT(error->what(),
              StartsWith("Failed to read symbolic link: " + file.string() + ". Error: "));
}

// A link's target as stored, however long; nothing for a file that is no link or a path that
// is not there, and the system's reason for anything else.
TEST_F(FileSystemTest, FindSymlinkTargetTellsLinksFromEverythingElse) {
  MakeFile("target");
  EXPECT_EQ(fileSystem.FindSymlinkTarget(MakeLink("relative", "target")), fs::path("target"));
  const auto deep = root / (std::string(300, 'd') + "/" + std::string(200, 'e'));
  EXPECT_EQ(fileSystem.FindSymlinkTarget(MakeLink("long", deep)), deep);
  EXPECT_EQ(fileSystem.FindSymlinkTarget(MakeFile("file")), std::nullopt);
  EXPECT_EQ(fileSystem.FindSymlinkTarget(root / "missing"), std::nullopt);
  const auto error = Caught<Exceptions::XSystemError>(
      [&] { (void)fileSystem.FindSymlinkTarget(root / "file" / "below"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), std::errc::not_a_directory);
  EXPECT_THAT(error->what(), StartsWith("Failed to read symbolic link: "));
}

// A directory's mark is read back as set; a link is never followed, and a missing path or name
// answers nothing instead of throwing.
TEST_F(FileSystemTest, ExtendedAttributesOfADirectoryAndNotThroughALink) {
  const auto directory = MakeDirectory("job");
  if (!fileSystem.SetExtendedAttribute(directory, "user.vantrel.launcher", "650")) {
    GTEST_SKIP() << "this file system keeps no user attributes";
  }
  EXPECT_EQ(fileSystem.FindExtendedAttribute(directory, "user.vantrel.launcher"), "650");
  EXPECT_EQ(fileSystem.FindExtendedAttribute(directory, "user.other"), std::nullopt);
  const auto link = MakeLink("to-job", directory);
  EXPECT_EQ(fileSystem.FindExtendedAttribute(link, "user.vantrel.launcher"), std::nullopt);
  EXPECT_FALSE(fileSystem.SetExtendedAttribute(link, "user.vantrel.launcher", "1"));
  EXPECT_EQ(fileSystem.FindExtendedAttribute(directory, "user.vantrel.launcher"), "650");
  EXPECT_FALSE(fileSystem.SetExtendedAttribute(root / "missing", "user.vantrel.launcher", "1"));
  EXPECT_EQ(fileSystem.FindExtendedAttribute(root / "missing", "user.vantrel.launcher"),
            std::nullopt);
}

// ---- ValidateExecutable --------------------------------------------------------------------

TEST_F(FileSystemTest, ValidateExecutableLooksOnlyAtTheOwnerExecuteBitOfRegularFiles) {
  // The modes separate the owner's bit from the others. 0744 and 0100 have it, 0644 has no execute
  // bit at all, and 0655 grants execution to group and others but not to the owner.
  const auto executable = MakeFile("x", "#!/bin/sh\n", 0744);
  MakeFile("plain", "", 0644);
  MakeFile("others-only", "", 0655);
  MakeFile("owner-only", "", 0100);
  MakeDirectory("directory");
  MakeLink("to-executable", executable);
  MakeLink("dangling", root / "missing");
  const fs::path previous = fs::current_path();
  // Paths such as ./x are resolved against the working directory. It belongs to the whole process,
  // so it is put back after the loop; the checks in between do not leave the test early.
  fs::current_path(root);
  struct Case {
    fs::path path;
    bool expected;
  };
  // A path with a slash is looked up, links included, and must lead to a regular file. A name
  // without a slash is accepted unseen, and an empty path is refused.
  const std::vector<Case> cases = {
      {"", false},
      {"ls", true},
      // Bare names go to the program search untouched, even one naming a plain file here.
      {"plain", true},
      {"surely-no-such-command", true},
      {"./x", true},
      {executable, true},
      {root / "plain", false},
      {root / "others-only", false},
      {root / "owner-only", true},
      {root / "directory", false},
      {"/bin", false},
      {root / "to-executable", true},
      {root / "dangling", false},
      {root / "missing", false},
      {"./missing", false},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(fileSystem.ValidateExecutable(testCase.path), testCase.expected)
        << "path: \"" << testCase.path.string() << "\"";
  }
  fs::current_path(previous);
}

// ---- Directories ---------------------------------------------------------------------------

TEST_F(FileSystemTest, CreateDirectoriesTellsWhetherItCreatedSomething) {
  const auto nested = root / "a" / "b" / "c";
  EXPECT_TRUE(fileSystem.CreateDirectories(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  // The second call finds the directories in place and returns false, so false means nothing to do
  // and not failure.
  EXPECT_FALSE(fileSystem.CreateDirectories(nested));
}

TEST_F(FileSystemTest, CreateDirectoriesThroughAFileThrowsTheLibraryText) {
  const auto below = MakeFile("file") / "sub";
  const auto error =
      Caught<Exceptions::XSystemError>([&] { (void)fileSystem.CreateDirectories(below); });
  ASSERT_TRUE(error);
  // The standard library's own code, carried over unchanged.
  EXPECT_EQ(error->code(), std::errc::not_a_directory);
  EXPECT_EQ(error->what(), SystemText("Failed to create directory: " + below.string(), ENOTDIR));
}

// A directory with content, a regular file and a missing path all give false without an exception,
// and whatever exists stays where it is.
TEST_F(FileSystemTest, TryRemoveEmptyDirectoryRemovesOnlyEmptyDirectories) {
  const auto empty = MakeDirectory("empty");
  const auto full = MakeDirectory("full");
  MakeFile("full/entry");
  const auto file = MakeFile("file");

  EXPECT_TRUE(fileSystem.TryRemoveEmptyDirectory(empty));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_FALSE(fileSystem.TryRemoveEmptyDirectory(full));
  EXPECT_TRUE(fs::exists(full / "entry"));
  EXPECT_FALSE(fileSystem.TryRemoveEmptyDirectory(file));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fileSystem.TryRemoveEmptyDirectory(root / "missing"));
}

// Links count by what they lead to: the one to a directory is listed, the one to a file and the
// dangling one are not. Directory order is unspecified, so the names are compared without regard
// to order.
TEST_F(FileSystemTest, ListSubdirectoriesNamesDirectoriesAndLinksToThem) {
  const auto listed = MakeDirectory("listed");
  MakeDirectory("listed/sub");
  MakeLink("listed/to-dir", root);
  MakeFile("listed/file");
  MakeLink("listed/to-file", listed / "file");
  MakeLink("listed/dangling", root / "missing");

  EXPECT_THAT(fileSystem.ListSubdirectories(listed), UnorderedElementsAre("sub", "to-dir"));
  EXPECT_THAT(fileSystem.ListSubdirectories(MakeLink("to-listed", listed)),
              UnorderedElementsAre("sub", "to-dir"));
  // A path that is no directory gives an empty list and does not throw, so a caller cannot tell it
  // from a directory without subdirectories.
  EXPECT_TRUE(fileSystem.ListSubdirectories(listed / "file").empty());
  EXPECT_TRUE(fileSystem.ListSubdirectories(root / "missing").empty());
}

// ---- ReadLines, WriteLines, AppendLines ----------------------------------------------------

TEST_F(FileSystemTest, ReadLinesSplitsAtTheDelimiterOnly) {
  struct Case {
    std::string content;
    char delimiter;
    std::vector<std::string> expected;
  };
  // A delimiter ends a piece and does not start a new one: "a,,b," gives a, an empty piece and b,
  // with nothing after the last comma. Carriage returns and spaces are kept, and so is a newline
  // when the delimiter is a comma.
  const std::vector<Case> cases = {
      {"a\n\nb", '\n', {"a", "", "b"}},
      {"a\n\nb\n", '\n', {"a", "", "b"}},
      {"", '\n', {}},
      {"\n", '\n', {""}},
      {"\n\n", '\n', {"", ""}},
      {"no terminator", '\n', {"no terminator"}},
      {"crlf\r\n  spaced  \n", '\n', {"crlf\r", "  spaced  "}},
      {"1,2,3", ',', {"1", "2", "3"}},
      {"1,2,3\n", ',', {"1", "2", "3\n"}},
      {"a,,b,", ',', {"a", "", "b"}},
  };
  const auto path = root / "lines";
  for (const auto& testCase : cases) {
    MakeFile("lines", testCase.content);
    EXPECT_EQ(fileSystem.ReadLines(path, testCase.delimiter), testCase.expected)
        << "content: \"" << testCase.content << "\", delimiter: '" << testCase.delimiter << "'";
  }
  // Without a second argument the delimiter is the newline, so the comma stays inside the first
  // line.
  MakeFile("lines", "x,y\nz");
  EXPECT_EQ(fileSystem.ReadLines(path), (std::vector<std::string>{"x,y", "z"}));
}

// Only regular files are read; a fifo with no writer is refused at once instead of hanging.
TEST_F(FileSystemTest, ReadLinesRefusesMissingFilesDirectoriesAndFifos) {
  const auto missing = root / "missing";
  const auto invalid =
      Caught<Exceptions::XInvalidArgument>([&] { (void)fileSystem.ReadLines(missing); });
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->what(), MissingFileText(missing));

  const auto directory = MakeDirectory("directory");
  const auto error =
      Caught<Exceptions::XSystemError>([&] { (void)fileSystem.ReadLines(directory, ','); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), SystemCode(EISDIR));
  EXPECT_EQ(error->what(), SystemText("Failed to open file: " + directory.string(), EISDIR));

  const auto fifo = root / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto fifoError =
      Caught<Exceptions::XSystemError>([&] { (void)fileSystem.ReadLines(fifo); });
  ASSERT_TRUE(fifoError);
  EXPECT_EQ(fifoError->code(), SystemCode(EINVAL));
  EXPECT_EQ(fifoError->what(), SystemText("Failed to open file: " + fifo.string(), EINVAL));
}

// A registry rewritten from a list that a read error cut short would lose its entries.
// /proc/self/mem opens like a file, but reading at offset 0 (never mapped) fails with EIO.
TEST_F(FileSystemTest, ReadLinesReportsAReadError) {
  const fs::path unreadable = "/proc/self/mem";
  if (!fs::is_regular_file(unreadable)) GTEST_SKIP() << "/proc/self/mem is not available";
  for (const char delimiter : {'\n', ' '}) {
    const auto error = Caught<Exceptions::XSystemError>(
        [&] { (void)fileSystem.ReadLines(unreadable, delimiter); });
    ASSERT_TRUE(error) << "delimiter '" << delimiter << "'";
    EXPECT_EQ(error->code(), SystemCode(EIO));
    EXPECT_EQ(error->what(), SystemText("Failed to read file: /proc/self/mem", EIO));
  }
}

// A lock holder reads its registry through the descriptor it holds: from the start, whatever
// the descriptor's offset, leaving that offset as it was, and whole however long it is.
TEST_F(FileSystemTest, ReadLinesThroughReadsTheWholeFileFromItsStart) {
  std::string longContent;
  std::vector<std::string> longLines;
  for (int line = 0; line < 1500; ++line) {
    longLines.push_back("sleep:" + std::to_string(line) + ":77");
    longContent += longLines.back() + "\n";
  }
  ASSERT_GT(longContent.size(), 8192u);
  const auto path = MakeFile("registry.lock", longContent, 0600);
  const int fd = Open(path);
  ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
  EXPECT_EQ(fileSystem.ReadLinesThrough(fd, path), longLines);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 5);

  MakeFile("registry.lock", "a\n\nb", 0600);
  EXPECT_EQ(fileSystem.ReadLinesThrough(fd, path), (std::vector<std::string>{"a", "", "b"}));
  MakeFile("registry.lock", "");
  EXPECT_EQ(fileSystem.ReadLinesThrough(fd, path), std::vector<std::string>{});

  const auto error =
      Caught<Exceptions::XSystemError>([&] { (void)fileSystem.ReadLinesThrough(-1, path); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), SystemCode(EBADF));
  EXPECT_EQ(error->what(), SystemText("Failed to read file: " + path.string(), EBADF));
}

// A process's stat line comes whole, as does a file longer than one read; a fifo with no writer
// neither hangs the reader nor passes for content; a missing file and a read error are told.
TEST_F(FileSystemTest, ReadKernelFileReadsTheWholeContent) {
  const auto statLine = fileSystem.ReadKernelFile("/proc/self/stat");
  EXPECT_EQ(statLine.rfind(std::to_string(getpid()) + " (", 0), 0u) << statLine;
  EXPECT_EQ(statLine.back(), '\n') << statLine;

  std::string longContent;
  for (int line = 0; line < 2000; ++line) longContent += std::to_string(line) + "\n";
  ASSERT_GT(longContent.size(), 8192u);
  EXPECT_EQ(fileSystem.ReadKernelFile(MakeFile("long", longContent)), longContent);
  EXPECT_EQ(fileSystem.ReadKernelFile(MakeFile("empty", "")), "");

  const auto fifo = root / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(fileSystem.ReadKernelFile(fifo), "");

  const auto missing = root / "missing";
  const auto invalid =
      Caught<Exceptions::XInvalidArgument>([&] { (void)fileSystem.ReadKernelFile(missing); });
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->what(), MissingFileText(missing));
  EXPECT_EQ(fileSystem.ReadKernelFileIfPresent(missing), std::nullopt);
  EXPECT_EQ(fileSystem.ReadKernelFileIfPresent(MakeFile("present", "1 2\n")), "1 2\n");
  if (fs::is_regular_file("/proc/self/mem")) {
    const auto error = Caught<Exceptions::XSystemError>(
        [&] { (void)fileSystem.ReadKernelFile("/proc/self/mem"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), SystemCode(EIO));
    EXPECT_EQ(error->what(), SystemText("Failed to read file: /proc/self/mem", EIO));
  }
}

// The status-change time is the file's own, as stat gives it; a missing path has none, and a
// path that cannot be looked up says so.
TEST_F(FileSystemTest, FindStatusChangeTimeGivesTheFilesTime) {
  const auto path = MakeFile("changed", "x\n");
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  const auto expected = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(status.st_ctim.tv_sec) +
          std::chrono::nanoseconds(status.st_ctim.tv_nsec)));
  EXPECT_EQ(fileSystem.FindStatusChangeTime(path), expected);
  EXPECT_EQ(fileSystem.FindStatusChangeTime(root / "missing"), std::nullopt);
  const auto underAFile = path / "inside";
  const auto error =
      Caught<Exceptions::XSystemError>([&] { (void)fileSystem.FindStatusChangeTime(underAFile); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), SystemCode(ENOTDIR));
  EXPECT_EQ(error->what(),
            SystemText("Failed to get file status: " + underAFile.string(), ENOTDIR));
}

TEST_F(FileSystemTest, WriteLinesReplacesTheContent) {
  // The old content is longer than the new one, so a write that did not truncate would leave its
  // tail behind.
  const auto path = MakeFile("file", "a much longer old content\n");
  fileSystem.WriteLines(path, {"x", "y"});
  EXPECT_EQ(Content(path), "x\ny\n");
  // An empty list is a valid request and empties the file.
  fileSystem.WriteLines(path, {});
  EXPECT_EQ(Content(path), "");
}

TEST_F(FileSystemTest, AppendLinesAddsAtTheEnd) {
  const auto path = MakeFile("file", "a\n");
  // An empty string still gets its newline, so b and the empty string add "b\n\n". The empty list
  // below adds nothing at all.
  fileSystem.AppendLines(path, {"b", ""});
  EXPECT_EQ(Content(path), "a\nb\n\n");
  fileSystem.AppendLines(path, {});
  EXPECT_EQ(Content(path), "a\nb\n\n");
}

TEST_F(FileSystemTest, WriteAndAppendNeverCreateAFile) {
  const auto missing = root / "missing";
  const auto written =
      Caught<Exceptions::XInvalidArgument>([&] { fileSystem.WriteLines(missing, {"x"}); });
  ASSERT_TRUE(written);
  EXPECT_EQ(written->what(), MissingFileText(missing));
  const auto appended =
      Caught<Exceptions::XInvalidArgument>([&] { fileSystem.AppendLines(missing, {"x"}); });
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->what(), MissingFileText(missing));

  // A dangling link counts as a missing file. Opening it for writing would otherwise create its
  // target, and the last check makes sure that this did not happen.
  const auto dangling = MakeLink("dangling", missing);
  EXPECT_THROW(fileSystem.WriteLines(dangling, {"x"}), Exceptions::XInvalidArgument);
  EXPECT_THROW(fileSystem.AppendLines(dangling, {"x"}), Exceptions::XInvalidArgument);
  EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
}

TEST_F(FileSystemTest, WriteAndAppendReportAStreamThatDoesNotOpen) {
  const auto directory = MakeDirectory("directory");
  const auto written =
      Caught<Exceptions::XSystemError>([&] { fileSystem.WriteLines(directory, {"x"}); });
  ASSERT_TRUE(written);
  EXPECT_EQ(written->code(), SystemCode(EISDIR));
  EXPECT_EQ(written->what(), SystemText("Failed to open file: " + directory.string(), EISDIR));
  const auto appended =
      Caught<Exceptions::XSystemError>([&] { fileSystem.AppendLines(directory, {"x"}); });
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->code(), SystemCode(EISDIR));
  EXPECT_EQ(appended->what(),
            SystemText("Failed to append to file: " + directory.string(), EISDIR));
}

// A lost write must not look like a rewritten registry. /dev/full refuses every write with
// ENOSPC and is left unchanged by the attempt.
TEST_F(FileSystemTest, WriteAndAppendReportAFailedWrite) {
  const fs::path full = "/dev/full";
  if (!fs::is_character_file(full)) GTEST_SKIP() << "/dev/full is not available";
  const auto written =
      Caught<Exceptions::XSystemError>([&] { fileSystem.WriteLines(full, {"x"}); });
  ASSERT_TRUE(written);
  EXPECT_EQ(written->code(), SystemCode(ENOSPC));
  EXPECT_EQ(written->what(), SystemText("Failed to write file: /dev/full", ENOSPC));
  const auto appended =
      Caught<Exceptions::XSystemError>([&] { fileSystem.AppendLines(full, {"x"}); });
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->code(), SystemCode(ENOSPC));
  EXPECT_EQ(appended->what(), SystemText("Failed to append to file: /dev/full", ENOSPC));
}

// ---- FileOpen, FileClose -------------------------------------------------------------------

TEST_F(FileSystemTest, FileOpenCreatesAMode0600FileClosedOnExec) {
  const auto path = root / "registry.lock";
  // With no mask in force, the mode found below is the one the service asked for. The usual umask
  // could hide a request that was too wide.
  const mode_t previousMask = umask(0);
  const int fd = Open(path);
  umask(previousMask);
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  // 07777 keeps the permission and special bits and cuts off the file type.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  // An flock lasts until every copy of its descriptor is closed. If an executed command inherited
  // one, it could keep the lock after the launcher was done with it.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
}

// A file of an earlier version, readable by all, is narrowed so no other user may open and lock
// it from now on; its content stays. Root refuses such a file instead: someone may have opened
// it while it was readable and hold its lock for good, so it is replaced (SetAsideUnusableFile).
TEST_F(FileSystemTest, FileOpenKeepsTheContentOfAnExistingFileAndNarrowsItsMode) {
  const auto path = MakeFile("registry.lock", "sleep:1:2\n", 0644);
  if (geteuid() == 0) {
    const auto refused = Caught<Exceptions::XSystemError>([&] { Open(path); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), SystemCode(EPERM));
    EXPECT_EQ(Content(path), "sleep:1:2\n");
    return;
  }
  Open(path);
  EXPECT_EQ(Content(path), "sleep:1:2\n");
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// Every refusal names the path, carries its errno and leaves neither a descriptor open nor the
// planted file's target touched.
TEST_F(FileSystemTest, FileOpenRefusesFilesPlantedAtTheRegistryPath) {
  const auto victim = MakeFile("victim", "secret\n", 0644);
  const auto fifo = root / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const auto foreign = MakeFile("foreign", "theirs\n");
  // Doubles as the test for privilege: the call normally succeeds for root alone, and the case of
  // another user's file is added further down only if it did.
  const bool canChown = chown(foreign.c_str(), 4242, 4242) == 0;
  const auto hardLink = root / "hard-link";
  // Gives the file a link count of 2, which is what the service refuses, whichever of the two
  // names is used.
  ASSERT_EQ(link(victim.c_str(), hardLink.c_str()), 0) << std::strerror(errno);
  struct Case {
    std::string what;
    fs::path path;
    int errnoValue;
  };
  // Each kind has its own errno. ELOOP applies to both links, whether or not their target exists,
  // so the service does not follow a link in the last part of the path.
  std::vector<Case> cases = {
      {"link to an existing file", MakeLink("to-victim", victim), ELOOP},
      {"dangling link", MakeLink("to-new-file", root / "created-through-link"), ELOOP},
      {"directory", MakeDirectory("directory"), EISDIR},
      {"fifo", fifo, EINVAL},
      {"second name of a file", hardLink, EMLINK},
  };
  // Without root the test cannot plant another user's file; the other cases still hold.
  if (canChown) cases.push_back({"file of another user", foreign, EPERM});
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    const int nextFree = NextFreeDescriptor();
    const auto error = Caught<Exceptions::XSystemError>([&] { Open(testCase.path); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), SystemCode(testCase.errnoValue));
    EXPECT_EQ(error->what(), "Failed to open: " + testCase.path.string() + ": " +
                                 std::strerror(testCase.errnoValue));
    EXPECT_EQ(NextFreeDescriptor(), nextFree) << "the refused descriptor was left open";
  }
  EXPECT_EQ(Content(victim), "secret\n");
  EXPECT_EQ(Content(foreign), "theirs\n");
  // Opening with creation allowed would have made this file if the dangling link had been
  // followed.
  EXPECT_FALSE(fs::exists(root / "created-through-link"));
}

// Root swaps a fresh 0600 file in for what no launcher can use and says what it did: a planted
// entry goes, a directory (whatever it holds) is kept aside, and a root-owned file whose only
// fault is its mode keeps its lines. A usable file and a missing path stay; another user may
// change nothing.
TEST_F(FileSystemTest, SetAsideUnusableFileReplacesPlantedEntriesForRootOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files of other users";
  const auto victim = MakeFile("victim", "secret\n");
  const auto fifo = root / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const auto foreign = MakeFile("foreign", "sleep:1:1\n");
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  const auto hardLink = root / "hard-link";
  ASSERT_EQ(link(victim.c_str(), hardLink.c_str()), 0);
  const auto usable = MakeFile("usable", "sleep:1:2\n", 0600);
  const auto full = MakeDirectory("full");
  MakeFile("full/content", "theirs\n");
  struct Case {
    std::string what;
    fs::path path;
    std::optional<std::string> done;
    std::string contentAfter;
  };
  const std::vector<Case> cases = {
      {"link", MakeLink("link", victim), "Removed a symbolic link owned by uid 0", ""},
      {"fifo", fifo, "Removed a fifo owned by uid 0", ""},
      {"file of another user", foreign, "Removed a file owned by uid 65534", ""},
      {"second name of a file", hardLink, "Removed a file with 2 links owned by uid 0", ""},
      {"file readable by all", MakeFile("readable", "sleep:3:4\nsleep:5:6", 0644),
       "Replaced a file of mode 0644 owned by uid 0 with a copy of its lines",
       "sleep:3:4\nsleep:5:6"},
      {"usable file", usable, std::nullopt, "sleep:1:2\n"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    EXPECT_EQ(fileSystem.SetAsideUnusableFile(testCase.path), testCase.done);
    struct stat status {};
    ASSERT_EQ(lstat(testCase.path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(Content(testCase.path), testCase.contentAfter);
    close(fileSystem.FileOpen(testCase.path));
  }
  EXPECT_EQ(fileSystem.SetAsideUnusableFile(root / "missing"), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "missing")));
  EXPECT_EQ(Content(victim), "secret\n") << "only the planted name goes";

  const auto setAside = fileSystem.SetAsideUnusableFile(full);
  ASSERT_TRUE(setAside);
  EXPECT_THAT(*setAside, ::testing::MatchesRegex("Set aside a directory owned by uid 0 \\(now " +
                                                 full.string() + "\\.[A-Za-z0-9]{6}\\)"));
  const auto aside = setAside->substr(setAside->rfind(' ') + 1, full.string().size() + 7);
  EXPECT_EQ(Content(fs::path(aside) / "content"), "theirs\n") << "what it held stays";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(full)));
  // Only the spare names are left beside the registries: a kept-aside directory, no spare file.
  std::size_t spares = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    spares += entry.path().filename().string().find('.') != std::string::npos;
  }
  EXPECT_EQ(spares, 1u);

  const auto planted = MakeLink("planted", victim);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (seteuid(65534) != 0) _exit(10);
    _exit(fileSystem.SetAsideUnusableFile(planted) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user replaced a planted link";
  EXPECT_TRUE(fs::is_symlink(planted));
}

// A lock holder reads and writes the file it locked, whatever the path names meanwhile, and can
// tell when the path no longer names it.
TEST_F(FileSystemTest, WritesThroughTheDescriptorReachTheOpenFileAndNamesOpenFileTellsItApart) {
  const auto path = root / "registry.lock";
  const int fd = fileSystem.FileOpen(path);
  fileSystem.WriteLinesThrough(fd, path, {"a:1:1", "b:2:2"});
  EXPECT_EQ(Content(path), "a:1:1\nb:2:2\n");
  fileSystem.WriteLinesThrough(fd, path, {"c:3:3"});
  EXPECT_EQ(Content(path), "c:3:3\n") << "a shorter content leaves nothing of the longer one";
  EXPECT_TRUE(fileSystem.NamesOpenFile(path, fd));

  const auto moved = root / "moved";
  ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
  MakeFile("registry.lock", "new:4:4\n", 0600);
  EXPECT_FALSE(fileSystem.NamesOpenFile(path, fd)) << "replaced by another file";
  fileSystem.AppendLinesThrough(fd, path, {"d:5:5"});
  EXPECT_EQ(Content(moved), "c:3:3\nd:5:5\n");
  EXPECT_EQ(Content(path), "new:4:4\n") << "the path's new file is not written by path";
  EXPECT_EQ(fileSystem.ReadLinesThrough(fd, path), (std::vector<std::string>{"c:3:3", "d:5:5"}));

  ASSERT_EQ(unlink(moved.c_str()), 0);
  ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
  EXPECT_FALSE(fileSystem.NamesOpenFile(path, fd)) << "missing";
  EXPECT_FALSE(fileSystem.NamesOpenFile(moved, fd)) << "unlinked, link count 0";
  close(fd);
  EXPECT_FALSE(fileSystem.NamesOpenFile(moved, fd)) << "descriptor not open";
}

// An append never runs into a last line that lacks its line feed.
TEST_F(FileSystemTest, AppendLinesThroughEndsAnUnterminatedLastLineFirst) {
  const struct {
    const char* before;
    const char* after;
  } cases[] = {
      {"", "sleep:6488:184022\n"},
      {"reserve:6486:0", "reserve:6486:0\nsleep:6488:184022\n"},
      {"reserve:6486:0\n", "reserve:6486:0\nsleep:6488:184022\n"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.before);
    const auto path = MakeFile("registry.lock", testCase.before, 0600);
    const int fd = fileSystem.FileOpen(path);
    fileSystem.AppendLinesThrough(fd, path, {"sleep:6488:184022"});
    close(fd);
    EXPECT_EQ(Content(path), testCase.after);
  }
}

// Root's files are as trusted as our own: a launcher running as another user must still open a
// registry file that root created.
TEST_F(FileSystemTest, FileOpenAcceptsFilesOfTheEffectiveUserAndOfRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create files of other users";
  constexpr uid_t kUser = 4242;
  // mkdtemp makes the directory with mode 0700, which would keep the other user from reaching the
  // files at all.
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  // Mode 0666 lets every user open the files as far as permissions go, so the owner is what
  // decides between the three.
  const auto ofRoot = MakeFile("of-root", "", 0666);
  const auto ofUser = MakeFile("of-user", "", 0666);
  const auto ofOther = MakeFile("of-other", "", 0666);
  ASSERT_EQ(chown(ofUser.c_str(), kUser, kUser), 0);
  ASSERT_EQ(chown(ofOther.c_str(), kUser + 1, kUser + 1), 0);

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (seteuid(kUser) != 0) _exit(10);
    // A set of bits, so several failures can be reported at once: 1 and 2 together give 3. The 10
    // for a failed seteuid cannot arise from 1, 2 and 4.
    int failures = 0;
    for (const auto& path : {ofRoot, ofUser}) {
      try {
        close(fileSystem.FileOpen(path));
      } catch (...) {
        failures |= 1;
      }
    }
    try {
      close(fileSystem.FileOpen(ofOther));
      // Reached only if the open did not throw, which means that another user's file was accepted.
      failures |= 2;
    } catch (const Exceptions::XSystemError& error) {
      if (error.code() != SystemCode(EPERM)) failures |= 4;
    }
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: a file of root or of the effective user was refused, 2: another user's file was "
         "accepted, 4: wrong errno, 10: seteuid failed";
}

TEST_F(FileSystemTest, FileCloseAndFileUnlockReportABadDescriptor) {
  // Opened without the fixture's helper, so TearDown does not close the number again. Nothing is
  // opened after the first close, so the number stays unused and the later calls get EBADF.
  const int fd = fileSystem.FileOpen(root / "file");
  fileSystem.FileClose(fd);
  const auto closed = Caught<Exceptions::XSystemError>([&] { fileSystem.FileClose(fd); });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code(), SystemCode(EBADF));
  EXPECT_EQ(closed->what(),
            "Failed to close file descriptor: " + std::to_string(fd) + ": Bad file descriptor");
  const auto unlocked = Caught<Exceptions::XSystemError>([&] { fileSystem.FileUnlock(fd); });
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(unlocked->code(), SystemCode(EBADF));
  EXPECT_EQ(unlocked->what(),
            "Failed to unlock file descriptor: " + std::to_string(fd) + ": Bad file descriptor");
}

// ---- TryFileLockUntil ----------------------------------------------------------------------

// ---- ReadPrivateFile, ReplacePrivateFile ------------------------------------------------------

// A hint kept in a shared directory is read only from a file the caller alone can have written:
// anything else there may have been planted by another user.
TEST_F(FileSystemTest, ReadPrivateFileReadsOnlyAFileOfTheCallerThatOnlyItMayWrite) {
  const auto own = MakeFile("own", "cpu0 5 3\n", 0600);
  EXPECT_EQ(fileSystem.ReadPrivateFile(own), "cpu0 5 3\n");
  const auto foreign = MakeFile("foreign", "x", 0600);
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  const auto twoNames = MakeFile("two-names", "x", 0600);
  ASSERT_EQ(link(twoNames.c_str(), (root / "second-name").c_str()), 0);
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  const std::vector<std::pair<const char*, fs::path>> refused = {
      {"missing", root / "missing"},
      {"a link to the caller's own file", MakeLink("link", own)},
      {"writable by the group", MakeFile("group-writable", "x", 0620)},
      {"writable by others", MakeFile("others-writable", "x", 0602)},
      {"of another user", foreign},
      {"with a second name", twoNames},
      {"a fifo", root / "fifo"},
      {"a directory", MakeDirectory("directory")},
  };
  for (const auto& [what, path] : refused) {
    EXPECT_EQ(fileSystem.ReadPrivateFile(path), std::nullopt) << what;
  }
}

TEST_F(FileSystemTest, ReplacePrivateFileReplacesTheEntryNeverItsTarget) {
  const auto target = MakeFile("target", "theirs", 0644);
  const auto path = MakeLink("sample", target);
  ASSERT_TRUE(fileSystem.ReplacePrivateFile(path, "ours\n"));
  EXPECT_EQ(Content(target), "theirs") << "the link was followed";
  struct stat status {};
  ASSERT_EQ(lstat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_uid, geteuid());
  EXPECT_EQ(fileSystem.ReadPrivateFile(path), "ours\n");
  ASSERT_TRUE(fileSystem.ReplacePrivateFile(path, "newer\n"));
  EXPECT_EQ(fileSystem.ReadPrivateFile(path), "newer\n");

  // A directory at path cannot be replaced by a file; nothing new is left behind.
  const auto directory = MakeDirectory("taken");
  EXPECT_FALSE(fileSystem.ReplacePrivateFile(directory, "x"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root)) ++entries;
  EXPECT_EQ(entries, 3u) << "target, sample and taken";
}

class FileLockTest : public FileSystemTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, because it creates the directory in which both descriptors are
    // opened.
    FileSystemTest::SetUp();
    first = Open(root / "registry.lock");
    second = Open(root / "registry.lock");
  }

  std::string TimeoutText(int fd) const {
    // 11 is the value of EWOULDBLOCK on Linux. It is spelled out because the number is part of the
    // message.
    return "Timeout reached while trying to acquire lock on file descriptor: " +
           std::to_string(fd) + ", errno: 11 (" + std::strerror(EWOULDBLOCK) + ")";
  }

  // Locks second while first holds the lock, with a deadline 250 ms ahead; returns the number
  // of attempts.
  long ExpectSecondTimesOut() {
    fileSystem.TryFileLockUntil(first, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    gLockAttempts.clear();
    const auto start = std::chrono::steady_clock::now();
    const auto error = Caught<Exceptions::XTimeoutError>(
        [&] { fileSystem.TryFileLockUntil(second, start + std::chrono::milliseconds(250)); });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(error);
    if (error) {
      EXPECT_EQ(error->what(), TimeoutText(second));
    }
    // Not a moment before the deadline, and soon after it even on a loaded host.
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    return AttemptsOn(second);
  }

  int first = -1;
  int second = -1;
};

// A taken lock is waited for in the kernel, not polled: one look, then one blocking call that
// the deadline ends.
TEST_F(FileLockTest, ASecondDescriptorOfTheSameFileTimesOut) {
  EXPECT_LE(ExpectSecondTimesOut(), 3);
}

// An empty handler is needed, because a signal that is set to be ignored does not interrupt a
// sleep.
void IgnoreSignal(int) {}

// Signals that interrupt the wait (a caller's own timer here) neither end it early nor replace
// EWOULDBLOCK as the reported errno, and the caller's timer and its handler stay its own.
TEST_F(FileLockTest, SignalsDoNotEndTheWaitEarly) {
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;
  struct sigaction previousAction {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previousAction), 0);
  const itimerval every5ms{{0, 5000}, {0, 5000}};
  itimerval previousTimer{};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every5ms, &previousTimer), 0);

  ExpectSecondTimesOut();

  itimerval running{};
  ASSERT_EQ(setitimer(ITIMER_REAL, &previousTimer, &running), 0);
  EXPECT_EQ(running.it_interval.tv_usec, 5000) << "the caller's timer was changed";
  struct sigaction handler {};
  sigaction(SIGALRM, &previousAction, &handler);
  EXPECT_EQ(handler.sa_handler, &IgnoreSignal) << "the caller's handler was changed";
}

// The waiter gets the lock as soon as its holder lets go, in the blocked call, and the signal
// that would have ended the wait at its deadline is neither handled nor blocked any more.
TEST_F(FileLockTest, AWaiterTakesTheLockTheMomentItsHolderLetsGo) {
  fileSystem.TryFileLockUntil(first, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGRTMIN + 4, nullptr, &before), 0);
  gLockAttempts.clear();
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fileSystem.FileUnlock(first);
  });
  fileSystem.TryFileLockUntil(second, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  holder.join();
  // Polling with growing pauses would have made several attempts in 100 ms.
  EXPECT_EQ(AttemptsOn(second), 2);
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGRTMIN + 4, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  sigset_t blocked;
  ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &blocked), 0);
  EXPECT_EQ(sigismember(&blocked, SIGRTMIN + 4), 0);
}

TEST_F(FileLockTest, TheLockPassesOnWhenUnlockedOrClosed) {
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  fileSystem.TryFileLockUntil(first, later);
  fileSystem.FileUnlock(first);
  fileSystem.TryFileLockUntil(second, later);
  // One attempt means that the lock was free at once and no pause was needed.
  EXPECT_EQ(AttemptsOn(second), 1);

  // Opened before second is closed, so it cannot be given the same number. Otherwise the attempt
  // made on second would be counted for third as well.
  const int third = Open(root / "registry.lock");
  fileSystem.FileClose(second);
  // The descriptor is closed already, so it is taken off the list that TearDown closes.
  std::erase(openedDescriptors, second);
  fileSystem.TryFileLockUntil(third, later);
  EXPECT_EQ(AttemptsOn(third), 1);
}

// A holder may open and close the same file again (to learn from a registry while it waits for
// the next lock) without losing the lock it holds.
TEST_F(FileLockTest, ClosingAnotherDescriptorOfTheFileKeepsTheLock) {
  fileSystem.TryFileLockUntil(first, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  // With record locks made by fcntl, closing any descriptor of the file would release the
  // process's lock. flock has no such effect, and the time-out below confirms that first still
  // holds it.
  const int again = fileSystem.FileOpen(root / "registry.lock");
  fileSystem.FileClose(again);
  EXPECT_THROW(fileSystem.TryFileLockUntil(
                   second, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
               Exceptions::XTimeoutError);
}

TEST_F(FileLockTest, ANegativeDescriptorIsRefusedBeforeTheDeadline) {
  const auto error = Caught<Exceptions::XInvalidArgument>([&] {
    // Both arguments are invalid here, so the error that is reported shows which one is checked
    // first.
    fileSystem.TryFileLockUntil(-1, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  });
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(),
               "Invalid argument: fd. Reason: file descriptor cannot be less than 0");
  EXPECT_TRUE(gLockAttempts.empty());
}

// A free lock shows the difference: an attempt before the deadline test would take it.
TEST_F(FileLockTest, ADeadlineNotInTheFutureIsRefusedWithoutAnAttempt) {
  const auto now = std::chrono::steady_clock::now();
  // The current time itself is among the refused values, since the deadline has to lie ahead when
  // the call looks at the clock.
  for (const auto deadline : {now, now - std::chrono::seconds(1)}) {
    const auto error =
        Caught<Exceptions::XInvalidArgument>([&] { fileSystem.TryFileLockUntil(first, deadline); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(),
                 "Invalid argument: deadline. Reason: deadline must be a future time point");
  }
  EXPECT_TRUE(gLockAttempts.empty());
  // The other descriptor gets the lock at its first attempt, so the refused calls did not leave it
  // taken.
  fileSystem.TryFileLockUntil(second, now + std::chrono::seconds(5));
  EXPECT_EQ(AttemptsOn(second), 1);
}

TEST_F(FileLockTest, AClosedDescriptorIsASystemError) {
  fileSystem.FileClose(second);
  std::erase(openedDescriptors, second);
  const auto error = Caught<Exceptions::XSystemError>([&] {
    fileSystem.TryFileLockUntil(second, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), SystemCode(EBADF));
  EXPECT_EQ(error->what(),
            "Failed to lock file descriptor: " + std::to_string(second) + ": Bad file descriptor");
  // A bad descriptor cannot recover, so the call fails after one attempt and does not retry until
  // its deadline 5 seconds ahead.
  EXPECT_EQ(AttemptsOn(second), 1);
}

}  // namespace

// ---- FileOpenReadOnly, TryFileSharedLockUntil ----------------------------------------------

namespace {

class ReadOnlyOpenTest : public FileSystemTest {
 protected:
  int OpenReadOnly(const fs::path& path) {
    const int fd = fileSystem.FileOpenReadOnly(path);
    // Recorded only after a successful open; a refusal throws before this and adds nothing to the
    // list.
    openedDescriptors.push_back(fd);
    return fd;
  }
};

TEST_F(ReadOnlyOpenTest, OpensAnExistingFileForReadingOnlyAndClosedOnExec) {
  // Mode 0444 suits a reader, which needs no write permission. The unchanged modification time and
  // content show that opening did not write to the file.
  const auto path = MakeFile("core_pids_0.lock", "sleep:1:2\n", 0444);
  const auto before = fs::last_write_time(path);
  const int fd = OpenReadOnly(path);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(Content(path), "sleep:1:2\n");
  EXPECT_EQ(fs::last_write_time(path), before);
}

// A reader must leave /tmp as it found it, and a planted link or fifo must neither redirect it
// nor hang it.
TEST_F(ReadOnlyOpenTest, RefusesWhatIsNoExistingRegularFileAndCreatesNothing) {
  const auto target = MakeFile("target", "theirs\n");
  const auto fifo = root / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    std::string what;
    fs::path path;
    int errnoValue;
  };
  // Two values differ from FileOpen. A missing file is ENOENT, because nothing is created, and a
  // directory is EINVAL and not EISDIR, because the system does allow a directory to be opened for
  // reading.
  const std::vector<Case> cases = {
      {"missing file", root / "missing.lock", ENOENT},
      {"link to a file", MakeLink("link", target), ELOOP},
      {"dangling link", MakeLink("dangling", root / "would-be-created"), ELOOP},
      {"directory", MakeDirectory("directory"), EINVAL},
      {"fifo without a writer", fifo, EINVAL},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    const int nextFree = NextFreeDescriptor();
    const auto error = Caught<Exceptions::XSystemError>([&] { OpenReadOnly(testCase.path); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), SystemCode(testCase.errnoValue));
    EXPECT_EQ(error->what(), "Failed to open: " + testCase.path.string() + ": " +
                                 std::strerror(testCase.errnoValue));
    EXPECT_EQ(NextFreeDescriptor(), nextFree) << "the refused descriptor was left open";
  }
  EXPECT_FALSE(fs::exists(root / "missing.lock"));
  EXPECT_FALSE(fs::exists(root / "would-be-created"));
}

// Adds nothing to the lock fixture; the two descriptors and the time-out text are reused under a
// separate suite name.
class SharedLockTest : public FileLockTest {};

TEST_F(SharedLockTest, ReadersShareTheLockAndWaitForAWriter) {
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const int reader = fileSystem.FileOpenReadOnly(root / "registry.lock");
  openedDescriptors.push_back(reader);
  fileSystem.TryFileSharedLockUntil(reader, later);
  fileSystem.TryFileSharedLockUntil(first, later);
  // A writer is kept out while readers hold the lock.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Caught<Exceptions::XTimeoutError>(
      [&] { fileSystem.TryFileLockUntil(second, start + std::chrono::milliseconds(150)); }));
  fileSystem.FileUnlock(reader);
  fileSystem.FileUnlock(first);

  // And a reader waits for the writer, in the kernel as a writer does, with the same time-out
  // text.
  fileSystem.TryFileLockUntil(second, later);
  gSharedLockAttempts = 0;
  const auto waited = std::chrono::steady_clock::now();
  const auto error = Caught<Exceptions::XTimeoutError>(
      [&] { fileSystem.TryFileSharedLockUntil(reader, waited + std::chrono::milliseconds(250)); });
  const auto elapsed = std::chrono::steady_clock::now() - waited;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->what(), TimeoutText(reader));
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  EXPECT_LE(gSharedLockAttempts, 3);
}

TEST_F(SharedLockTest, RefusesLikeTheExclusiveLock) {
  const auto now = std::chrono::steady_clock::now();
  // The deadline has passed as well, so this error shows that the descriptor is checked first, as
  // with the exclusive lock.
  const auto negative = Caught<Exceptions::XInvalidArgument>(
      [&] { fileSystem.TryFileSharedLockUntil(-1, now - std::chrono::seconds(1)); });
  ASSERT_TRUE(negative);
  EXPECT_STREQ(negative->what(),
               "Invalid argument: fd. Reason: file descriptor cannot be less than 0");
  const auto passed =
      Caught<Exceptions::XInvalidArgument>([&] { fileSystem.TryFileSharedLockUntil(first, now); });
  ASSERT_TRUE(passed);
  EXPECT_STREQ(passed->what(),
               "Invalid argument: deadline. Reason: deadline must be a future time point");
  // Neither refusal reached flock, so invalid arguments are turned away before any attempt is
  // made.
  EXPECT_EQ(gSharedLockAttempts, 0);

  // Closed and erased from the list by hand, so the next call meets a number that is no longer
  // open and TearDown does not close it twice.
  fileSystem.FileClose(second);
  std::erase(openedDescriptors, second);
  const auto closed = Caught<Exceptions::XSystemError>(
      [&] { fileSystem.TryFileSharedLockUntil(second, now + std::chrono::seconds(5)); });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code(), SystemCode(EBADF));
  EXPECT_EQ(closed->what(),
            "Failed to lock file descriptor: " + std::to_string(second) + ": Bad file descriptor");
}

}  // namespace
