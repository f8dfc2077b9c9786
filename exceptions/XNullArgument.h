#pragma once

#include <string>

#include "exceptions/XInvalidArgument.h"

namespace Exceptions {

// A constructor received an empty service reference.
class XNullArgument : public XInvalidArgument {
 public:
  explicit XNullArgument(const std::string& argumentName)
      : XInvalidArgument(argumentName, "cannot be null") {}
  ~XNullArgument() override = default;
};

}  // namespace Exceptions
