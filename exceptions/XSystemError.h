#pragma once

#include <string>
#include <system_error>

namespace Exceptions {

// A system call or a standard file-system query failed; reads "<message>: <description>".
class XSystemError : public std::system_error {
 public:
  XSystemError(std::error_code errorCode, const std::string& message)
      : std::system_error(errorCode, message) {}
  ~XSystemError() override = default;
};

// The one way to turn an errno value into an error. Callers save errno before building the
// message when the message itself could disturb it.
inline XSystemError SystemErrorFromErrno(int errnoValue, const std::string& message) {
  return XSystemError(std::error_code(errnoValue, std::system_category()), message);
}

}  // namespace Exceptions
