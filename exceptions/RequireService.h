#pragma once

#include <string>

#include "exceptions/XNullArgument.h"

namespace Exceptions {

// Constructors check their injected services in parameter order with this.
template <typename Reference>
void RequireService(const Reference& service, const std::string& argumentName) {
  if (!service) throw XNullArgument(argumentName);
}

}  // namespace Exceptions
