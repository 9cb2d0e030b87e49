#pragma once
// Putting a staged build in place under the journal, so that a crash or a failed move at any point
// leaves the game folder on the old build or, once "installed.json" is written, on the new one; and the
// recoveries that settle a journal found later. Runs on a job's thread or at start-up; no locks (the
// queue allows one job per game folder).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <system_error>

#include "tarvel/download/recovery_watch.hpp"
#include "tarvel/frontend/download_records.hpp"
#include "tarvel/install/journal.hpp"

namespace tarvel::install::swap {

enum class RecoveryOutcome {
  Nothing,     ///< no journal, or an unreadable one that was cleared away
  Committed,   ///< the swap had committed; only the clean-up was done
  RolledBack,  ///< the swap was undone
};

/// Called at every point where a simulated crash may stop the swap, with the number of steps done. An
/// error answered makes the step that follows fail with it, as a failed move or write would (tests use
/// it to fail each step in turn); the point after the commit has no step that can fail.
using StepObserver = std::function<std::error_code(std::uint64_t steps_done)>;

/// Checks every target, empties ".tarvel/backup", writes the journal, moves removes and replaced files
/// aside and staged files in, then writes `journal.new_state` as "installed.json" (the commit point) and
/// cleans up. Before the journal exists a failure leaves the folder untouched; after it every failure
/// rolls back through `recover_swap` and is returned. `crash_after` = n stops after exactly n steps
/// with simulated-crash, leaving everything for the next recovery. Errors: unsafe-path, io,
/// simulated-crash.
Result<void> commit_swap(const std::filesystem::path& game_dir, const Journal& journal,
                         std::optional<std::uint64_t> crash_after, const StepObserver& observer = {});

/// Settles a journal left in the game folder: only cleans up when "installed.json" carries its swap id,
/// otherwise undoes every move. A journal that does not parse is deleted with the backups. Fails (io)
/// only when the journal cannot be read or an undo move fails; journal and backups then stay, and a
/// later call carries on from where this one stopped. A stop asked for through `stop` ends it between two
/// moves the same way, with paused.
Result<RecoveryOutcome> recover_swap(const std::filesystem::path& game_dir, std::stop_token stop = {});

/// Deletes the backups, then the journal. Failures are ignored.
void finish_swap(const std::filesystem::path& game_dir);

/// Removes the emptied parent folders of `relative`, deepest first, never the game folder; stops at the
/// first that cannot be removed.
void prune_empty_parents(const std::filesystem::path& game_dir, std::string_view relative);

}  // namespace tarvel::install::swap

namespace tarvel::install {

/// For a job that ended cancelled: settles its game folder's swap, deletes ".tarvel/staging", and for a
/// game that was never installed there also ".tarvel" and the then empty game folder. Nothing for an
/// uninstall job; never deletes through a link; failures are ignored.
void discard_staging(const frontend::Job& job);

/// For a job cancelled while the start's recovery runs, whose discard waits for it: leaves the mark
/// ".tarvel/discard-staging" (only where a staging folder stands), so that a start after a close that
/// stopped the recovery first still discards it. `discard_staging` takes the mark away with the staging.
/// The mark and its folder are flushed before it returns; a mark that cannot be written or flushed is
/// `CoreError::Io`.
Result<void> mark_staging_for_discard(const frontend::Job& job);

/// At start-up: settles the swap of every real sub-folder of every library folder that holds a journal
/// or backups, after telling `watch` the list of them; `watch` then hears each as it is passed. Then
/// discards the staging of every game folder marked by `mark_staging_for_discard`. Plain files, links
/// and unreadable folders are passed over; failures are ignored. A stop asked for through `stop` ends it
/// between two moves, leaving the rest for the next start (and unheard).
void recover_library(std::span<const std::filesystem::path> libraries, std::stop_token stop = {},
                     const download::RecoveryWatch& watch = {});

}  // namespace tarvel::install
