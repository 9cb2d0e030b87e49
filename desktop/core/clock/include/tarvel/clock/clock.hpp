#pragma once
// The clock services ask for the current wall time. Services take it as a shared handle so tests can
// hand in a fake and never wait for time to pass.

#include <cstdint>
#include <memory>
#include <string>

namespace tarvel::clock {

/// The current wall time in the launcher's three forms. Implementations must be safe to call from any
/// thread at any time; none of the operations fails.
class Clock {
 public:
  virtual ~Clock() = default;

  /// Milliseconds since 1970-01-01T00:00:00Z (leap seconds ignored).
  virtual std::int64_t now_ms() const = 0;
  /// Whole seconds since 1970: `now_ms()` divided by 1000, rounded down.
  virtual std::int64_t now_secs() const;
  /// The time text of `now_ms()` (YYYY-MM-DDTHH:MM:SS.mmmZ).
  virtual std::string now_text() const;
};

/// The operating system's wall clock. Holds no data; a time before 1970 reads as 0 ms.
class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override;
};

/// A new shared handle to a `SystemClock`.
std::shared_ptr<const Clock> system_clock();

}  // namespace tarvel::clock
