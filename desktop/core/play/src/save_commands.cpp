/*
 * Answers a person's requests about one game's saves: listing backups, reading the sync status,
 * restoring a backup, giving up a restore and settling a conflict. Each request checks the slug
 * before using it for a folder or state lookup, and the three that change saves also refuse while
 * the service holds an entry for the game. Those three then take the sync lock for the change
 * itself. The work is done by the saves library on the service's shared SaveSync, and failures
 * come back as CommandError values.
 */
#include "tarvel/play/save_commands.hpp"

#include "tarvel/play/launch.hpp"
#include "tarvel/play/service.hpp"
#include "tarvel/saves/accounts.hpp"
#include "tarvel/saves/backups.hpp"
#include "tarvel/saves/resolve.hpp"
#include "tarvel/saves/restore.hpp"

namespace tarvel::play {

using errors::CommandError;

namespace {

// The saves here are another account's: their syncs, waiting upload, conflict and error are theirs, not
// the signed-in person's. The files on this computer stay in the status.
void hide_others_sync(const saves::SaveSync& sync, std::string_view game_slug, std::string_view subject,
                      saves::SavesStatus& status) {
  if (!saves::sync::others_saves(saves::sync::load_sync_state(sync, game_slug), subject)) return;
  // Only this returned status is blanked; the stored sync state keeps the other account's values
  // for their next sign-in.
  status.base_revision_id.reset();
  status.synced_at.reset();
  status.queued_at.reset();
  status.conflict.reset();
  status.last_error.reset();
  status.other_account = true;
}

}  // namespace

// Relies on is_running, which also counts a launch that is reserved but has no process yet, so
// saves can't be replaced under a game about to start.
std::expected<void, CommandError> ensure_game_closed(const PlayService& service, std::string_view game_slug) {
  if (service.is_running(game_slug)) {
    return std::unexpected(CommandError::from_texts(
        "game-running", "Close the game first: its save files can't be replaced while it runs."));
  }
  return {};
}

std::expected<std::vector<frontend::SaveBackup>, CommandError> backups_for_game(PlayService& service,
                                                                                std::string_view game_slug) {
  if (auto valid = check_game_slug(game_slug); !valid) return std::unexpected(std::move(valid.error()));
  return saves::list_save_backups(saves::backups_folder(service.saves()->folder(), game_slug));
}

std::expected<saves::SavesStatus, CommandError> status_for_game(PlayService& service,
                                                                std::string_view game_slug) {
  if (auto valid = check_game_slug(game_slug); !valid) return std::unexpected(std::move(valid.error()));
  // Read once, so the settling and the hiding below judge the saves against the same account even
  // if the sign-in changes meanwhile.
  const std::string subject = service.backend()->signed_in_subject();
  // A conflict that a choice or upload of this computer settled, its answer lost, is never shown again;
  // only its own account's store can tell.
  if (!saves::sync::others_saves(saves::sync::load_sync_state(*service.saves(), game_slug), subject)) {
    // An event goes out only when something was settled; an empty result leaves the page as it
    // was.
    if (auto settled = saves::sync::settle_landed_upload(*service.saves(), game_slug,
                                                         service.backend()->client_for_person(subject)))
      service.emit_saves(game_slug, frontend::SyncPhase::Queue, *settled);
  }
  // Built after the settling, so a conflict settled just above is already gone from the status.
  auto status = saves::build_status(*service.saves(), game_slug);
  if (status) hide_others_sync(*service.saves(), game_slug, subject, *status);
  return status;
}

std::expected<std::optional<frontend::SaveBackup>, CommandError> restore_save_backup(
    PlayService& service, std::string_view game_slug, std::string_view backup_id) {
  if (auto valid = check_game_slug(game_slug); !valid) return std::unexpected(std::move(valid.error()));
  if (auto closed = ensure_game_closed(service, game_slug); !closed)
    return std::unexpected(std::move(closed.error()));
  const saves::SaveSync& sync = *service.saves();
  // Held until the function returns, so no sync that takes this lock can run in the middle of the
  // restore.
  const saves::SyncLock::Guard guard = sync.lock_for_user();
  return saves::restore_backup_held(sync, game_slug, backup_id);
}

std::expected<void, CommandError> give_up_restore(PlayService& service, std::string_view game_slug) {
  if (auto valid = check_game_slug(game_slug); !valid) return std::unexpected(std::move(valid.error()));
  if (auto closed = ensure_game_closed(service, game_slug); !closed)
    return std::unexpected(std::move(closed.error()));
  const saves::SaveSync& sync = *service.saves();
  const saves::SyncLock::Guard guard = sync.lock_for_user();
  auto given_up = saves::give_up_restore(sync, game_slug);
  // Only success or failure is passed on; the value that came with success is dropped.
  if (!given_up) return std::unexpected(std::move(given_up.error()));
  return {};
}

saves::SyncResult resolve_save_conflict(PlayService& service, std::string_view game_slug,
                                        frontend::Resolution resolution) {
  if (auto valid = check_game_slug(game_slug); !valid) return std::unexpected(std::move(valid.error()));
  if (auto closed = ensure_game_closed(service, game_slug); !closed)
    return std::unexpected(std::move(closed.error()));
  const std::string subject = service.backend()->signed_in_subject();
  // The client is tied to the subject read above, and the same subject goes to resolve_for, so the
  // choice is made and sent as one person.
  const auto client = service.backend()->client_for_person(subject);
  if (!client) {
    return std::unexpected(CommandError::from_texts(
        "offline", "Resolving a save conflict needs a connection to the Tarvel Launcher server."));
  }
  const saves::SaveSync& sync = *service.saves();
  // The lambda bounds the guard's life: the lock is released before the event is emitted below.
  saves::SyncResult result = [&] {
    // Waited for before the lock is taken, so files still being written for this game don't hold
    // up another game's sync.
    saves::sync::await_rest(sync, game_slug, sync.quiet_rule().press);
    const saves::SyncLock::Guard guard = sync.lock_for_user();
    // Saves of another account here are a choice of the person signed in: theirs are kept aside first.
    return saves::sync::resolve_for(sync, game_slug, client, resolution, subject);
  }();
  // A failed result is emitted too, while the refusals above return without an event.
  service.emit_saves(game_slug, frontend::SyncPhase::Resolve, result);
  return result;
}

}  // namespace tarvel::play
