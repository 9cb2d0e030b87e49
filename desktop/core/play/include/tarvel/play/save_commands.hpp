#pragma once
// The play service's cloud-save operations behind the page's save commands: the status, the backup
// list, a restore and the resolution of a conflict. Each blocks its thread; the restore and the
// resolution hold the save sync's lock across their file and network work.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "tarvel/errors/command_error.hpp"
#include "tarvel/frontend/resolution.hpp"
#include "tarvel/frontend/save_sync.hpp"
#include "tarvel/saves/sync.hpp"
#include "tarvel/saves/sync_run.hpp"

namespace tarvel::play {

class PlayService;

/// "game-running" while the game runs or a launch of it is under way; nothing is locked.
std::expected<void, errors::CommandError> ensure_game_closed(const PlayService& service,
                                                             std::string_view game_slug);

/// The game's local backups, newest first; "not-found" for a text that is no slug.
std::expected<std::vector<frontend::SaveBackup>, errors::CommandError> backups_for_game(
    PlayService& service, std::string_view game_slug);

/// The game's save status; "not-found" for a text that is no slug, else the status's own errors. A
/// stored conflict that an upload of this computer whose answer was lost turns out to have settled is
/// settled first (a request to the store, under the sync lock) and announced as a "queue" run.
std::expected<saves::SavesStatus, errors::CommandError> status_for_game(PlayService& service,
                                                                        std::string_view game_slug);

/// Puts backup `backup_id` back in place of the game's saves (slug, closed game, then under the lock).
/// The "before-restore" backup made of the replaced files, or none when there were none. Sends nothing.
std::expected<std::optional<frontend::SaveBackup>, errors::CommandError> restore_save_backup(
    PlayService& service, std::string_view game_slug, std::string_view backup_id);

/// Gives up the game's restore that can't be settled, at the player's word (slug, closed game, then
/// under the lock): the saves as they stand are backed up and kept, and the game's launches go on. A
/// restore that can be settled now is settled instead; none waiting is no error. Fails as
/// `saves::give_up_restore` does, the restore still waiting.
std::expected<void, errors::CommandError> give_up_restore(PlayService& service, std::string_view game_slug);

/// Settles the game's stored conflict: slug, closed game and an online client are checked first (their
/// failures send nothing); every later result, failures included, is announced with phase "resolve"
/// once the lock is released.
saves::SyncResult resolve_save_conflict(PlayService& service, std::string_view game_slug,
                                        frontend::Resolution resolution);

}  // namespace tarvel::play
