#include "tarvel/play/save_commands.hpp"

#include "tarvel/play/launch.hpp"
#include "tarvel/play/service.hpp"
#include "tarvel/saves/backups.hpp"
#include "tarvel/saves/resolve.hpp"

namespace tarvel::play {

using errors::CommandError;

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
  // A conflict that a choice or upload of this computer settled, its answer lost, is never shown again.
  if (auto settled =
          saves::sync::settle_landed_upload(*service.saves(), game_slug, service.backend()->online_client()))
    service.emit_saves(game_slug, frontend::SyncPhase::Queue, *settled);
  return saves::build_status(*service.saves(), game_slug);
}

std::expected<std::optional<frontend::SaveBackup>, CommandError> restore_save_backup(
    PlayService& service, std::string_view game_slug, std::string_view backup_id) {
  if (auto valid = check_game_slug(game_slug); !valid) return std::unexpected(std::move(valid.error()));
  if (auto closed = ensure_game_closed(service, game_slug); !closed)
    return std::unexpected(std::move(closed.error()));
  const saves::SaveSync& sync = *service.saves();
  const saves::SyncLock::Guard guard = sync.lock_for_user();
  return saves::restore_backup_held(sync, game_slug, backup_id);
}

saves::SyncResult resolve_save_conflict(PlayService& service, std::string_view game_slug,
                                        frontend::Resolution resolution) {
  if (auto valid = check_game_slug(game_slug); !valid) return std::unexpected(std::move(valid.error()));
  if (auto closed = ensure_game_closed(service, game_slug); !closed)
    return std::unexpected(std::move(closed.error()));
  const auto client = service.backend()->online_client();
  if (!client) {
    return std::unexpected(CommandError::from_texts(
        "offline", "Resolving a save conflict needs a connection to the Tarvel Launcher server."));
  }
  const saves::SaveSync& sync = *service.saves();
  saves::SyncResult result = [&] {
    const saves::SyncLock::Guard guard = sync.lock_for_user();
    return saves::resolve_conflict_held(sync, game_slug, client, resolution);
  }();
  service.emit_saves(game_slug, frontend::SyncPhase::Resolve, result);
  return result;
}

}  // namespace tarvel::play
