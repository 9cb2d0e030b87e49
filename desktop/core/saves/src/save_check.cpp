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
    checked.stand_in = stands_in(state, checked.scan.root);
  }
  return checked;
}

bool stands_in(const SyncState& state, const std::filesystem::path& root) {
  if (state.folder_files && holds_seen_file(root, *state.folder_files)) return false;
  const std::optional<FolderIdentity> now = folder_identity(root);
  const std::optional<FolderIdentity>& seen = state.folder_identity;
  if (!seen) return false;
  if (!now) return state.folder_away_at.has_value();
  const bool same_disk = same_file_system(*seen, *now);
  // Known by the file system it sits on, which a game that makes its folder again keeps: a folder on
  // another one is a drive away, or a folder elsewhere, standing in.
  if (!state.folder_away_at || !seen->inode) return !same_disk;
  // Found away since: what stands at the path is a fresh folder unless it is that one, or the path leads
  // to its disk again where it led to another while the folder was away.
  if (same_folder(*seen, *now)) return false;
  const std::optional<FolderIdentity>& away = state.folder_away_on;
  return !(same_disk && away && !same_file_system(*away, *now));
}

void note_away(SyncState& state, std::string at, const std::filesystem::path& root) {
  state.folder_away_at = std::move(at);
  state.folder_away_on = path_file_system(root);
}

bool note_synced_folder(SyncState& state, const std::filesystem::path& root) {
  std::optional<FolderIdentity> now = folder_identity(root);
  if (!now) return false;
  // Files of the same folder already hashed, with the same size and time, aren't read again.
  const bool same = state.folder_identity && same_folder(*state.folder_identity, *now) && state.folder_files;
  std::vector<SeenFile> files =
      seen_files(root, same ? std::span<const SeenFile>(*state.folder_files) : std::span<const SeenFile>());
  std::optional<std::vector<SeenFile>> seen;
  if (!files.empty()) seen = std::move(files);
  if (now == state.folder_identity && seen == state.folder_files) return false;
  state.folder_identity = std::move(now);
  state.folder_files = std::move(seen);
  return true;
}

}  // namespace tarvel::saves
