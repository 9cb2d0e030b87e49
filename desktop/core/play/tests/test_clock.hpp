#pragma once
// The test kit's FakeClock seen through the clock interface; safe to move from the test's thread while
// service threads read it. Its wall time and its monotonic time move apart as the test says.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "tarvel/clock/clock.hpp"
#include "tarvel/testing/fake_clock.hpp"

namespace tarvel::play::test {

class SharedFakeClock final : public clock::Clock {
 public:
  explicit SharedFakeClock(std::int64_t start_ms = testing::FakeClock::kDefaultStartMs) : now_(start_ms) {}
  std::int64_t now_ms() const override { return now_.load(); }
  std::int64_t monotonic_ms() const override { return monotonic_.load(); }
  std::int64_t since_boot_ms() const override { return since_boot_.load(); }
  /// Time passes: every part moves on.
  void advance(std::chrono::milliseconds step) {
    now_ += step.count();
    monotonic_ += step.count();
    since_boot_ += step.count();
  }
  /// Someone sets the computer's clock: only the wall time moves.
  void set(std::int64_t ms) { now_ = ms; }
  void jump(std::chrono::milliseconds by) { now_ += by.count(); }
  /// The computer sleeps for `span`: the wall time and the time since boot move on, the monotonic stands.
  void sleep(std::chrono::milliseconds span) {
    now_ += span.count();
    since_boot_ += span.count();
  }

 private:
  std::atomic<std::int64_t> now_;
  // An hour after boot: far from the wall time, so code that mixes the two shows it.
  std::atomic<std::int64_t> monotonic_{3'600'000};
  std::atomic<std::int64_t> since_boot_{3'600'000};
};

}  // namespace tarvel::play::test
