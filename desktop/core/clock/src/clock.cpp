/*
 * Reads the operating system's clocks and supplies the fallbacks for clocks that only know wall
 * time. The Clock defaults all derive from the virtual now_ms(), so a fake that overrides that one
 * method gets matching seconds, text and elapsed readings. SystemClock overrides the elapsed
 * readings with kernel clocks.
 */
#include "tarvel/clock/clock.hpp"

#include <time.h>

#include <chrono>
#include <fstream>

#include "tarvel/clock/time_text.hpp"

namespace tarvel::clock {
namespace {

std::int64_t read_ms(clockid_t id) {
  timespec now{};
  ::clock_gettime(id, &now);  // cannot fail for these clocks on Linux
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace

std::int64_t Clock::now_secs() const {
  const std::int64_t ms = now_ms();
  // Division truncates toward zero, so negative remainders need one less: -1500 ms gives -1 - 1 =
  // -2 seconds.
  return ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
}

std::string Clock::now_text() const {
  return format_timestamp(now_ms());
}

std::int64_t Clock::monotonic_ms() const {
  return now_ms();
}

std::int64_t Clock::since_boot_ms() const {
  return now_ms();
}

std::string Clock::boot_id() const {
  return {};
}

std::int64_t SystemClock::now_ms() const {
  using std::chrono::floor;
  using std::chrono::milliseconds;
  const auto ms = floor<milliseconds>(std::chrono::system_clock::now()).time_since_epoch().count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::int64_t SystemClock::monotonic_ms() const {
  return read_ms(CLOCK_MONOTONIC);
}

std::int64_t SystemClock::since_boot_ms() const {
  return read_ms(CLOCK_BOOTTIME);
}

std::string SystemClock::boot_id() const {
  // The same for the whole life of the process: the computer can't start again under it.
  static const std::string id = [] {
    std::string line;
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::getline(file, line);
    // A failed open or read leaves the stream false, which yields the empty id.
    return file ? line : std::string();
  }();
  return id;
}

std::shared_ptr<const Clock> system_clock() {
  return std::make_shared<const SystemClock>();
}

}  // namespace tarvel::clock
