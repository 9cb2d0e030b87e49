#include "tarvel/clock/clock.hpp"

#include <chrono>

#include "tarvel/clock/time_text.hpp"

namespace tarvel::clock {

std::int64_t Clock::now_secs() const {
  const std::int64_t ms = now_ms();
  return ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
}

std::string Clock::now_text() const {
  return format_timestamp(now_ms());
}

std::int64_t SystemClock::now_ms() const {
  using std::chrono::floor;
  using std::chrono::milliseconds;
  const auto ms = floor<milliseconds>(std::chrono::system_clock::now()).time_since_epoch().count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::shared_ptr<const Clock> system_clock() {
  return std::make_shared<const SystemClock>();
}

}  // namespace tarvel::clock
