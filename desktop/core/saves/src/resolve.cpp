#include "tarvel/saves/resolve.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "tarvel/api/endpoints.hpp"
#include "tarvel/clock/time_text.hpp"
#include "tarvel/contracts/utf8.hpp"
#include "tarvel/errors/io_error.hpp"
#include "tarvel/folders/entries.hpp"
#include "tarvel/saves/archive.hpp"
#include "tarvel/saves/restore.hpp"
#include "tarvel/saves/rules.hpp"
#include "tarvel/saves/save_check.hpp"
#include "tarvel/saves/save_folder.hpp"
#include "tarvel/saves/transfer.hpp"

namespace tarvel::saves {
namespace sync {

void slot_name_chars(std::string_view text, std::string& out) {
  std::size_t at = 0;
  while (at < text.size()) {
    const contracts::Utf8Step step = contracts::decode_utf8_at(text, at);
    at += step.length;
    const char32_t lower =
        step.valid ? static_cast<char32_t>(u_tolower(static_cast<UChar32>(step.code_point))) : 0;
    const bool kept = (lower >= U'a' && lower <= U'z') || (lower >= U'0' && lower <= U'9') || lower == U'_';
    out += kept ? static_cast<char>(lower) : '-';
  }
}

std::string backup_slot_name(std::string_view slot, std::string_view computer, std::string_view date,
                             std::uint32_t n) {
  std::string name;
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) where a sum inserts at the front.
  std::string joined(slot);
  joined.append("-").append(computer).append("-").append(date);
  slot_name_chars(joined, name);
  std::string suffix;
  if (n > 1) suffix.append("-").append(std::to_string(n));
  if (name.size() > 64 - suffix.size()) name.resize(64 - suffix.size());
  return name + suffix;
}

std::string unique_slot_name(std::span<const std::string> listed, std::string_view slot,
                             std::string_view computer, std::string_view date, std::uint32_t first) {
  for (std::uint32_t n = first;; ++n) {
    std::string name = backup_slot_name(slot, computer, date, n);
    if (std::find(listed.begin(), listed.end(), name) == listed.end()) return name;
  }
}

}  // namespace sync

namespace {

using namespace frontend::outcome;

errors::CommandError no_conflict() {
  return errors::CommandError::from_texts("no-conflict",
                                          "There is no save conflict to resolve for this game.");
}

/// The UTC date of now as YYYYMMDD.
std::string date_text(const SaveSync& sync) {
  std::string text = clock::format_timestamp(sync.clock().now_ms()).substr(0, 10);
  std::erase(text, '-');
  return text;
}

/// The new slot and its head of an earlier "keep both" of these very files whose answer was lost, when
/// the store holds it.
std::optional<std::pair<std::string, std::string>> slot_kept_before(const SyncState& state,
                                                                    const LocalSaveScan& scan,
                                                                    const records::SaveSlotsResponse& slots) {
  if (!state.pending_uploads) return std::nullopt;
  for (const PendingUpload& upload : *state.pending_uploads) {
    if (!upload.slot || upload.fingerprint != scan.fingerprint) continue;
    for (const records::SaveSlot& listed : slots.slots) {
      if (listed.slot == *upload.slot && listed.head && listed.head->sha256 == upload.sha256 &&
          listed.head->size == upload.size)
        return std::pair{listed.slot, listed.head->id};
    }
  }
  return std::nullopt;
}

/// A choice is made on this computer's side as the dialog showed it (the stored conflict's): a folder
/// gone since, or empty where it showed files, is refused in words; saves that changed otherwise are
/// shown again, the conflict stored anew, to choose on. None when they are as shown.
std::optional<SyncResult> unlike_shown(const SaveSync& sync, std::string_view game_slug, SyncState& state,
                                       const LocalSaveScan& scan, bool present) {
  const SaveSide& shown = state.conflict->local;
  if (!present) return SyncResult(std::unexpected(save_folder_missing()));
  if (scan.files.empty() && shown.time) return SyncResult(std::unexpected(save_folder_emptied()));
  if (newest_modified(scan) == shown.time && total_size(scan) == shown.size) return std::nullopt;
  state.conflict = sync::conflict_info(sync, state.slot, scan, state.conflict->cloud_head);
  if (auto stored = sync::store_sync_state(sync, game_slug, state); !stored)
    return SyncResult(std::unexpected(stored.error()));
  return SyncResult(Conflict{*state.conflict});
}

}  // namespace

errors::CommandError saves_disabled() {
  return errors::CommandError::from_texts("saves-disabled", "Cloud saves are off for this game.");
}

