#include "tarvel/saves/transfer.hpp"

#include "tarvel/api/save_calls.hpp"
#include "tarvel/clock/time_text.hpp"
#include "tarvel/saves/archive.hpp"
#include "tarvel/saves/restore.hpp"
#include "tarvel/saves/sync_run.hpp"

namespace tarvel::saves {

std::expected<PackedSave, errors::CommandError> pack_for_upload(const LocalSaveScan& scan) {
  auto archive = pack_saves(scan, PackFor::Upload);
  if (!archive) return std::unexpected(std::move(archive.error()));
  std::string digest = sha256_hex(*archive);
  return PackedSave{std::move(*archive), std::move(digest)};
}

std::expected<records::SaveRevision, SyncFailure> upload_save(
    const std::optional<std::string>& base_revision_id, const SaveSync& saves,
    const std::shared_ptr<const api::ApiClient>& api, std::string_view game_slug, std::string_view slot,
    const LocalSaveScan& scan) {
  auto packed = pack_for_upload(scan);
  if (!packed) {
    return std::unexpected(SyncFailure{SyncFailure::Failed{packed.error().code, packed.error().message}});
  }
  return upload_packed(base_revision_id, saves, api, game_slug, slot, std::move(*packed));
}

std::expected<records::SaveRevision, SyncFailure> upload_packed(
    const std::optional<std::string>& base_revision_id, const SaveSync& saves,
    const std::shared_ptr<const api::ApiClient>& api, std::string_view game_slug, std::string_view slot,
    PackedSave packed) {
  const records::SaveUploadRequest announce{base_revision_id, packed.sha256, packed.archive.size(),
                                            saves.device_name()};
  auto upload = api::create_save_upload(api, game_slug, slot, announce);
  if (!upload) return std::unexpected(api::classify_sync_error(std::move(upload.error())));

  net::HttpRequest put;
  put.method = "PUT";
  put.url = upload->put_url;
  put.headers.push_back({"content-type", "application/zip"});
  put.body = std::move(packed.archive);
  put.on_body = [](std::string_view) { return true; };  // the answer's body is not kept
  put.stop = api->stop.get_token();
  auto stored = saves.storage_client()->send(put);
  if (!stored) return std::unexpected(SyncFailure{SyncFailure::Offline{}});
  if (stored->status < 200 || stored->status > 299) {
    return std::unexpected(
        SyncFailure{SyncFailure::Failed{"upload-failed", "The save couldn't be uploaded (storage answered " +
                                                             std::to_string(stored->status) + ")."}});
  }

  auto committed = api::commit_save_revision(api, game_slug, slot, upload->revision_id);
  if (!committed) return std::unexpected(api::classify_sync_error(std::move(committed.error())));
  return std::move(*committed);
}

std::expected<std::vector<UnpackedSaveFile>, errors::CommandError> fetch_save_revision(
    const std::shared_ptr<const api::ApiClient>& api, std::string_view game_slug,
    const LocalSaveLocation& location, std::string_view slot, const records::SaveRevision& head) {
  auto link = api::save_revision_url(api, game_slug, slot, head.id);
  if (!link) return std::unexpected(sync::cloud_error(link.error()));
  auto bytes = api::download_with_limit(*api, link->url, kMaxArchiveBytes);
  if (!bytes) return std::unexpected(sync::cloud_error(bytes.error()));
  if (sha256_hex(*bytes) != head.sha256 || bytes->size() != head.size) {
    return std::unexpected(errors::CommandError::from_texts(
        "save-download-mismatch",
        "The downloaded cloud save doesn't match its checksum, so it wasn't used."));
  }
  return unpack_saves(*bytes, location.include, location.exclude);
}

std::expected<DownloadedRevision, errors::CommandError> download_save_revision(
    const SaveSync& saves, const std::shared_ptr<const api::ApiClient>& api, std::string_view game_slug,
    const LocalSaveLocation& location, SyncState& state, const LocalSaveScan& scan,
    const records::SaveRevision& head, BackupReason reason) {
  auto files = fetch_save_revision(api, game_slug, location, state.slot, head);
  if (!files) return std::unexpected(std::move(files.error()));
  return put_save_revision(saves, game_slug, location, state, scan, head, *files, reason);
}

std::expected<DownloadedRevision, errors::CommandError> put_save_revision(
    const SaveSync& saves, std::string_view game_slug, const LocalSaveLocation& location, SyncState& state,
    const LocalSaveScan& scan, const records::SaveRevision& head, std::span<const UnpackedSaveFile> files,
    BackupReason reason) {
  auto backup =
      create_save_backup(backups_folder(saves.folder(), game_slug), scan, reason, saves.clock().now_ms());
  if (!backup) return std::unexpected(std::move(backup.error()));
  // The state is stored with the files, so a restore finished after a restart still names its head.
  SyncState next = state;
  next.base_revision_id = head.id;
  next.synced_at = clock::format_timestamp(saves.clock().now_ms());
  next.conflict.reset();
  next.folder_away_at.reset();
  next.queued_at.reset();
  next.last_error.reset();
  if (auto replaced = replace_save_files(saves, game_slug, location, scan, files, &next); !replaced) {
    // The saves are as they were; the card says why.
    state.last_error = replaced.error().message;
    (void)sync::store_sync_state(saves, game_slug, state);
    return std::unexpected(std::move(replaced.error()));
  }
  state = std::move(next);
  return DownloadedRevision{head.id, std::move(*backup)};
}

}  // namespace tarvel::saves
