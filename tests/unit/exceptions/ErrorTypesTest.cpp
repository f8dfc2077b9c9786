/*
 * Pins down the messages, error codes and inheritance of the exception types, and the null check
 * that throws one of them. Callers print these texts and choose handlers by type, so a changed
 * base class or separator shows up here.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "exceptions/RequireService.h"
#include "exceptions/XInvalidArgument.h"
#include "exceptions/XNullArgument.h"
#include "exceptions/XRuntimeError.h"
#include "exceptions/XSystemError.h"
#include "exceptions/XTimeoutError.h"

namespace {

TEST(ErrorTypesTest, TextsAreComposedFromTheirParts) {
  EXPECT_STREQ(Exceptions::XInvalidArgument("fd", "file descriptor cannot be less than 0").what(),
               "Invalid argument: fd. Reason: file descriptor cannot be less than 0");
  // The null error takes just the argument's name; its reason is fixed.
  EXPECT_STREQ(Exceptions::XNullArgument("logger").what(),
               "Invalid argument: logger. Reason: cannot be null");
  EXPECT_STREQ(Exceptions::XRuntimeError("No core available").what(), "No core available");
  EXPECT_STREQ(Exceptions::XTimeoutError("Timeout reached").what(), "Timeout reached");
}

TEST(ErrorTypesTest, SystemErrorFromErrnoReadsMessageColonDescription) {
  const auto error = Exceptions::SystemErrorFromErrno(ENOENT, "Failed to open: /tmp/x");
  EXPECT_STREQ(error.what(), "Failed to open: /tmp/x: No such file or directory");
  // Equality of two error codes covers the category as well as the number. The next check goes
  // through the portable condition instead.
  EXPECT_EQ(error.code(), std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
}

// A code reported by the file-system library keeps its own category.
TEST(ErrorTypesTest, SystemErrorKeepsTheGivenCodeUnchanged) {
  // make_error_code gives a code of the generic category, not the system category that the errno
  // helper uses, so a constructor that rebuilt the code from its number would fail the comparison.
  const std::error_code libraryCode =
      std::make_error_code(std::errc::too_many_symbolic_link_levels);
  const Exceptions::XSystemError error(libraryCode, "Error checking if file: l, exists. Error:x");
  EXPECT_EQ(error.code(), libraryCode);
  EXPECT_EQ(std::string(error.what()),
            "Error checking if file: l, exists. Error:x: " + libraryCode.message());
}

// The launcher's handler order rests on these relations.
TEST(ErrorTypesTest, HandlersCatchAlongTheHierarchy) {
  // Taking the error by value as auto keeps its exact type, because a throw expression uses the
  // static type of its operand. The narrower handler must come first, since std::exception would
  // match all the errors passed in here.
  const auto caughtAsRuntimeError = [](auto error) {
    try {
      throw error;
    } catch (const Exceptions::XRuntimeError&) {
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  EXPECT_TRUE(caughtAsRuntimeError(Exceptions::XRuntimeError("r")));
  // A timeout and a runtime error share only the standard base, so a handler for XRuntimeError
  // does not swallow a timeout.
  EXPECT_FALSE(caughtAsRuntimeError(Exceptions::XTimeoutError("t")));

  EXPECT_THROW(throw Exceptions::XTimeoutError("t"), std::runtime_error);
  EXPECT_THROW(throw Exceptions::XRuntimeError("r"), std::runtime_error);
  EXPECT_THROW(throw Exceptions::XNullArgument("logger"), Exceptions::XInvalidArgument);
  EXPECT_THROW(throw Exceptions::XInvalidArgument("a", "b"), std::invalid_argument);
  EXPECT_THROW(throw Exceptions::SystemErrorFromErrno(EIO, "m"), std::system_error);
  // A system error is no runtime error of ours, so the launcher's runtime handler passes it on.
  EXPECT_FALSE(caughtAsRuntimeError(Exceptions::SystemErrorFromErrno(EIO, "m")));
}

TEST(ErrorTypesTest, RequireServiceNamesTheEmptyReference) {
  // The pointee type plays no part in the check, so a plain int does in place of a service.
  const std::shared_ptr<int> present = std::make_shared<int>(1);
  const std::shared_ptr<int> empty;
  EXPECT_NO_THROW(Exceptions::RequireService(present, "fileSystem"));
  try {
    Exceptions::RequireService(empty, "fileSystem");
    FAIL() << "an empty reference was accepted";
  } catch (const Exceptions::XNullArgument& error) {
    EXPECT_STREQ(error.what(), "Invalid argument: fileSystem. Reason: cannot be null");
  }
}

}  // namespace
