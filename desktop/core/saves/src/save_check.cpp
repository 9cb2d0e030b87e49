#include "tarvel/saves/save_check.hpp"

#include "tarvel/saves/sync.hpp"

namespace tarvel::saves {

errors::CommandError game_still_running() {
  return errors::CommandError::from_texts(
      "game-running", "The game is running, so its saves weren't read; they sync once it's closed.");
}

std::expected<CheckedSave, errors::CommandError> check_save(const SaveSync& sync, std::string_view game_slug,
                                                            SyncState& state,
                                                            const LocalSaveLocation& location) {
  // A running game may be writing its saves: what is read now could be torn or lack a file.
  if (sync.game_running(game_slug)) return std::unexpected(game_still_running());
  CheckedSave checked;
  // Something else may be writing them (a helper the game left, a game started elsewhere, another
  // computer through a network folder): what is read right after a write may be a file emptied, half
  // written or not yet made again, so they are read once they have been left alone for a moment. Never
  // waited for here, under the lock: the roads wait before they take it, and one still changing now
  // waits for a later pass.
  auto quiet = sync.folder_rest(game_slug).look(location.root, location.include, location.exclude,
                                                sync.quiet_clock(), sync.quiet_rule());
  checked.present = save_folder_present(location.root);
  // Older versions wrote a mark here; a kill mid-write left its temporary file behind.
  if (checked.present) sweep_folder_mark_leftovers(location.root, game_slug);
  auto scan = quiet ? scan_save_folder(location.root, location.include, location.exclude)
                    : std::expected<LocalSaveScan, errors::CommandError>(std::unexpected(quiet.error()));
  if (!scan) {
    if (state.last_error != scan.error().message || state.scan_error != scan.error().message) {
      state.last_error = scan.error().message;
      state.scan_error = state.last_error;
      (void)sync::store_sync_state(sync, game_slug, state);  // the answer says it all the same
    }
    return std::unexpected(std::move(scan.error()));
  }
  if (state.scan_error) {
    // The folder reads again: the card no longer says it can't be read.
    if (state.last_error == state.scan_error) state.last_error.reset();
    state.scan_error.reset();
    (void)sync::store_sync_state(sync, game_slug, state);
  }
  checked.scan = std::move(*scan);
  checked.folder = save_folder_state(checked.present, state, checked.scan);
  if (checked.folder == SaveFolder::Present && !checked.scan.files.empty() &&
      !known_files(state, checked.scan)) {
    // Known by the file system it sits on, which a game that makes its folder again keeps: a folder on
    // another one is a drive away, or a folder elsewhere, standing in.
    const std::optional<FolderIdentity> now = checked.present ? folder_identity(location.root) : std::nullopt;
    const bool other_folder = now && state.folder_identity && !same_file_system(*state.folder_identity, *now);
    checked.stand_in = other_folder || state.folder_away_at.has_value();
  }
  return checked;
}

bool note_synced_folder(SyncState& state, const std::filesystem::path& root) {
  std::optional<FolderIdentity> now = folder_identity(root);
  if (!now || now == state.folder_identity) return false;
  state.folder_identity = std::move(now);
  return true;
}

}  // namespace tarvel::saves
