// Giving a restore up at the player's word, so the game's launches go on.
#include "restore_run.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/saves/backups.hpp"

namespace tarvel::saves {

using namespace restoring;

std::expected<RestoreRecovery, errors::CommandError> give_up_restore(const SaveSync& sync,
                                                                     std::string_view game_slug) {
  auto settled = recover_restore(sync, game_slug);
  if (settled) return *settled;
  const fs::path path = restore_journal_path(sync.folder(), game_slug);
  if (!restore_waiting(sync.folder(), game_slug)) return RestoreRecovery::Nothing;
  const SyncState state = sync::load_sync_state(sync, game_slug);
  const SaveLocationResult where = location_of(sync, state);
  const auto* location = std::get_if<LocalSaveLocation>(&where);
  // The restore's folder, when the journal can be read: it is the one kept.
  std::optional<Restore> restore;
  fs::path root;
  if (auto text = folders::read_file(path); text && location) {
    if (auto journal = json::from_json_text<RestoreJournal>(*text)) {
      if (journal->mark_number > kRestoreMarkNumber) return std::unexpected(newer_restore());
      auto now = root_now(location->root);
      if (now) follow_move(sync, game_slug, *journal, *now);
      if (sane(*journal)) {
        root = journal->root;
        restore.emplace(sync, game_slug, std::move(*journal));
        std::optional<errors::CommandError> why;
        if (!now || restore->sight(state.folder_identity, why) != Restore::Sight::Here) {
          // Its folder is away: nothing of it is backed up or changed now, and it is ended as it stands
          // there, to be made one whole save again once it is back.
          RestoreJournal ended = restore->journal();
          ended.ended_away = true;
          return end_journal(sync, game_slug, path, ended,
                             "The save restore the launcher couldn't finish was given up at your word while "
                             "its save folder couldn't be reached; once that folder is back, the launcher "
                             "makes it one whole save again and takes away the files it left there");
        }
      }
    }
  }
  if (root.empty() && location) root = location->root;
  // The saves as they stand are backed up first: whatever the restore left there is the player's to go
  // back to.
  std::optional<std::string> kept;
  if (location) {
    auto scan = scan_save_folder(root, location->include, location->exclude);
    if (!scan) return std::unexpected(std::move(scan.error()));
    kept = scan->fingerprint;
    if (!scan->files.empty()) {
      auto backup = create_save_backup(backups_folder(sync.folder(), game_slug), *scan,
                                       BackupReason::BeforeRestore, sync.clock().now_ms());
      if (!backup) return std::unexpected(std::move(backup.error()));
    }
  }
  if (!restore) return set_aside(sync, game_slug, path, "was given up at your word");
  RestoreJournal ended = restore->journal();
  ended.kept_fingerprint = kept;
  auto aside =
      end_journal(sync, game_slug, path, ended,
                  "The save restore the launcher couldn't finish was given up at your word, and the "
                  "saves as they stood were backed up; once their folder can be changed, the launcher "
                  "makes it one whole save again and takes away the files it left there");
  if (aside) restore->drop_empty_leftovers();
  return aside;
}

}  // namespace tarvel::saves
