#pragma once
// Saves a test writes before its step are the player's from earlier, left alone since: the play service
// looks at them through a clock an hour ahead of their times, whose pauses pass at once. A test whose
// subject is a save folder being written hands in a clock of its own.

#include <chrono>
#include <memory>

#include "quiet_clock.hpp"

namespace tarvel::play::test {

inline std::shared_ptr<saves::test::SteppingQuietClock> saves_left_alone() {
  auto clock = std::make_shared<saves::test::SteppingQuietClock>();
  clock->age(std::chrono::hours(1));
  return clock;
}

}  // namespace tarvel::play::test
