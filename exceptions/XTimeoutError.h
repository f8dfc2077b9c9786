#pragma once

#include <stdexcept>
#include <string>

namespace Exceptions {

// A wait ran past its deadline. Deliberately not an XRuntimeError, so handlers of runtime
// failures let it pass.
class XTimeoutError : public std::runtime_error {
 public:
  explicit XTimeoutError(const std::string& message) : std::runtime_error(message) {}
  ~XTimeoutError() override = default;
};

}  // namespace Exceptions
