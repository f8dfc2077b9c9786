#pragma once

#include <stdexcept>
#include <string>

namespace Exceptions {

// An operation could not do its work and no errno tells why.
class XRuntimeError : public std::runtime_error {
 public:
  explicit XRuntimeError(const std::string& message) : std::runtime_error(message) {}
  ~XRuntimeError() override = default;
};

}  // namespace Exceptions
