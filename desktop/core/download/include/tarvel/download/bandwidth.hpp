#pragma once
// One token bucket that caps the total download rate of every fetch of every job.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "tarvel/download/monotonic.hpp"

namespace tarvel::download {

/// Shared by all fetches; any thread. `rate_` is read without the lock so an unlimited `take` costs one
/// atomic load; the mutex guards `tokens_` and `last_refill_` for a few arithmetic steps only.
class BandwidthLimiter {
 public:
  /// `rate` in bytes per second, 0 = unlimited. Starts with no credit.
  explicit BandwidthLimiter(std::uint64_t rate, MonotonicNow now = steady_now());

  /// Charges `n` bytes at once and answers how long the caller waits before writing them: zero when
  /// unlimited or in credit. The bucket holds at most a quarter second of credit and may go into debt.
  std::chrono::nanoseconds take(std::uint64_t n);

  /// Changes the rate at once; debt stays, credit is dropped. 0 = unlimited.
  void set_rate(std::uint64_t rate);

  std::uint64_t rate() const { return rate_.load(std::memory_order_relaxed); }

 private:
  MonotonicNow now_;
  std::atomic<std::uint64_t> rate_;
  std::mutex mutex_;
  double tokens_ = 0.0;                   // guarded by mutex_
  std::chrono::nanoseconds last_refill_;  // guarded by mutex_
};

}  // namespace tarvel::download
