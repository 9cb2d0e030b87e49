#pragma once
// The monotonic time source the download core measures intervals with; tests hand in a fake one.

#include <chrono>
#include <functional>

namespace tarvel::download {

/// Time since an arbitrary fixed origin; never goes back. Must be callable from any thread.
using MonotonicNow = std::function<std::chrono::nanoseconds()>;

/// The system's steady clock (it stands while the computer sleeps).
MonotonicNow steady_now();

/// The time since the computer started, its sleep counted (CLOCK_BOOTTIME): what the store issued for a
/// span of the world's time, as a link's lifetime, runs out on it.
MonotonicNow boot_now();

}  // namespace tarvel::download
