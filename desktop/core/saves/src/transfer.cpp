#include "tarvel/saves/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "tarvel/api/save_calls.hpp"
#include "tarvel/clock/time_text.hpp"
#include "tarvel/contracts/debug_text.hpp"
#include "tarvel/contracts/sha256.hpp"
#include "tarvel/errors/io_error.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/unique_fd.hpp"
#include "tarvel/folders/write_all.hpp"
#include "tarvel/saves/archive.hpp"
#include "tarvel/saves/restore.hpp"
#include "tarvel/saves/rules.hpp"
#include "tarvel/saves/save_check.hpp"
#include "tarvel/saves/sync_run.hpp"
#include "zip.hpp"

namespace tarvel::saves {

namespace {

constexpr std::size_t kHashBlock = 1 << 20;

std::expected<int, errors::CommandError> unnamed_file(const std::filesystem::path& folder,
                                                      std::string_view use);

/// The fingerprint of what `archive` (packed by `pack_saves`, in scan order) holds, each entry hashed as
/// it is inflated, a block at a time; none when it can't be read back.
std::optional<std::string> packed_fingerprint(const zip::Source& archive) {
  auto directory = zip::read_directory(archive);
  if (!directory) return std::nullopt;
  std::vector<LocalSaveFile> files;
  std::vector<std::array<std::uint8_t, 32>> contents;
  for (const zip::EntryInfo& entry : *directory) {
    contracts::Sha256Hasher hasher;
    auto read = zip::inflate_entry(archive, entry, entry.size + 1, [&](std::string_view piece) {
      hasher.update(piece);
      return true;
    });
    if (!read || *read != entry.size) return std::nullopt;
    contents.push_back(hasher.finish());
    files.push_back({decode_entry_name(entry.raw_name, (entry.flags & (1U << 11)) != 0), entry.size, 0});
  }
  return save_fingerprint(files, contents);
}

/// Whether every scanned file is still there as the scan listed it (its size and last-write time).
bool as_scanned(const LocalSaveScan& scan) {
  return std::ranges::all_of(scan.files, [&](const LocalSaveFile& file) {
    struct stat info {};
    if (lstat((scan.root / file.path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return static_cast<std::uint64_t>(info.st_size) == file.size && modified_ms(info) == file.modified_ms;
  });
}

}  // namespace

HeldFile::HeldFile(int fd) : fd_(std::make_shared<const folders::UniqueFd>(fd)) {}

int HeldFile::fd() const {
  return fd_ ? fd_->get() : -1;
}

namespace {

// The archive in `file` as it stands, its size and SHA-256 read a block at a time.
std::expected<PackedSave, errors::CommandError> read_packed(HeldFile file,
                                                            const std::filesystem::path& folder) {
  const int fd = file.fd();
  PackedSave packed{std::move(file), 0, {}};
  contracts::Sha256Hasher hasher;
  std::string block(kHashBlock, '\0');
  for (;;) {
    auto got = folders::read_all_at(fd, block.data(), block.size(), packed.size);
    if (!got) return std::unexpected(sync::own_folder_error(folder, got.error()));
    hasher.update(std::string_view(block.data(), *got));
    packed.size += *got;
    if (*got < block.size()) break;
  }
  packed.sha256 = hasher.finish_hex();
  return packed;
}

}  // namespace

std::expected<PackedSave, errors::CommandError> packed_file(int fd) {
  return read_packed(HeldFile(fd), {});
}

std::expected<PackedSave, errors::CommandError> pack_for_upload(const std::filesystem::path& play_folder,
                                                                const LocalSaveScan& scan) {
  // The archive goes to the disk as it is made and is read back from there: what a save weighs never
  // has to fit in memory.
  auto made = unnamed_file(play_folder, "upload");
  if (!made) return std::unexpected(std::move(made.error()));
  const HeldFile file(*made);
  std::error_code own_error;
  auto size = pack_saves_to(file.fd(), scan, PackFor::Upload, &own_error);
  // The archive's own file failing is the launcher's folder, never the save's.
  if (own_error) return std::unexpected(sync::own_folder_error(play_folder, own_error));
  if (!size) {
    // A file removed or replaced since the scan is a save being written, not a fault of the disk.
    if (size.error().code == "io" && !as_scanned(scan)) return std::unexpected(save_kept_changing(""));
    return std::unexpected(std::move(size.error()));
  }
  // The files are read again to be packed: what goes up must be exactly what the fingerprint records,
  // so a file the game changed or removed since the scan stops it here.
  if (packed_fingerprint(zip::Source::file(file.fd(), *size)) != scan.fingerprint)
    return std::unexpected(save_kept_changing(""));
  return read_packed(file, play_folder);
}

std::expected<records::SaveRevision, SyncFailure> upload_save(
    const std::optional<std::string>& base_revision_id, const SaveSync& saves,
    const std::shared_ptr<const api::ApiClient>& api, std::string_view game_slug, std::string_view slot,
    const LocalSaveScan& scan) {
  auto packed = pack_for_upload(saves.folder(), scan);
  if (!packed) {
    return std::unexpected(SyncFailure{SyncFailure::Failed{packed.error().code, packed.error().message}});
  }
  return upload_packed(base_revision_id, saves, api, game_slug, slot, std::move(*packed));
}

std::expected<records::SaveRevision, SyncFailure> upload_packed(
    const std::optional<std::string>& base_revision_id, const SaveSync& saves,
    const std::shared_ptr<const api::ApiClient>& api, std::string_view game_slug, std::string_view slot,
    PackedSave packed, const BeforeCommit& before_commit) {
  const records::SaveUploadRequest announce{base_revision_id, packed.sha256, packed.size,
                                            saves.device_name()};
  auto upload = api::create_save_upload(api, game_slug, slot, announce);
  if (!upload) return std::unexpected(api::classify_sync_error(std::move(upload.error())));

  net::HttpRequest put;
  put.method = "PUT";
  put.url = upload->put_url;
  put.headers.push_back({"content-type", "application/zip"});
  put.body_file = net::HttpRequest::BodyFile{packed.file.fd(), packed.size};  // sent as it is read
  put.on_body = [](std::string_view) { return true; };                        // the answer's body is not kept
  put.stop = api->stop.get_token();
  auto stored = saves.storage_client()->send(put);
  if (!stored) return std::unexpected(SyncFailure{SyncFailure::Offline{}});
  if (stored->status < 200 || stored->status > 299) {
    return std::unexpected(
        SyncFailure{SyncFailure::Failed{"upload-failed", "The save couldn't be uploaded (storage answered " +
                                                             std::to_string(stored->status) + ")."}});
  }

  if (before_commit) {
    if (auto noted = before_commit(upload->revision_id); !noted)
      return std::unexpected(SyncFailure{SyncFailure::Failed{noted.error().code, noted.error().message}});
  }
  auto committed = api::commit_save_revision(api, game_slug, slot, upload->revision_id);
  if (!committed) return std::unexpected(api::classify_sync_error(std::move(committed.error())));
  return std::move(*committed);
}

namespace {

// A file in the play folder with no name: what it holds is gone with its descriptor, whatever ends the
// process. Where the file system can't make one, a named file removed at once, named for its `use`
// ("upload", "download"); one that can't be removed is never written.
std::expected<int, errors::CommandError> unnamed_file(const std::filesystem::path& folder,
                                                      std::string_view use) {
  if (auto made = folders::create_private_folders(folder); !made)
    return std::unexpected(sync::own_folder_error(folder, made.error()));
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return std::unexpected(sync::own_folder_error(folder, folders::last_error()));
  std::string name = (folder / ("." + std::string(use) + "-XXXXXX")).string();
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) return std::unexpected(sync::own_folder_error(folder, folders::last_error()));
  if (::unlink(name.c_str()) != 0) {
    const std::error_code error = folders::last_error();
    ::close(named);
    return std::unexpected(sync::own_folder_error(folder, error));
  }
  return named;
}

}  // namespace

std::expected<SaveArchive, errors::CommandError> fetch_save_revision(
    const SaveSync& saves, const std::shared_ptr<const api::ApiClient>& api, std::string_view game_slug,
    const LocalSaveLocation& location, std::string_view slot, const records::SaveRevision& head,
    std::span<const records::SaveLocation> earlier) {
  auto link = api::save_revision_url(api, game_slug, slot, head.id);
  if (!link) return std::unexpected(sync::cloud_error(link.error()));
  // The archive goes to the disk as it arrives and is read back from there a block at a time: what a
  // save weighs never has to fit in memory.
  auto made = unnamed_file(saves.folder(), "download");
  if (!made) return std::unexpected(std::move(made.error()));
  folders::UniqueFd file(*made);
  contracts::Sha256Hasher hasher;
  std::error_code kept_error;
  std::uint64_t done = 0;
  std::uint64_t told = 0;
  const auto& observer = saves.download_observer();
  auto fetched = api::download_with_limit(
      *api, link->url, kMaxArchiveBytes, [&](std::string_view piece, std::optional<std::uint64_t> total) {
        if (auto written = folders::write_all(file.get(), piece); !written) {
          kept_error = written.error();
          return false;
        }
        hasher.update(piece);
        done += piece.size();
        // Told at each hundredth of the whole and at its end, so a big save shows it moving and a
        // small one costs a call or two.
        const std::uint64_t whole = std::max(total.value_or(head.size), done);
        if (observer && (done == whole || done - told >= whole / 100)) {
          observer(game_slug, done, whole);
          told = done;
        }
        return true;
      });
  if (kept_error) return std::unexpected(errors::io_error(kept_error));
  if (!fetched) return std::unexpected(sync::cloud_error(fetched.error()));
  if (hasher.finish_hex() != head.sha256 || *fetched != head.size) {
    return std::unexpected(errors::CommandError::from_texts(
        "save-download-mismatch",
        "The downloaded cloud save doesn't match its checksum, so it wasn't used."));
  }
  return open_under_rules(file.release(), location, earlier);
}

std::expected<DownloadedRevision, errors::CommandError> download_save_revision(
    const SaveSync& saves, const std::shared_ptr<const api::ApiClient>& api, std::string_view game_slug,
    const LocalSaveLocation& location, SyncState& state, const LocalSaveScan& scan,
    const records::SaveRevision& head, BackupReason reason) {
  auto files =
      fetch_save_revision(saves, api, game_slug, location, state.slot, head,
                          state.earlier_rules ? *state.earlier_rules : std::vector<records::SaveLocation>{});
  if (!files) return std::unexpected(std::move(files.error()));
  return put_save_revision(saves, game_slug, location, state, scan, head, *files, reason);
}

std::expected<DownloadedRevision, errors::CommandError> put_save_revision(
    const SaveSync& saves, std::string_view game_slug, const LocalSaveLocation& location, SyncState& state,
    const LocalSaveScan& scan, const records::SaveRevision& head, const NewSaveFiles& files,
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
  // What this computer sent before lies below the head brought down, or never landed.
  sync::settle_pending_uploads(next);
  // The folder filled is the one of record from the commit on, also when it stood in for another: that
  // one, back with its older files, is then asked about rather than taken for this one.
  (void)note_synced_folder(next, scan.root);
  // A save made under other rules takes away only the files it brings back; the others stay.
  const LocalSaveScan replaced_files = replaced_by(scan, files);
  if (auto replaced = replace_save_files_with(saves, game_slug, location, replaced_files, files, &next);
      !replaced) {
    // The saves are as they were; the card says why.
    state.last_error = replaced.error().message;
    (void)sync::store_sync_state(saves, game_slug, state);
    return std::unexpected(std::move(replaced.error()));
  }
  state = std::move(next);
  bool changed = false;
  // A folder made by the restore is noted once it is there, and the files it brought are those seen.
  if (note_synced_folder(state, location.root)) changed = true;
  if (const auto left_out = files.left_out(); !left_out.empty()) {
    state.last_error =
        "The cloud save held " +
        (left_out.size() == 1 ? std::string("a file") : std::to_string(left_out.size()) + " files") +
        " named like the launcher's own (" + contracts::debug_quoted(left_out.front()) +
        "), left out: they are never the player's saves.";
    changed = true;
  }
  if (changed) (void)sync::store_sync_state(saves, game_slug, state);
  return DownloadedRevision{head.id, std::move(*backup)};
}

}  // namespace tarvel::saves
