#pragma once
// When a save folder has been left alone long enough to be read. A folder written a moment ago may hold a
// file still being written (emptied by a truncating open, half-written, or removed to be made again), and
// reads as a whole save all the same; it is read only once nothing in it has changed for a short while.
// Telling that never pauses (`FolderRest::look`), so it can be asked under the sync lock; waiting for it
// (`wait_until_quiet`) blocks the calling thread, always with a bound, and is done before any lock is
// taken. The times, the pauses and the file system's nature are handed in.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>

#include "tarvel/errors/command_error.hpp"

namespace tarvel::saves {

/// The times, pauses and file systems the wait goes by. The launcher uses the system's; tests hand in one
/// that moves on when it pauses. Any thread.
class QuietClock {
 public:
  virtual ~QuietClock() = default;
  /// Milliseconds since 1970 on the clock this computer stamps its files with.
  virtual std::int64_t wall_ms() const = 0;
  /// Milliseconds on a clock that never jumps.
  virtual std::int64_t steady_ms() const = 0;
  /// Pauses the calling thread for `span`.
  virtual void pause(std::chrono::milliseconds span) const = 0;
  /// Whether `folder` sits on a file system of this computer, whose changes the system tells and whose
  /// times this computer stamps; false for a network or user-space (FUSE) one. By the file system's type.
  virtual bool tells_changes(const std::filesystem::path& folder) const;
};

/// The system's clocks and a pause of the calling thread.
std::shared_ptr<const QuietClock> system_quiet_clock();

/// How long a save folder must stay unchanged before it is read, how often it is looked at meanwhile, and
/// how long it is waited for at most: by a run the launcher starts by itself (after play), and by a
/// player's press (a launch, a choice), which must answer at once. Past them the save is left waiting
/// and read by a later pass once it rests.
struct QuietRule {
  std::chrono::milliseconds quiet{2000};
  std::chrono::milliseconds look_every{200};
  std::chrono::milliseconds longest{5000};
  std::chrono::milliseconds press{1000};
};

/// What the launcher last saw of one save folder, and since when it has looked so: a folder that looks
/// the same across the quiet period has been left alone, whatever its times say. Kept per game by the
/// save sync, so a wait before the lock and the check under it agree. Any thread.
class FolderRest {
 public:
  FolderRest();
  ~FolderRest();
  FolderRest(const FolderRest&) = delete;
  FolderRest& operator=(const FolderRest&) = delete;

  /// One look below `root` (a link to a folder followed once, as the scan does), never a pause. The
  /// folder rests when every picked file and every folder was last modified longer than `rule.quiet` ago
  /// (with a margin where times are coarse or another computer's; a time ahead of the clock tells
  /// nothing, but on this computer's own disk it comes from before the clock went back), or when it has
  /// looked the same, identity, size and times, for `rule.quiet` of looks. A folder that
  /// isn't there, or can't be listed, rests (the scan tells what is wrong). Otherwise
  /// `save_still_changing` naming what changed last.
  std::expected<void, errors::CommandError> look(const std::filesystem::path& root,
                                                 std::span<const std::string> include,
                                                 std::span<const std::string> exclude,
                                                 const QuietClock& clock, const QuietRule& rule);

 private:
  struct Memo;
  std::mutex mu_;
  std::unique_ptr<Memo> seen_;  // guarded by mu_
};

/// {"save-changing", "The save files are being changed ("<path>"), so they weren't read; they sync once
/// they've been left alone."}: the save waits and is read again later.
errors::CommandError save_still_changing(std::string_view path);

/// Looks at the folder every `rule.look_every` until `rest` says it rests (`FolderRest::look`): no save
/// file the patterns pick, and no folder, made, removed, written or replaced for `rule.quiet`. A folder
/// at rest is answered at once, wherever it sits. Gives up, with the last look's error, once `bound` has
/// passed or `stop` is requested. Holds no lock: call it before taking the sync lock.
std::expected<void, errors::CommandError> wait_until_quiet(const std::filesystem::path& root,
                                                           std::span<const std::string> include,
                                                           std::span<const std::string> exclude,
                                                           const QuietClock& clock, const QuietRule& rule,
                                                           FolderRest& rest, std::chrono::milliseconds bound,
                                                           std::stop_token stop = {});
/// The same with a rest of its own, bound by `rule.longest`.
std::expected<void, errors::CommandError> wait_until_quiet(const std::filesystem::path& root,
                                                           std::span<const std::string> include,
                                                           std::span<const std::string> exclude,
                                                           const QuietClock& clock,
                                                           const QuietRule& rule = {});

}  // namespace tarvel::saves
