#pragma once
// Putting a save (a cloud revision or a backup) in place of the local one, all or nothing. Before any of
// the player's files is touched, every folder on the way is checked and the new files are written beside
// their targets under hidden names (a new folder whole, under a hidden name of its own) and flushed, with
// a journal kept in the play folder; only then are they renamed into place. Whatever stops it (an error, a
// kill, a power cut), the journal lets the next run finish the restore or undo it. Blocking file work on the
// calling thread, under the save sync's lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/errors/command_error.hpp"
#include "tarvel/json/record.hpp"
#include "tarvel/saves/new_files.hpp"
#include "tarvel/saves/roots.hpp"
#include "tarvel/saves/scan.hpp"
#include "tarvel/saves/sync.hpp"

namespace tarvel::saves {

/// One new file of a restore: its path below the root, and whether a file stood there before.
struct RestoreWrite {
  std::string path;
  bool replaces = false;
  /// The SHA-256 (64 lower-case hex digits) of the new file as staged, noted at the commit: a file at
  /// its place with other content once the restore has ended is the player's, never undone over. None in
  /// journals of launchers that didn't note it.
  std::optional<std::string> content;
  bool operator==(const RestoreWrite&) const = default;
};
constexpr auto describe(json::Tag<RestoreWrite>) {
  using json::field;
  return json::record<RestoreWrite>(
      "RestoreWrite", field<&RestoreWrite::path>("path"), field<&RestoreWrite::replaces>("replaces"),
      field<&RestoreWrite::content>("content", json::kMayBeLeftOff | json::kOmitWhenNone));
}

/// What a restore under way changes, kept in "play/restores/<slug>.json". The restore's own files
/// beside the saves are named after `id`: ".tarvel-restore-<id>-n<i>" (the new file of write i),
/// "-o<i>" (the file it replaced), "-r<j>" (remove j, the old files the new save does not have),
/// "-p0" (a probe that a folder can be written), "-m0" (the mark in the root, see `marked`) and
/// "-d<i>" (a made folder staged whole, see `staged_folders`).
struct RestoreJournal {
  std::int64_t id = 0;
  std::string root;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::vector<RestoreWrite> writes;
  std::vector<std::string> removes;
  std::vector<std::string> made_dirs;  ///< folders the restore made, parents first
  bool committed = false;              ///< every new file is staged and flushed: finish, unless `undoing`
  bool undoing = false;                ///< a step past the commit failed: undo, never finish
  /// The restore's mark stood in the root before this journal was first written, and goes only after
  /// it: the journal is settled only in a folder that carries the mark. False in journals of launchers
  /// that left no mark.
  bool marked = false;
  /// Each folder the restore makes below the root in a folder it doesn't make is staged whole: made
  /// under the hidden name "-d<i>" beside its place (i the index of the first write in it), its new
  /// files and folders in it under their own names, and renamed into place as one. False in journals of
  /// launchers that staged every new file beside its target.
  bool staged_folders = false;
  /// The number in the mark's name, "-m<n>". A launcher settles only journals whose number it knows
  /// (`kRestoreMarkNumber` and below) and leaves any other waiting. 0 in journals of launchers that
  /// staged every new file beside its target: a launcher of that kind looks only for "-m0", so it leaves
  /// a journal with folders staged whole waiting, never finishes it wrongly.
  std::int64_t mark_number = 0;
  std::optional<SyncState> then;  ///< stored once the files are in place, with their fingerprint
  /// The file system the root sat on once the restore marked it: a folder at the root's path on that
  /// one without the mark (or nothing there, the disk above on it) was deleted or made again, and the
  /// restore went with it; on another one, the restore's drive is away. None in journals of launchers
  /// that didn't note it.
  std::optional<FolderIdentity> folder;
  /// In a journal set aside once it was ended (`give_up_restore`, or its folder gone from its disk): it
  /// was ended while its folder couldn't be reached, so whatever of it that folder holds once back is as
  /// the stop left it.
  bool ended_away = false;
  /// In a journal set aside by `give_up_restore` with its folder in sight: the saves' fingerprint then.
  std::optional<std::string> kept_fingerprint;
  bool operator==(const RestoreJournal&) const = default;
};
constexpr auto describe(json::Tag<RestoreJournal>) {
  using json::field;
  using J = RestoreJournal;
  return json::record<J>(
      "RestoreJournal", field<&J::id>("id"), field<&J::root>("root"), field<&J::include>("include"),
      field<&J::exclude>("exclude"), field<&J::writes>("writes"), field<&J::removes>("removes"),
      field<&J::made_dirs>("madeDirs"), field<&J::committed>("committed"),
      field<&J::undoing>("undoing", json::kDefaulted), field<&J::then>("then"),
      field<&J::marked>("marked", json::kDefaulted),
      field<&J::staged_folders>("stagedFolders", json::kDefaulted),
      field<&J::mark_number>("markNumber", json::kDefaulted),
      field<&J::folder>("folder", json::kMayBeLeftOff | json::kOmitWhenNone),
      field<&J::ended_away>("endedAway", json::kDefaulted | json::kMayBeLeftOff),
      field<&J::kept_fingerprint>("keptFingerprint", json::kMayBeLeftOff | json::kOmitWhenNone));
}

/// The mark number of the journals this launcher writes.
inline constexpr std::int64_t kRestoreMarkNumber = 1;

/// Whether `name` is one of a restore's own hidden files (".tarvel-restore-<id>-<letter><index>"), which
/// no scan lists.
bool is_restore_file_name(std::string_view name);

/// `play_folder`/"restores"/"<slug>.json". Path arithmetic only.
std::filesystem::path restore_journal_path(const std::filesystem::path& play_folder,
                                           std::string_view game_slug);

/// Replaces the files of `scan` (the folder as it is now) by `files`, all or nothing; files the scan did
/// not list stay as they are. Its own hidden files beside the saves, its mark in the root included, are
/// gone when it ends, or once the next `recover_restore` settles it. With `then`, stores that state once the
/// files are in place, its `synced_fingerprint` set to a rescan of the location, and leaves it there as
/// stored. Fails, with the saves as they were, with "io" "The saves weren't replaced and are as they were:
/// {reason}." when a folder on the way is a link or a file, a target is a folder or a link, or a folder can't
/// be written; or with "io" and the system's text when the journal can't be written. A state that can't be
/// stored after the files are in place fails with "io" too; the journal then stays, and the next
/// `recover_restore` stores it. When a step fails after files were moved and putting them back fails too,
/// the saves may be a mix: "io" "The saves couldn't be replaced, and putting the old ones back failed too
/// ({why}), so some may be new or missing until the launcher's next sync puts the old ones back." (or,
/// where the undo couldn't even be recorded, that the next sync finishes replacing them).
std::expected<void, errors::CommandError> replace_save_files(const SaveSync& sync, std::string_view game_slug,
                                                             const LocalSaveLocation& location,
                                                             const LocalSaveScan& scan,
                                                             std::span<const UnpackedSaveFile> files,
                                                             SyncState* then = nullptr);

/// `replace_save_files` of files read piece by piece as they are written (an archive's, from its
/// file). Fails as `replace_save_files` does, and with the source's own error, the saves as they were,
/// when a file's content doesn't check out while it is written.
std::expected<void, errors::CommandError> replace_save_files_with(
    const SaveSync& sync, std::string_view game_slug, const LocalSaveLocation& location,
    const LocalSaveScan& scan, const NewSaveFiles& files, SyncState* then = nullptr);

/// How a restore left behind was settled.
enum class RestoreRecovery { Nothing, Finished, Undone, SetAside };

/// Settles the game's restore journal, if any: a committed one is finished (its state stored), any
/// other undone, the saves left as they were and, for a restore that would have stored a state, the
/// game's `last_error` saying so. A save folder moved elsewhere with a link left at its path is followed:
/// where the root now leads carries the restore's mark (or, for a journal without one, a file it staged
/// or set aside), the restore is settled there. The journal is first checked against the game's save
/// location as it is now (its root, the patterns, no link on the way, names of its own); one that fails, or
/// that is not a plain readable file, is set aside as "<slug>.json.bad-<ms>" unused, with the game's
/// `last_error` saying so. A game the launcher keeps no save rules for has no restore: its "<slug>.json"
/// there is not read, moved or answered by a state. A folder on the file system the journal noted that
/// holds none of the restore's files (deleted or made again), or nothing at the path with the folder above
/// on it, ended the restore: the journal is set aside as ended (`SetAside`), the game's `last_error`
/// saying so. Once no journal waits, what ended restores left in the save folder is tidied from their
/// records, and marks none names go. The lock is the caller's. Fails with "io" when a step fails, or
/// when the save folder is away (missing, unreadable or without the restore's mark, on another file
/// system or with nothing to tell by); the journal then stays for the next try, and no state is stored.
std::expected<RestoreRecovery, errors::CommandError> recover_restore(const SaveSync& sync,
                                                                     std::string_view game_slug);

/// Gives up, at the player's word, a restore that can't be settled (a step that keeps failing, or its
/// folder away), so the game's launches go on: one that can be settled now is settled instead. With its
/// folder in sight the saves as they stand, if any, are backed up ("before-restore") and their
/// fingerprint kept in the journal, and its probes and emptied staging folders go; with its folder away
/// nothing is backed up or changed. The journal is set aside as "<slug>.json.bad-<ms>", the game's
/// `last_error` saying so (`SetAside`), the record by which a later settling makes the folder one whole
/// save again once it can. `Nothing` when no journal stands. The lock is the caller's. Fails, the journal
/// staying, when the saves can't be read ("io") or backed up ("backup-failed"), or the journal can't be
/// written or moved ("io"); and, nothing changed, for a journal of a newer launcher ("io").
std::expected<RestoreRecovery, errors::CommandError> give_up_restore(const SaveSync& sync,
                                                                     std::string_view game_slug);

/// Whether the game's restore journal waits for its save folder: missing where the location's path leads,
/// unreadable, or a folder without the restore's mark (another one at its path). False with no journal,
/// or one that can't be read. Looks only.
bool restore_out_of_reach(const SaveSync& sync, std::string_view game_slug);

/// Whether the game's restore journal stands: a restore that its last settling couldn't finish or undo.
/// Looks only.
bool restore_waiting(const std::filesystem::path& play_folder, std::string_view game_slug);

/// The games with a restore journal in `play_folder`/"restores" ("<slug>.json"), sorted; other names
/// there (set-aside journals, the user's own files where the folder is their link) are not listed.
std::vector<std::string> restore_journal_slugs(const std::filesystem::path& play_folder);

/// `recover_restore` for every game with a journal ("<slug>.json"; no other name is read or deleted);
/// failures are left for the game's next sync.
void recover_restores(const SaveSync& sync);

}  // namespace tarvel::saves
