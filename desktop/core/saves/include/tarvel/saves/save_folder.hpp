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
#include <vector>

#include "tarvel/errors/command_error.hpp"
#include "tarvel/json/enumeration.hpp"
#include "tarvel/json/record.hpp"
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

/// Whether `name` is a folder mark older versions left in save folders (".tarvel-folder-<slug>", or the
/// atomic writer's temporary file of one): the launcher's own, never a save.
bool is_folder_mark_name(std::string_view name);

/// Whether `name` is of a kind the launcher writes in save folders (a folder mark, a restore's hidden
/// files (`is_restore_file_name`), or the atomic writer's temporary file of either): never listed, packed,
/// sent, written by a restore or taken for the player's, wherever it comes from.
bool is_launcher_file_name(std::string_view name);

/// Whether a path inside a save ("/" between its parts) has a part that `is_launcher_file_name` names.
bool has_launcher_file_name(std::string_view path);

/// Removes from the save folder `root` the temporary files a process that has ended left while writing
/// the folder mark of `game_slug`; nothing else. Best effort.
void sweep_folder_mark_leftovers(const std::filesystem::path& root, std::string_view game_slug);

/// The file system a save folder sits on, as the launcher saw it: what neither the game nor the player
/// can remove or copy along with the folder's files. A game that deletes and makes its folder again, or
/// empties it, leaves it as it was; a drive away, whose path then leads to the disk below, or a folder
/// on another disk, does not.
struct FolderIdentity {
  std::uint64_t device = 0;  ///< the device number (st_dev); may change when a drive is plugged again
  std::optional<std::string>
      fs_id;  ///< the file system's id (statfs f_fsid, 16 hex digits); none when it gives 0
  /// The folder's own number on its file system (st_ino): the same folder back, not one made at its
  /// path since. None in older files. FAT, exFAT and FUSE number folders anew at each mount.
  std::optional<std::uint64_t> inode;
  /// The volume's own id where the system gives one (`volume_of`), which a drive keeps whatever device
  /// and numbers it shows up under.
  std::optional<std::string> volume;
  bool operator==(const FolderIdentity&) const = default;
};
constexpr auto describe(json::Tag<FolderIdentity>) {
  using json::field;
  using F = FolderIdentity;
  return json::record<F>("FolderIdentity", field<&F::device>("device"),
                         field<&F::fs_id>("fsId", json::kMayBeLeftOff | json::kOmitWhenNone),
                         field<&F::inode>("inode", json::kMayBeLeftOff | json::kOmitWhenNone),
                         field<&F::volume>("volume", json::kMayBeLeftOff | json::kOmitWhenNone));
}

/// The own id of the volume the device `device` (st_dev) is mounted from, by the mount table
/// `mountinfo` (as /proc/self/mountinfo reads) and the folder of links by volume id `by_uuid`:
/// "uuid:" and the link's name for a drive linked there (also one through FUSE), the type and the
/// source for a network share ("fuse.sshfs me@host:/saves"); none for any other (memory, overlay, a
/// drive with no id, a file system that shares its volume with others) or a device not in the table.
std::optional<std::string> volume_id(std::uint64_t device, std::string_view mountinfo,
                                     const std::filesystem::path& by_uuid);

/// `volume_id` of the device by this process's mount table and /dev/disk/by-uuid.
std::optional<std::string> volume_of(std::uint64_t device);

/// A file the launcher saw in the save folder when it last synced it. One still there with the same
/// size, last-write time and content is one the game left alone since, which a folder made fresh can't
/// hold: the folder is the one synced, whatever numbers its drive shows up under now.
struct SeenFile {
  std::string path;  ///< below the folder, "/" between parts
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  std::string sha256;  ///< of the content, 64 lower-case hex digits
  bool operator==(const SeenFile&) const = default;
};
constexpr auto describe(json::Tag<SeenFile>) {
  using json::field;
  using F = SeenFile;
  return json::record<F>("SeenFile", field<&F::path>("path"), field<&F::size>("size"),
                         field<&F::modified_ms>("modifiedMs"), field<&F::sha256>("sha256"));
}

/// The identity of the folder `root` leads to (a link followed); none when there is no such folder.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& root);

/// Whether two identities name the same file system: by the volume's own id when both have one, else
/// by the file system's id when both have one (kept across a drive plugged in again, for most), else by
/// the device.
bool same_file_system(const FolderIdentity& seen, const FolderIdentity& now);

/// The identity of the folder the path `root` leads to, or where there is none of the nearest folder
/// above it that is there: where the path leads while its folder is away.
std::optional<FolderIdentity> path_file_system(const std::filesystem::path& root);

/// Whether `now` is the very folder `seen` names: on the same file system, with the same number there.
/// False where `seen` has no number (older files).
bool same_folder(const FolderIdentity& seen, const FolderIdentity& now);

/// Files of the folder `root` (a link followed) to know it by later: at most a few, of those the game
/// has left alone longest, none too big to read at once; none when the folder can't be read. One of
/// `known` with the same path, size and time is taken as it is, not read again.
std::vector<SeenFile> seen_files(const std::filesystem::path& root, std::span<const SeenFile> known = {});

/// Whether the folder `root` (a link followed) still holds one of `seen` as it was seen: the same path,
/// size, last-write time and content.
bool holds_seen_file(const std::filesystem::path& root, std::span<const SeenFile> seen);

/// Whether `files`, a cloud save's picked files, would replace the scanned files with none.
bool replaces_with_nothing(const LocalSaveScan& scan, const NewSaveFiles& files);

}  // namespace tarvel::saves
