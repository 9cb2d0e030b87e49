// Giving a restore up at the player's word, so the game's launches go on.
#include "restore_run.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/saves/backups.hpp"

namespace tarvel::saves {
namespace {

using namespace restoring;

// Giving a restore up keeps the saves in its folder, backed up first: while that folder can't be seen
// neither can be done, and settling it once it is back leaves one whole save.
errors::CommandError cannot_keep_yet(const fs::path& root) {
  return errors::CommandError::make(
      "save-folder-missing",
      "The save folder " + root.string() +
          " can't be seen now (its drive may not be mounted), so the saves in it can't be backed up or kept "
          "as they are; nothing was changed. Once the folder is back the launcher finishes or undoes the "
          "restore by itself; until then, launch the game with cloud saves skipped to play without those "
          "saves.");
}

}  // namespace

std::expected<RestoreRecovery, errors::CommandError> give_up_restore(const SaveSync& sync,
                                                                     std::string_view game_slug) {
  auto settled = recover_restore(sync, game_slug);
  if (settled) return *settled;
  const fs::path path = restore_journal_path(sync.folder(), game_slug);
  if (!restore_waiting(sync.folder(), game_slug)) return RestoreRecovery::Nothing;
  const SyncState state = sync::load_sync_state(sync, game_slug);
  const SaveLocationResult where = location_of(sync, state);
  const auto* location = std::get_if<LocalSaveLocation>(&where);
  // The restore's folder, when the journal can be read: it is the one kept, and it must be in sight.
  std::optional<Restore> restore;
  fs::path root;
  if (auto text = folders::read_file(path); text && location) {
    if (auto journal = json::from_json_text<RestoreJournal>(*text)) {
      if (journal->mark_number > kRestoreMarkNumber) return std::unexpected(newer_restore());
      auto now = root_now(location->root);
      if (!now) return std::unexpected(cannot_keep_yet(location->root));
      follow_move(sync, game_slug, *journal, *now);
      if (sane(*journal)) {
        root = journal->root;
        restore.emplace(sync, game_slug, std::move(*journal));
        if (restore->out_of_reach_now()) return std::unexpected(cannot_keep_yet(location->root));
      }
    }
  }
  if (root.empty() && location) root = location->root;
  // The saves as they stand are kept, and backed up first: whatever the restore left there is the
  // player's to go back to.
  if (location) {
    auto scan = scan_save_folder(root, location->include, location->exclude);
    if (!scan) return std::unexpected(std::move(scan.error()));
    if (!scan->files.empty()) {
      auto backup = create_save_backup(backups_folder(sync.folder(), game_slug), *scan,
                                       BackupReason::BeforeRestore, sync.clock().now_ms());
      if (!backup) return std::unexpected(std::move(backup.error()));
    }
  }
  auto aside = set_aside(sync, game_slug, path, "was given up at your word");
  if (aside && restore) restore->drop_empty_leftovers();
  return aside;
}

}  // namespace tarvel::saves
