#pragma once
// Whether a game's save folder can be synced as it is now. A folder that isn't there (a drive not
// mounted, deleted, a file or a link to nothing in its place) is a state of its own, never an empty save;
// and a save that had files at the last sync and has none now never goes up, nor is a cloud save with no
// files taken over files, without the player's word. Blocking file checks on the calling thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarvel/errors/command_error.hpp"
#include "tarvel/json/enumeration.hpp"
#include "tarvel/saves/new_files.hpp"
#include "tarvel/saves/scan.hpp"

namespace tarvel::saves {

struct SyncState;

/// A save folder as a sync sees it.
enum class SaveFolder : std::uint8_t {
  Present,  ///< its saves sync as they are
  Missing,  ///< synced with files before, and now missing, not a folder, or a link that leads to none
  Emptied,  ///< synced with files before, and now a folder without any
};
constexpr auto describe(json::Tag<SaveFolder>) {
  return json::enumeration<SaveFolder>({"present", "missing", "emptied"});
}

/// Whether `root` is a folder, or a link that leads to one.
bool save_folder_present(const std::filesystem::path& root);

/// Whether the last sync the state records had save files.
bool synced_with_files(const SyncState& state);

/// The folder by `present` (`save_folder_present` of its root, asked before `scan` was taken), the
/// state's last sync and the scan. A folder that was never synced with files is always present: a
/// game's folder that isn't made yet takes its cloud save.
SaveFolder save_folder_state(bool present, const SyncState& state, const LocalSaveScan& scan);

/// {"save-folder-missing", "The save folder isn't there, so nothing was uploaded or downloaded; the
/// saves sync again once it's back."}.
errors::CommandError save_folder_missing();

/// {"save-folder-emptied", "The save folder is empty but held saves before, so nothing was uploaded or
/// downloaded; the saves sync again once they're back."}.
errors::CommandError save_folder_emptied();

/// What a sync answers instead of moving any save for a folder in this state; none when present.
std::optional<errors::CommandError> save_folder_error(SaveFolder folder);

/// Whether the scanned files are ones this computer had in the save folder: the last synced, the waiting
/// upload's, or a pending upload's to the state's slot.
bool known_files(const SyncState& state, const LocalSaveScan& scan);

/// Whether `name` is one of the folder marks below (or the atomic writer's temporary file of one): the
/// launcher's own, never a save.
bool is_folder_mark_name(std::string_view name);

/// The identity in the mark of `game_slug` (".tarvel-folder-<slug>", a plain file) in the save folder
/// `root`; none when there is none or it can't be read. A folder synced with files carries the mark the
/// state names (`SyncState::folder_mark`), so a folder at its path without it is another folder: one the
/// game made while the real one was away.
std::optional<std::string> read_folder_mark(const std::filesystem::path& root, std::string_view game_slug);

/// Writes a new identity into the mark of `game_slug` in the existing folder `root` and answers it.
/// Fails with "io".
std::expected<std::string, errors::CommandError> write_folder_mark(const std::filesystem::path& root,
                                                                   std::string_view game_slug);

/// Whether `files`, a cloud save's picked files, would replace the scanned files with none.
bool replaces_with_nothing(const LocalSaveScan& scan, const NewSaveFiles& files);

}  // namespace tarvel::saves
