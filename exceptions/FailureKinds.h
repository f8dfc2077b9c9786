#pragma once

#include <string>

#include "exceptions/XRuntimeError.h"

namespace Exceptions {

// The failures of a launch that a user can act on, told apart by their type so that what the
// launcher advises never depends on the wording of a message. Each is the runtime error its
// thrower raised before, with the same text, so every handler catches it as before.

// A managed cgroup could not be used. Thrown with std::throw_with_nested, the nested cause (a
// file-system error with its errno, or a missing file) says why; thrown alone, the cgroup's
// control file is not there.
class XCgroupUnusable : public XRuntimeError {
 public:
  explicit XCgroupUnusable(const std::string& message) : XRuntimeError(message) {}
  ~XCgroupUnusable() override = default;
};

// No allowed core became free before the run's deadline.
class XNoCoreFree : public XRuntimeError {
 public:
  explicit XNoCoreFree(const std::string& message) : XRuntimeError(message) {}
  ~XNoCoreFree() override = default;
};

// The quota parent cgroup carried no further quota before the run's deadline.
class XNoQuotaFree : public XRuntimeError {
 public:
  explicit XNoQuotaFree(const std::string& message) : XRuntimeError(message) {}
  ~XNoQuotaFree() override = default;
};

// The configured quota is larger than all CPUs of the quota parent cgroup together.
class XQuotaBeyondCapacity : public XRuntimeError {
 public:
  explicit XQuotaBeyondCapacity(const std::string& message) : XRuntimeError(message) {}
  ~XQuotaBeyondCapacity() override = default;
};

// A configuration value that stops the program instead of falling back to its default.
class XInvalidSetting : public XRuntimeError {
 public:
  explicit XInvalidSetting(const std::string& message) : XRuntimeError(message) {}
  ~XInvalidSetting() override = default;
};

}  // namespace Exceptions
