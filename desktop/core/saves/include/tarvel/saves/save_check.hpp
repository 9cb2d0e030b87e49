#pragma once
// The one place that decides whether a game's saves may be read to be sent, parked or replaced now.
// Every road passes it: after play, the launch's sync, the background pass, the conflict choices, a
// take-over and its parking. Blocking file work on the calling thread; the caller holds the sync lock.

#include <expected>
#include <filesystem>
#include <string_view>

#include "tarvel/errors/command_error.hpp"
#include "tarvel/saves/roots.hpp"
#include "tarvel/saves/save_folder.hpp"
#include "tarvel/saves/scan.hpp"

namespace tarvel::saves {

class SaveSync;
struct SyncState;

/// A game's saves as the check read them.
struct CheckedSave {
  bool present = false;  ///< the folder (or a link to one) is there
  SaveFolder folder = SaveFolder::Present;
  /// Files at the folder's path this computer doesn't know, in a folder that isn't the one it last
  /// synced (`stands_in`): a save the game made in a folder standing in for the real one. Asked about,
  /// never sent as the newest.
  bool stand_in = false;
  LocalSaveScan scan;

  /// Whether the files may go up (or be parked) as the newest save of the state's owner.
  [[nodiscard]] bool sendable() const { return folder == SaveFolder::Present && !stand_in; }
};

/// {"game-running", "The game is running, so its saves weren't read; they sync once it's closed."}.
errors::CommandError game_still_running();

/// Reads the game's saves at `location` for `state`, unless a process of the game runs
/// (`game_still_running`). The files are read only when the folder rests now (`FolderRest::look` by the
/// service's quiet clock and rule, never a pause; "save-changing" otherwise: the roads wait for it with
/// `sync::await_rest` before they take the lock), and read still (`scan_save_folder`); a look or a scan
/// that fails records its
/// message as the state's last error (stored) and is the answer. A folder missing, emptied or standing
/// in for the real one is answered as such, for the caller to refuse or ask.
std::expected<CheckedSave, errors::CommandError> check_save(const SaveSync& sync, std::string_view game_slug,
                                                            SyncState& state,
                                                            const LocalSaveLocation& location);

/// Whether the folder at `root`, holding files this computer doesn't know, stands in for the one the
/// state last synced: the game's save made at its path while that one was away. Not where the folder
/// holds a file the game left alone since that sync (`holds_seen_file`), whatever numbers its drive
/// shows up under. Otherwise, while the folder is noted away, only that very folder back is it
/// (`same_folder`), or its file system back at the path where, while away, the path led to another
/// (the drive back, which numbers its folders anew); else one on the same file system is (a game makes
/// its folder again; `same_file_system`). With nothing on record to tell by (older files) it is the
/// player's: a note an older launcher made on its own rule is judged so too.
bool stands_in(const SyncState& state, const std::filesystem::path& root);

/// Notes in the state that the save folder at `root` was found away at `at` (a time text), and where its
/// path led then (`path_file_system`).
void note_away(SyncState& state, std::string at, const std::filesystem::path& root);

/// Makes the folder `root` the one the state knows as synced: its file system is noted
/// (`folder_identity`) and the files to know it by (`seen_files`). A folder that isn't there keeps the
/// state as it was. True when the state changed (to store).
bool note_synced_folder(SyncState& state, const std::filesystem::path& root);

}  // namespace tarvel::saves
