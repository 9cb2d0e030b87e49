#pragma once
// Clocks a test sets, seen through the launcher's clock interface. Header-only: only test binaries that
// link the clock module include it.

#include <atomic>
#include <cstdint>

#include "tarvel/clock/clock.hpp"
#include "tarvel/testing/fake_clock.hpp"

namespace tarvel::testing {

/// Reads a FakeClock that the test owns and moves from its own thread.
class FakeClockView final : public clock::Clock {
 public:
  explicit FakeClockView(FakeClock& clock) : clock_(clock) {}
  std::int64_t now_ms() const override { return clock_.now_ms(); }
  std::int64_t monotonic_ms() const override { return clock_.monotonic().count(); }
  std::int64_t since_boot_ms() const override { return clock_.since_boot().count(); }

 private:
  FakeClock& clock_;
};

/// A time the test writes to `ms`, also while service threads read it: the wall time, and the clocks that
/// count from the computer's start, unless the test sets the computer's clock apart by `wall_shift`.
class SetClock final : public clock::Clock {
 public:
  std::atomic<std::int64_t> ms{FakeClock::kDefaultStartMs};
  /// Added to the wall time only, as a user setting the computer's clock would.
  std::atomic<std::int64_t> wall_shift{0};
  std::int64_t now_ms() const override { return ms.load() + wall_shift.load(); }
  std::int64_t monotonic_ms() const override { return ms.load(); }
  std::int64_t since_boot_ms() const override { return ms.load(); }
};

}  // namespace tarvel::testing
