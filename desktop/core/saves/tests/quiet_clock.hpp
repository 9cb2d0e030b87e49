#pragma once

// A quiet clock for tests: a pause moves its time on at once and first lets the test act (a writer's next
// step), so a save folder's wait runs as many looks as it takes without the test waiting for time. Its
// wall time is the real time (moved on by `age`), so files written during the test look just written
// however many pauses passed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "tarvel/saves/quiet.hpp"

namespace tarvel::saves::test {

class SteppingQuietClock final : public QuietClock {
 public:
  /// `on_pause` runs at each pause, on the waiting thread, before the time moves on.
  explicit SteppingQuietClock(std::function<void()> on_pause = {}) : on_pause_(std::move(on_pause)) {}

  std::int64_t wall_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() +
           aged_.load();
  }
  std::int64_t steady_ms() const override { return steady_.load(); }
  void pause(std::chrono::milliseconds span) const override {
    ++pauses_;
    if (on_pause_) on_pause_();
    steady_ += span.count();
  }
  /// How many pauses the waits took so far.
  int pauses() const { return pauses_.load(); }
  /// Moves the wall time on, as if the folder had been left alone that long before it is looked at.
  void age(std::chrono::milliseconds span) { aged_ += span.count(); }
  /// Makes every folder look like one of another computer's file system (no change events, times not
  /// this computer's), as a network or FUSE folder does.
  void set_remote(bool remote) { remote_ = remote; }
  bool tells_changes(const std::filesystem::path& folder) const override {
    return !remote_ && QuietClock::tells_changes(folder);
  }

 private:
  std::function<void()> on_pause_;
  std::atomic<std::int64_t> aged_{0};
  std::atomic<bool> remote_{false};
  mutable std::atomic<std::int64_t> steady_{0};
  mutable std::atomic<int> pauses_{0};
};

/// A clock for tests whose subject is not a folder being written: saves written before a step are the
/// player's from earlier, left alone since (its wall time an hour ahead of their times).
inline std::shared_ptr<SteppingQuietClock> saves_left_alone() {
  auto clock = std::make_shared<SteppingQuietClock>();
  clock->age(std::chrono::hours(1));
  return clock;
}

}  // namespace tarvel::saves::test
