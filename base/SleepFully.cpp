/*
 * Sleeps with nanosleep, resuming with the unslept remainder after a signal.
 */
#include "base/SleepFully.h"

#include <cerrno>
#include <ctime>

namespace Base {

void SleepFully(std::chrono::nanoseconds interval) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval);
  // An interval of 1500 ms becomes 1 s and 500000000 ns.
  timespec remaining{static_cast<time_t>(seconds.count()),
                     static_cast<long>((interval - seconds).count())};
  while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
  }
}

}  // namespace Base
