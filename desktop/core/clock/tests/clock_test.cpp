#include <gtest/gtest.h>

#include "tarvel/clock/clock.hpp"
#include "tarvel/clock/time_text.hpp"

namespace tarvel::clock {
namespace {

class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::int64_t ms) : ms_(ms) {}
  std::int64_t now_ms() const override { return ms_; }

 private:
  std::int64_t ms_;
};

TEST(Clock, SecondsAndTextFollowTheMilliseconds) {
  EXPECT_EQ(FixedClock(1'709'208'000'999).now_secs(), 1'709'208'000);
  EXPECT_EQ(FixedClock(1'709'208'000'999).now_text(), "2024-02-29T12:00:00.999Z");
  EXPECT_EQ(FixedClock(-1).now_secs(), -1);
  EXPECT_EQ(FixedClock(-1000).now_secs(), -1);
}

TEST(SystemClock, ReadingsOfOneInstantAgree) {
  const auto clock = system_clock();
  const std::int64_t secs_before = clock->now_secs();
  const std::int64_t ms = clock->now_ms();
  const std::int64_t secs_after = clock->now_secs();
  EXPECT_LE(secs_before * 1000, ms);
  EXPECT_LT(ms, (secs_after + 1) * 1000);
  // Well after this code was written, and a text of the launcher's own form.
  EXPECT_GT(ms, *parse_timestamp("2026-01-01T00:00:00.000Z"));
  EXPECT_TRUE(parse_timestamp(clock->now_text()).has_value());
}

// Lengths of time are read from the system's clocks that count from the computer's start, never from the
// wall clock; the one that counts sleep is never behind the one that stops for it.
TEST(SystemClock, MonotonicClocksCountFromTheComputersStart) {
  const auto clock = system_clock();
  const std::int64_t monotonic = clock->monotonic_ms();
  const std::int64_t since_boot = clock->since_boot_ms();
  const std::int64_t wall = clock->now_ms();
  EXPECT_GE(monotonic, 0);
  EXPECT_LE(monotonic, since_boot);
  EXPECT_LT(since_boot, wall / 2) << "a computer up for decades, or the wall clock read";
  EXPECT_LE(since_boot, clock->since_boot_ms());
  // Their readings compare within one start of the computer, which its boot id names.
  EXPECT_EQ(clock->boot_id().size(), 36U) << clock->boot_id();
  EXPECT_EQ(clock->boot_id(), system_clock()->boot_id());
  EXPECT_EQ(FixedClock(0).boot_id(), "");
}

}  // namespace
}  // namespace tarvel::clock
