/*
 * A token bucket that paces downloads without sleeping itself: each take is charged at once, even
 * into debt, and the answer is how long that debt needs to refill.
 */
#include "tarvel/download/bandwidth.hpp"

#include <algorithm>
#include <cmath>

namespace tarvel::download {

BandwidthLimiter::BandwidthLimiter(std::uint64_t rate, MonotonicNow now)
    : now_(std::move(now)), rate_(rate), last_refill_(now_()) {}

std::chrono::nanoseconds BandwidthLimiter::take(std::uint64_t n) {
  const std::uint64_t rate = rate_.load(std::memory_order_relaxed);
  if (rate == 0) return std::chrono::nanoseconds::zero();
  const auto now = now_();
  std::lock_guard lock(mutex_);
  // Another thread may have refilled after this one read the clock; a negative gap counts as none.
  const auto elapsed = std::max(now - last_refill_, std::chrono::nanoseconds::zero());
  last_refill_ = now;
  const double r = static_cast<double>(rate);
  const double seconds = static_cast<double>(elapsed.count()) / 1e9;
  // At 1000 bytes/s at most 250 tokens are saved, so taking 500 leaves -250, a 250 ms wait.
  tokens_ = std::min(tokens_ + seconds * r, 0.25 * r) - static_cast<double>(n);
  if (tokens_ >= 0.0) return std::chrono::nanoseconds::zero();
  const double wait_ns = std::round(-tokens_ * 1e9 / r);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(wait_ns));
}

void BandwidthLimiter::set_rate(std::uint64_t rate) {
  rate_.store(rate, std::memory_order_relaxed);
  const auto now = now_();
  std::lock_guard lock(mutex_);
  // Savings from the old rate are dropped, while debt stays and is repaid at the new one.
  tokens_ = std::min(tokens_, 0.0);
  last_refill_ = now;
}

}  // namespace tarvel::download
