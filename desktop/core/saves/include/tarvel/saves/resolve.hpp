#pragma once
// Settling a stored save conflict: keep this computer's saves, the cloud's, or both (this computer's
// go to a new slot named after the slot, the computer and the date). Runs under the save sync's lock.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tarvel/frontend/resolution.hpp"
#include "tarvel/saves/backups.hpp"
#include "tarvel/saves/sync_run.hpp"

namespace tarvel::saves {

using frontend::Resolution;

namespace sync {

/// Appends `text` lower-cased code point by code point (simple Unicode mapping), each code point then
/// kept when it is a-z, 0-9 or "_" and written as one "-" otherwise.
void slot_name_chars(std::string_view text, std::string& out);

/// "<slot>-<computer>-<date>" mapped by `slot_name_chars`, cut so that it and the suffix ("-<n>" for
/// n of 2 and more) fit in 64 bytes.
std::string backup_slot_name(std::string_view slot, std::string_view computer, std::string_view date,
                             std::uint32_t n);

/// The first `backup_slot_name` for n = first, first + 1, ... that no listed slot name equals.
std::string unique_slot_name(std::span<const std::string> listed, std::string_view slot,
                             std::string_view computer, std::string_view date, std::uint32_t first);

}  // namespace sync

/// Carries out `resolution` on the game's stored conflict with `client`, the lock already held:
/// "no-conflict" without a stored conflict, "saves-disabled" without a location; keep_local gives
/// "uploaded" (or "conflict" when the head moved again), keep_cloud "downloaded", keep_both "kept-both".
SyncResult resolve_conflict_held(const SaveSync& sync, std::string_view game_slug,
                                 const std::shared_ptr<const api::ApiClient>& client, Resolution resolution);

/// The same, waiting for the lock on this thread.
SyncResult resolve_conflict(const SaveSync& sync, std::string_view game_slug,
                            const std::shared_ptr<const api::ApiClient>& client, Resolution resolution);

/// Puts backup `backup_id` in place of the game's saves after backing them up ("before-restore", never
/// pruning the restored one), the lock already held. "saves-disabled" without a location; the backup
/// lookup, unpacking, scan, backup and replacement errors unchanged. Gives the backup made, if any.
std::expected<std::optional<SaveBackup>, errors::CommandError> restore_backup_held(
    const SaveSync& sync, std::string_view game_slug, std::string_view backup_id);

/// {"saves-disabled", "Cloud saves are off for this game."}.
errors::CommandError saves_disabled();

}  // namespace tarvel::saves