SyncResult resolve_conflict_held(const SaveSync& sync, std::string_view game_slug,
                                 const std::shared_ptr<const api::ApiClient>& client, Resolution resolution) {
  if (auto settled = recover_restore(sync, game_slug); !settled) return std::unexpected(settled.error());
  SyncState state = sync::load_sync_state(sync, game_slug);
  if (!state.conflict) return std::unexpected(no_conflict());
  const SaveLocationResult where = location_of(sync, state);
  if (const auto* error = std::get_if<errors::CommandError>(&where)) return std::unexpected(*error);
  if (std::holds_alternative<SavesOff>(where)) return std::unexpected(saves_disabled());
  const auto& location = std::get<LocalSaveLocation>(where);
  if (auto followed = follow_rules(sync, game_slug, state, location); !followed)
    return std::unexpected(std::move(followed.error()));
  auto checked = check_save(sync, game_slug, state, location);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const bool present = checked->present;
  const LocalSaveScan* scan = &checked->scan;
  const records::SaveRevision head = state.conflict->cloud_head;

  // An earlier choice (or sync) whose answer was lost may have landed since: then the conflict is gone,
  // and nothing more is sent or written here.
  std::optional<records::SaveSlotsResponse> listed;
  if (sync::upload_pending(state) || resolution == Resolution::KeepBoth) {
    auto slots = api::list_save_slots(client, game_slug);
    if (!slots) return std::unexpected(sync::cloud_error(slots.error()));
    if (auto settled = sync::settle_landed(sync, game_slug, state, *slots)) return std::move(*settled);
    listed = std::move(*slots);
  }
  if (auto unlike = unlike_shown(sync, game_slug, state, *scan, present)) return std::move(*unlike);

  if (resolution == Resolution::KeepLocal) {
    auto packed = pack_for_upload(sync.folder(), *scan);
    if (!packed) return std::unexpected(packed.error());
    // Noted first: if the answer is lost, the next launch finds this upload at the head and settles on
    // it rather than asking again.
    const PendingUpload local{head.id, packed->sha256, packed->size, scan->fingerprint, std::nullopt};
    if (auto noted = sync::note_pending_upload(sync, game_slug, state, local); !noted)
      return std::unexpected(noted.error());
    std::optional<std::string> named;
    auto revision = upload_packed(head.id, sync, client, game_slug, state.slot, std::move(*packed),
                                  [&](const std::string& id) {
                                    named = id;
                                    return sync::note_pending_revision(sync, game_slug, state, local, id);
                                  });
    // A commit the store answered without carrying it out names no revision: only a lost answer may.
    if (!revision && named && !std::holds_alternative<SyncFailure::Offline>(revision.error().kind))
      sync::unname_pending(state, *named);
    if (revision) {
      state.base_revision_id = revision->id;
      state.synced_fingerprint = scan->fingerprint;
      state.synced_at = clock::format_timestamp(sync.clock().now_ms());
      state.conflict.reset();
      state.folder_away_at.reset();
      state.last_error.reset();
      state.pending_uploads.reset();
      // The folder whose files were kept is the one of record, also one that stood in for another.
      (void)note_synced_folder(state, scan->root);
      if (auto stored = sync::store_sync_state(sync, game_slug, state); !stored)
        return std::unexpected(stored.error());
      return Uploaded{revision->id};
    }
    if (const auto* moved = std::get_if<SyncFailure::Conflict>(&revision.error().kind)) {
      // A head that holds these very saves (an earlier keep whose answer was lost) is what was asked for.
      SyncState settled = state;
      if (sync::adopt_own_head(sync, settled, moved->conflict.head, &local) != sync::OwnHead::No &&
          !local_changed(settled, *scan)) {
        settled.queued_at.reset();
        settled.folder_away_at.reset();
        (void)note_synced_folder(settled, scan->root);
        if (auto stored = sync::store_sync_state(sync, game_slug, settled); !stored)
          return std::unexpected(stored.error());
        return Uploaded{moved->conflict.head.id};
      }
      state.conflict = sync::conflict_info(sync, state.slot, *scan, moved->conflict.head);
      if (auto stored = sync::store_sync_state(sync, game_slug, state); !stored)
        return std::unexpected(stored.error());
      return Conflict{*state.conflict};
    }
    if (std::holds_alternative<SyncFailure::Offline>(revision.error().kind)) {
      return std::unexpected(sync::need_connection());
    }
    const auto& failed = std::get<SyncFailure::Failed>(revision.error().kind);
    return std::unexpected(errors::CommandError::from_texts(failed.code, failed.message));
  }

  std::optional<std::pair<std::string, std::string>> kept;  // the new slot and its revision
  if (resolution == Resolution::KeepBoth) kept = slot_kept_before(state, *scan, *listed);
  if (resolution == Resolution::KeepBoth && !kept) {
    std::vector<std::string> names;
    for (const records::SaveSlot& slot : listed->slots) names.push_back(slot.slot);
    const std::string name =
        sync::unique_slot_name(names, state.slot, sync.device_name(), date_text(sync), 1);
    auto packed = pack_for_upload(sync.folder(), *scan);
    if (!packed) return std::unexpected(packed.error());
    // Noted first: if the answer is lost, pressing again finds this slot rather than making another.
    if (auto noted = sync::note_pending_upload(
            sync, game_slug, state,
            PendingUpload{std::nullopt, packed->sha256, packed->size, scan->fingerprint, name});
        !noted)
      return std::unexpected(noted.error());
    // On the disk before the cloud save's restore below commits, as everything that restore follows.
    if (auto synced = folders::sync_dir(sync::sync_state_path(sync.folder(), game_slug).parent_path());
        !synced)
      return std::unexpected(errors::io_error(synced.error()));
    auto revision = upload_packed(std::nullopt, sync, client, game_slug, name, std::move(*packed));
    if (!revision) {
      if (std::holds_alternative<SyncFailure::Conflict>(revision.error().kind)) {
        return std::unexpected(errors::CommandError::from_texts(
            "save-conflict", "Another device made the same backup slot at the same moment; try again."));
      }
      if (std::holds_alternative<SyncFailure::Offline>(revision.error().kind)) {
        return std::unexpected(sync::need_connection());
      }
      const auto& failed = std::get<SyncFailure::Failed>(revision.error().kind);
      return std::unexpected(errors::CommandError::from_texts(failed.code, failed.message));
    }
    kept.emplace(name, revision->id);
  }

  auto downloaded = download_save_revision(sync, client, game_slug, location, state, *scan, head,
                                           BackupReason::BeforeKeepCloud);
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));
  if (state.pending_uploads) {
    // Settled: what was pending was either made the new slot's or never landed.
    state.pending_uploads.reset();
    (void)sync::store_sync_state(sync, game_slug, state);  // a leftover is matched against no head
  }
  if (kept) return KeptBoth{kept->first, kept->second, downloaded->revision_id, downloaded->backup};
  return Downloaded{downloaded->revision_id, downloaded->backup};
}

