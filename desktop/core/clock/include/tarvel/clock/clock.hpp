#pragma once
// The clock services ask for the current time: the wall time for stamps and texts, and two clocks that
// never jump for lengths of time. Services take it as a shared handle so tests can hand in a fake and
// never wait for time to pass.

#include <cstdint>
#include <memory>
#include <string>

namespace tarvel::clock {

/// The current time in the launcher's forms. Implementations must be safe to call from any thread at
/// any time; none of the operations fails.
class Clock {
 public:
  virtual ~Clock() = default;

  /// Milliseconds since 1970-01-01T00:00:00Z (leap seconds ignored). It jumps whenever the computer's
  /// clock is set: never take a length of time from it.
  virtual std::int64_t now_ms() const = 0;
  /// Whole seconds since 1970: `now_ms()` divided by 1000, rounded down.
  virtual std::int64_t now_secs() const;
  /// The time text of `now_ms()` (YYYY-MM-DDTHH:MM:SS.mmmZ).
  virtual std::string now_text() const;

  /// Milliseconds on a clock that never jumps and stands still while the computer sleeps: how long
  /// something ran on it, as a game's play. Its origin is the computer's start, shared by every process
  /// until the computer starts again. Clocks that only tell wall time (test fakes) answer `now_ms()`.
  virtual std::int64_t monotonic_ms() const;
  /// Milliseconds on a clock that never jumps and counts the time the computer sleeps: how much time
  /// passed in the world, as for a token's lifetime. Same origin and default as `monotonic_ms`.
  virtual std::int64_t since_boot_ms() const;
  /// Which start of the computer `monotonic_ms` and `since_boot_ms` count from: their readings compare
  /// only while it stays the same. Empty when it can't be told (test fakes, no such file).
  virtual std::string boot_id() const;
};

/// The operating system's clocks. Holds no data; a wall time before 1970 reads as 0 ms.
class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override;
  /// CLOCK_MONOTONIC.
  std::int64_t monotonic_ms() const override;
  /// CLOCK_BOOTTIME.
  std::int64_t since_boot_ms() const override;
  /// /proc/sys/kernel/random/boot_id, read once.
  std::string boot_id() const override;
};

/// A new shared handle to a `SystemClock`.
std::shared_ptr<const Clock> system_clock();

}  // namespace tarvel::clock
