#pragma once
// When a save folder has been left alone long enough to be read. A folder written a moment ago may hold a
// file still being written (emptied by a truncating open, half-written, or removed to be made again), and
// reads as a whole save all the same; it is read only once nothing in it has changed for a short while.
// Blocking on the calling thread; the times and the pauses are handed in.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "tarvel/errors/command_error.hpp"

namespace tarvel::saves {

/// The times and pauses the wait goes by. The launcher uses the system's; tests hand in one that moves
/// on when it pauses. Any thread.
class QuietClock {
 public:
  virtual ~QuietClock() = default;
  /// Milliseconds since 1970 on the clock this computer stamps its files with.
  virtual std::int64_t wall_ms() const = 0;
  /// Milliseconds on a clock that never jumps.
  virtual std::int64_t steady_ms() const = 0;
  /// Pauses the calling thread for `span`.
  virtual void pause(std::chrono::milliseconds span) const = 0;
};

/// The system's clocks and a pause of the calling thread.
std::shared_ptr<const QuietClock> system_quiet_clock();

/// How long a save folder must stay unchanged before it is read, how often it is looked at meanwhile, and
/// how long it is waited for at most.
struct QuietRule {
  std::chrono::milliseconds quiet{2000};
  std::chrono::milliseconds look_every{200};
  std::chrono::milliseconds longest{15000};
};

/// Waits until nothing below `root` (a link to a folder is followed once, as the scan does) has changed
/// for `rule.quiet`: no save file the patterns pick, and no folder, made, removed, written or replaced,
/// as the files' looks (identity, size, times) and the system's change events tell. A folder whose
/// newest change is already older than that, on a disk of this computer with fine file times, is quiet
/// at once; a network folder, or one whose times are whole seconds, is looked at for the whole period.
/// A folder that isn't there, or can't be listed, is left to the scan to tell. Fails with
/// `save_kept_changing` naming what changed last when the folder hasn't settled within `rule.longest`.
std::expected<void, errors::CommandError> wait_until_quiet(const std::filesystem::path& root,
                                                           std::span<const std::string> include,
                                                           std::span<const std::string> exclude,
                                                           const QuietClock& clock,
                                                           const QuietRule& rule = {});

}  // namespace tarvel::saves