SyncResult resolve_conflict(const SaveSync& sync, std::string_view game_slug,
                            const std::shared_ptr<const api::ApiClient>& client, Resolution resolution) {
  sync::await_rest(sync, game_slug, sync.quiet_rule().press);
  SyncLock::Guard guard = sync.lock_for_user();
  return resolve_conflict_held(sync, game_slug, client, resolution);
}

std::expected<std::optional<SaveBackup>, errors::CommandError> restore_backup_held(
    const SaveSync& sync, std::string_view game_slug, std::string_view backup_id) {
  if (auto settled = recover_restore(sync, game_slug); !settled) return std::unexpected(settled.error());
  const SyncState state = sync::load_sync_state(sync, game_slug);
  const SaveLocationResult where = location_of(sync, state);
  if (const auto* error = std::get_if<errors::CommandError>(&where)) return std::unexpected(*error);
  if (std::holds_alternative<SavesOff>(where)) return std::unexpected(saves_disabled());
  const auto& location = std::get<LocalSaveLocation>(where);
  const std::filesystem::path folder = backups_folder(sync.folder(), game_slug);
  // Read from its file a block at a time, as it is checked and again as it is written.
  auto opened = open_save_backup(folder, backup_id);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto files = open_under_rules(
      *opened, location, state.earlier_rules ? *state.earlier_rules : std::vector<records::SaveLocation>{});
  if (!files) return std::unexpected(std::move(files.error()));
  auto scan = scan_save_folder(location.root, location.include, location.exclude);
  if (!scan) return std::unexpected(std::move(scan.error()));
  auto backup = create_save_backup(folder, *scan, BackupReason::BeforeRestore, sync.clock().now_ms(),
                                   std::string(backup_id));
  if (!backup) return std::unexpected(std::move(backup.error()));
  if (auto replaced = replace_save_files_with(sync, game_slug, location, replaced_by(*scan, *files), *files);
      !replaced)
    return std::unexpected(std::move(replaced.error()));
  return std::move(*backup);
}

}  // namespace tarvel::saves
