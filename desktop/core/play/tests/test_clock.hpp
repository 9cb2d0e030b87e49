#pragma once
// The test kit's FakeClock seen through the clock interface; safe to move from the test's thread while
// service threads read it.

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
  void advance(std::chrono::milliseconds step) { now_ += step.count(); }
  void set(std::int64_t ms) { now_ = ms; }

 private:
  std::atomic<std::int64_t> now_;
};

}  // namespace tarvel::play::test
