#pragma once
// The monotonic time source the download core measures intervals with; tests hand in a fake one.

#include <chrono>
#include <functional>

namespace tarvel::download {

/// Time since an arbitrary fixed origin; never goes back. Must be callable from any thread.
using MonotonicNow = std::function<std::chrono::nanoseconds()>;

/// The system's steady clock.
MonotonicNow steady_now();

}  // namespace tarvel::download
