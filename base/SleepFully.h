#pragma once

#include <chrono>

namespace Base {

// Sleeps the whole interval: a signal that interrupts the sleep does not shorten it, or a stream
// of signals would turn every poll built on it into a spin.
void SleepFully(std::chrono::nanoseconds interval);

}  // namespace Base
