#include "tarvel/download/monotonic.hpp"

namespace tarvel::download {

MonotonicNow steady_now() {
  return [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  };
}

}  // namespace tarvel::download
