#pragma once
// Moving one save across the wire: an upload turns the scanned local saves into a committed cloud
// revision; a download makes a cloud revision the local saves (backup first) and records it. Both block
// their thread and run while the caller holds the save sync's lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/api/client.hpp"
#include "tarvel/api/request_error.hpp"
#include "tarvel/errors/command_error.hpp"
#include "tarvel/records/saves.hpp"
#include "tarvel/saves/archive.hpp"
#include "tarvel/saves/backups.hpp"
#include "tarvel/saves/roots.hpp"
#include "tarvel/saves/scan.hpp"
#include "tarvel/saves/sync.hpp"

namespace tarvel::folders {
class UniqueFd;
}

namespace tarvel::saves {

using api::SyncFailure;

/// A file held open, closed with the last copy; -1 when none.
class HeldFile {
 public:
  HeldFile() = default;
  /// Takes `fd`.
  explicit HeldFile(int fd);
  [[nodiscard]] int fd() const;

 private:
  std::shared_ptr<const folders::UniqueFd> fd_;
};

/// A save archive ready to go up, read from its file a block at a time (at its offsets) whatever it
/// weighs: the file, the archive's size and its SHA-256, what an announcement names.
struct PackedSave {
  HeldFile file;
  std::uint64_t size = 0;
  std::string sha256;
};

/// `pack_saves` for an upload, into a file of no name in `play_folder` (gone with the answer, whatever
/// ends the process), with the size and digest; the archive is read back, each entry inflated a block
/// at a time, and must hold exactly what the scan's fingerprint records ("save-changing" otherwise).
/// Fails as packing does, or "io" when the file can't be made, written or read.
std::expected<PackedSave, errors::CommandError> pack_for_upload(const std::filesystem::path& play_folder,
                                                                const LocalSaveScan& scan);

/// The archive file `fd` (taken) as it stands, its size and SHA-256 read a block at a time. Fails with
/// "io" when it can't be read.
std::expected<PackedSave, errors::CommandError> packed_file(int fd);

/// Told the revision the store named for an upload once its archive is stored, before its commit is
/// asked; a failure ends the upload there (`Failed` with its code and message), nothing committed.
using BeforeCommit = std::function<std::expected<void, errors::CommandError>(const std::string& revision_id)>;

/// `upload_save` of an archive already packed by `pack_for_upload`.
std::expected<records::SaveRevision, SyncFailure> upload_packed(
    const std::optional<std::string>& base_revision_id, const SaveSync& saves,
    const std::shared_ptr<const api::ApiClient>& api, std::string_view game_slug, std::string_view slot,
    PackedSave packed, const BeforeCommit& before_commit = {});

/// Packs the scan, announces it (base, SHA-256, size, device name), PUTs it to the storage link with
/// the storage client (content-type "application/zip" only) and commits it. Offline for no answer (API
/// or storage) and for API answers 429 and 5xx; Conflict with the server's head; Failed otherwise,
/// "upload-failed" "The save couldn't be uploaded (storage answered {status})." for a storage refusal.
/// Changes nothing on this computer.
std::expected<records::SaveRevision, SyncFailure> upload_save(
    const std::optional<std::string>& base_revision_id, const SaveSync& saves,
    const std::shared_ptr<const api::ApiClient>& api, std::string_view game_slug, std::string_view slot,
    const LocalSaveScan& scan);

/// What a download made.
struct DownloadedRevision {
  std::string revision_id;
  std::optional<SaveBackup> backup;
};

/// Fetches `head` of `slot` into a file of no name in the play folder (gone with the answer), checks its
/// SHA-256 and size, and checks the files the location's patterns pick, to be read from that file as they
/// are written; tells the sync's download observer how far it has come. Changes nothing else on this
/// computer. Fails as the link, the fetch, the check or unpacking does, or "io" when the file can't be
/// made or written. A revision made under the game's earlier rules (`earlier`, newest first) is opened as
/// `open_under_rules` does.
std::expected<SaveArchive, errors::CommandError> fetch_save_revision(
    const SaveSync& saves, const std::shared_ptr<const api::ApiClient>& api, std::string_view game_slug,
    const LocalSaveLocation& location, std::string_view slot, const records::SaveRevision& head,
    std::span<const records::SaveLocation> earlier = {});

/// Puts `files`, fetched from `head`, in place of the scanned files: backs them up (`reason`), replaces
/// them, and stores the state with the head as its base and the rescanned fingerprint. Fails as the
/// backup or the replacement does, the saves as they were.
std::expected<DownloadedRevision, errors::CommandError> put_save_revision(
    const SaveSync& saves, std::string_view game_slug, const LocalSaveLocation& location, SyncState& state,
    const LocalSaveScan& scan, const records::SaveRevision& head, const NewSaveFiles& files,
    BackupReason reason);

/// Fetches `head` of the state's slot, checks its SHA-256 and size, unpacks the picked files, backs the
/// scanned files up (`reason`), replaces them, rescans and stores the state with the head as its base.
/// Nothing on disk changes before the backup; the state is written only once the files are in place.
std::expected<DownloadedRevision, errors::CommandError> download_save_revision(
    const SaveSync& saves, const std::shared_ptr<const api::ApiClient>& api, std::string_view game_slug,
    const LocalSaveLocation& location, SyncState& state, const LocalSaveScan& scan,
    const records::SaveRevision& head, BackupReason reason);

}  // namespace tarvel::saves
