#pragma once
// The test kit's FakeClock seen through the clock interface; safe to move from the test's thread while
// service threads read it. Its wall time and its monotonic time move apart as the test says.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tarvel/clock/clock.hpp"
#include "tarvel/testing/fake_clock.hpp"

namespace tarvel::play::test {

class SharedFakeClock final : public clock::Clock {
 public:
  explicit SharedFakeClock(std::int64_t start_ms = testing::FakeClock::kDefaultStartMs) : now_(start_ms) {}
  std::int64_t now_ms() const override { return now_.load(); }
  std::int64_t monotonic_ms() const override { return monotonic_.load(); }
  std::int64_t since_boot_ms() const override { return since_boot_.load(); }
  std::string boot_id() const override {
    const std::lock_guard lock(boot_mu_);
    return boot_id_;
  }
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
  /// The computer starts again as `boot_id`, up `up` since: both clocks that count from its start read
  /// `up`, the wall time moves on by `down` (the time it was off).
  void restart(std::string boot_id, std::chrono::milliseconds up, std::chrono::milliseconds down) {
    {
      const std::lock_guard lock(boot_mu_);
      boot_id_ = std::move(boot_id);
    }
    now_ += down.count() + up.count();
    monotonic_ = up.count();
    since_boot_ = up.count();
  }

 private:
  std::atomic<std::int64_t> now_;
  // An hour after boot: far from the wall time, so code that mixes the two shows it.
  std::atomic<std::int64_t> monotonic_{3'600'000};
  std::atomic<std::int64_t> since_boot_{3'600'000};
  mutable std::mutex boot_mu_;
  std::string boot_id_ = "boot-1";
};

}  // namespace tarvel::play::test
