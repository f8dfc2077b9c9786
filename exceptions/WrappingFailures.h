#pragma once

#include <exception>

#include "exceptions/XInvalidArgument.h"
#include "exceptions/XRuntimeError.h"
#include "exceptions/XSystemError.h"

namespace Exceptions {

// Runs step and returns what it returns; a failure of the launcher's own kinds leaves as the
// failure that wrap makes of it, with the cause nested (std::throw_with_nested), errno and all,
// so that the launcher can still tell the user what to do.
template <typename Step, typename Wrap>
auto WrappingFailures(Step&& step, Wrap&& wrap) -> decltype(step()) {
  try {
    return step();
  } catch (const XInvalidArgument& error) {
    std::throw_with_nested(wrap(error));
  } catch (const XRuntimeError& error) {
    std::throw_with_nested(wrap(error));
  } catch (const XSystemError& error) {
    std::throw_with_nested(wrap(error));
  }
}

}  // namespace Exceptions
