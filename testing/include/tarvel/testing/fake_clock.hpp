#pragma once
// A clock a test sets by hand: wall time in milliseconds since 1970-01-01 UTC, a monotonic time and a
// time since boot (the computer's sleep counted) that only ever move when the test moves them. A plain value:
// copy it, or share it by reference through whatever adapter the code under test needs.

#include <chrono>
#include <cstdint>

namespace tarvel::testing {

class FakeClock {
 public:
  /// 2026-01-01T00:00:00.000Z: a fixed, readable start.
  static constexpr std::int64_t kDefaultStartMs = 1767225600000;

  constexpr explicit FakeClock(std::int64_t now_ms = kDefaultStartMs) : now_ms_(now_ms) {}

  /// Wall time, milliseconds since 1970-01-01 UTC (negative before).
  [[nodiscard]] constexpr std::int64_t now_ms() const { return now_ms_; }
  /// Wall time in whole seconds, rounded down (also before 1970).
  [[nodiscard]] constexpr std::int64_t now_secs() const {
    return now_ms_ >= 0 ? now_ms_ / 1000 : -((-now_ms_ + 999) / 1000);
  }
  [[nodiscard]] constexpr std::chrono::system_clock::time_point wall() const {
    return std::chrono::system_clock::time_point{std::chrono::milliseconds{now_ms_}};
  }
  /// Monotonic time since an arbitrary origin; starts at zero.
  [[nodiscard]] constexpr std::chrono::milliseconds monotonic() const { return monotonic_; }

  /// Time since boot, the computer's sleep included; starts at zero.
  [[nodiscard]] constexpr std::chrono::milliseconds since_boot() const { return since_boot_; }

  /// Moves every time forward (or the wall time back, for a negative step; the others never go back).
  constexpr void advance(std::chrono::milliseconds step) {
    now_ms_ += step.count();
    if (step.count() > 0) {
      monotonic_ += step;
      since_boot_ += step;
    }
  }
  /// The computer sleeps for `span`: wall time and time since boot move on, monotonic time stands.
  constexpr void sleep(std::chrono::milliseconds span) {
    now_ms_ += span.count();
    since_boot_ += span;
  }
  /// Sets the wall time only, as a user changing the system clock would; monotonic time stays.
  constexpr void set_now_ms(std::int64_t now_ms) { now_ms_ = now_ms; }
  /// Sets the monotonic time only.
  constexpr void set_monotonic(std::chrono::milliseconds monotonic) { monotonic_ = monotonic; }

 private:
  std::int64_t now_ms_;
  std::chrono::milliseconds monotonic_{0};
  std::chrono::milliseconds since_boot_{0};
};

}  // namespace tarvel::testing
