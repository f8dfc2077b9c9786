#pragma once

#include <stdexcept>
#include <string>

namespace Exceptions {

// An argument value outside its range; reads "Invalid argument: <name>. Reason: <reason>".
class XInvalidArgument : public std::invalid_argument {
 public:
  XInvalidArgument(const std::string& argumentName, const std::string& reason)
      : std::invalid_argument("Invalid argument: " + argumentName + ". Reason: " + reason) {}
  ~XInvalidArgument() override = default;
};

}  // namespace Exceptions
