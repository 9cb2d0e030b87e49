/*
 * Checks how a byte-rate limiter computes waits and how a progress tracker throttles and computes
 * its events, with no real waiting. Both objects read time through a callable over a fake clock,
 * so a test moves time by hand and compares exact durations. The limiter returns the wait without
 * sleeping, so time passes only where a test advances it. Tracker events land in a recording sink,
 * which the tests read back by type or in order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "tarvel/download/bandwidth.hpp"
#include "tarvel/download/progress.hpp"
#include "tarvel/testing/fake_clock.hpp"
#include "tarvel/testing/recording_sink.hpp"

namespace tarvel::download {
namespace {

using namespace std::chrono_literals;
using frontend::DownloadProgressEvent;
using frontend::DownloadState;
using frontend::DownloadStateEvent;
using testing::FakeClock;
using testing::RecordingSink;

// The lambda holds a reference, so the clock must outlive whatever is built from it, and later
// advances show at once.
MonotonicNow on(const FakeClock& clock) {
  return [&clock] { return std::chrono::nanoseconds(clock.monotonic()); };
}

TEST(BandwidthLimiter, ChargesFirstCapsCreditAndKeepsDebt) {
  FakeClock clock;
  BandwidthLimiter limiter(1000, on(clock));
  EXPECT_EQ(limiter.take(100), 100ms);
  clock.advance(10s);
  EXPECT_EQ(limiter.take(100), 0ns);  // credit capped at 250 bytes
  // The first take left 150 of the 250 bytes, so 400 more leaves 250 short, which is 250 ms at
  // 1000 B/s.
  EXPECT_EQ(limiter.take(400), 250ms);

  // Debt of 250 at rate 1000; raising the rate keeps it: 500 bytes short at 2000 B/s.
  BandwidthLimiter debt(1000, on(clock));
  EXPECT_EQ(debt.take(500), 500ms);
  debt.set_rate(2000);
  // Taking zero bytes charges nothing and so reads the standing debt.
  EXPECT_EQ(debt.take(0), 250ms);

  // Credit is dropped by a rate change.
  BandwidthLimiter credit(1000, on(clock));
  clock.advance(200ms);
  credit.set_rate(1000);
  // The 200 bytes earned in 200 ms would have covered this take, but setting even the same rate
  // forfeits them.
  EXPECT_EQ(credit.take(100), 100ms);
}

TEST(BandwidthLimiter, UnlimitedNeverWaitsAndALimitAgainStartsWithoutCredit) {
  FakeClock clock;
  BandwidthLimiter limiter(1000, on(clock));
  EXPECT_GT(limiter.take(5000), 0ns);
  limiter.set_rate(0);
  EXPECT_EQ(limiter.take(1'000'000'000), 0ns);
  clock.advance(10s);
  limiter.set_rate(1000);
  // Neither the unlimited take nor the 10 s spent unlimited changes the debt: 5000 + 1000 bytes at
  // 1000 B/s.
  EXPECT_EQ(limiter.take(1000), 6s);  // the old debt of 5000 bytes stays
}

// The tracker is declared last because its initializer uses the clock and the sink.
struct TrackerFixture : ::testing::Test {
  FakeClock clock;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  ProgressTracker tracker{sink, "demo", "b1", on(clock)};
};

TEST_F(TrackerFixture, ProgressEventsAreThrottledTo250Ms) {
  tracker.emit();
  clock.advance(100ms);
  tracker.emit();
  EXPECT_EQ(sink->of<DownloadProgressEvent>().size(), 1U);
  clock.advance(150ms);
  tracker.emit();
  EXPECT_EQ(sink->of<DownloadProgressEvent>().size(), 2U);
  // A flush ignores the 250 ms interval, as no time has passed since the last event.
  tracker.flush();
  EXPECT_EQ(sink->of<DownloadProgressEvent>().size(), 3U);
}

TEST_F(TrackerFixture, SetPhaseSendsStateThenProgressWithoutRate) {
  tracker.set_phase(ProgressPhase::Uninstalling, 10, 100);
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(std::get<DownloadStateEvent>(events[0]),
            (DownloadStateEvent{"demo", "b1", DownloadState::Installing, std::nullopt}));
  EXPECT_EQ(std::get<DownloadProgressEvent>(events[1]), (DownloadProgressEvent{"demo", "b1", 10, 100, 0}));
}

TEST_F(TrackerFixture, RateAndTimeLeftFromTheSampleWindow) {
  tracker.set_phase(ProgressPhase::Downloading, 0, 10 * 1048576);
  EXPECT_EQ(tracker.current().bytes_per_second, 0U);
  EXPECT_EQ(tracker.current().eta_seconds, std::nullopt);
  clock.advance(1s);
  tracker.add_done(1048576);
  const auto snapshot = tracker.current();
  EXPECT_EQ(snapshot.bytes_per_second, 1048576U);
  EXPECT_EQ(snapshot.eta_seconds, 9U);
  tracker.add_done(1);
  clock.advance(1s);
  // This call also leaves the sample at 2 s that the next rate is measured from.
  EXPECT_EQ(tracker.current().eta_seconds, 18U);  // 9437183 left at 524288 B/s, rounded up

  // Every earlier sample older than 3 s: the newest of them (at 2 s) stays, the rate spans 4 s.
  clock.advance(4s);
  tracker.add_done(1048575);
  EXPECT_EQ(tracker.current().bytes_per_second, 1048575U / 4);
}

TEST_F(TrackerFixture, DiscardedBytesSaturateAndGiveNoRate) {
  tracker.set_phase(ProgressPhase::Downloading, 100, 1000);
  // Taking 500 from 100 stops at zero instead of wrapping around.
  tracker.sub_done(500);
  EXPECT_EQ(tracker.done(), 0U);
  clock.advance(1s);
  const auto snapshot = tracker.current();
  EXPECT_EQ(snapshot.bytes_per_second, 0U);
  EXPECT_EQ(snapshot.eta_seconds, std::nullopt);
}

TEST_F(TrackerFixture, BuildIdTravelsWithTheEvents) {
  tracker.set_build_id("b2");
  tracker.flush();
  EXPECT_EQ(sink->of<DownloadProgressEvent>().back().build_id, "b2");
  EXPECT_EQ(tracker.build_id(), "b2");
}

}  // namespace
}  // namespace tarvel::download
