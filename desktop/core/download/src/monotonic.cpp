/*
 * Supplies two clocks as callables returning nanoseconds; the boot clock also counts time the
 * machine spends suspended, which the steady one leaves out on Linux.
 */
#include "tarvel/download/monotonic.hpp"

#include <time.h>

namespace tarvel::download {

MonotonicNow steady_now() {
  return [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  };
}

MonotonicNow boot_now() {
  return [] {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);  // cannot fail on Linux
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
}

}  // namespace tarvel::download
