#include "tarvel/saves/sync_run.hpp"

#include <algorithm>
#include <variant>

#include "tarvel/api/endpoints.hpp"
#include "tarvel/api/save_calls.hpp"
#include "tarvel/clock/time_text.hpp"
#include "tarvel/contracts/sha256.hpp"
#include "tarvel/errors/io_error.hpp"
#include "tarvel/folders/entries.hpp"
#include "tarvel/saves/accounts.hpp"
#include "tarvel/saves/background_run.hpp"
#include "tarvel/saves/restore.hpp"
#include "tarvel/saves/rules.hpp"
#include "tarvel/saves/save_check.hpp"
#include "tarvel/saves/save_folder.hpp"
#include "tarvel/saves/transfer.hpp"

namespace tarvel::saves {
namespace sync {
namespace {

// Uploads kept pending at most.
constexpr std::size_t kMostPendingUploads = 8;

using namespace frontend::outcome;

/// Stores the state and gives `outcome`, or the store's error.
SyncResult stored(const SaveSync& sync, std::string_view game_slug, const SyncState& state,
                  SyncOutcome outcome) {
  if (auto written = store_sync_state(sync, game_slug, state); !written)
    return std::unexpected(written.error());
  return outcome;
}

std::string now_text(const SaveSync& sync) {
  return clock::format_timestamp(sync.clock().now_ms());
}

/// What the before-launch and after-exit runs have once their shared opening steps passed.
struct Opened {
  SyncState state;
  LocalSaveLocation location;
  LocalSaveScan scan;
};

/// Notes in the state that the save folder at `root` was found away, unless it already says so.
std::expected<void, errors::CommandError> note_folder_away(const SaveSync& sync, std::string_view game_slug,
                                                           SyncState& state,
                                                           const std::filesystem::path& root) {
  if (state.folder_away_at) return {};
  note_away(state, now_text(sync), root);
  return store_sync_state(sync, game_slug, state);
}

/// The opening both phases share: load the state, find its location (an error, or "disabled"), stop on a
/// stored conflict without touching the network, read the saves through `check_save`. Either the run's
/// early result or what it goes on with.
std::variant<SyncResult, Opened> open_run(const SaveSync& sync, std::string_view game_slug) {
  // A restore a stop cut short is finished or undone before anything looks at the saves.
  if (auto settled = recover_restore(sync, game_slug); !settled)
    return SyncResult(std::unexpected(std::move(settled.error())));
  SyncState state = load_sync_state(sync, game_slug);
  SaveLocationResult where = location_of(sync, state);
  if (auto* error = std::get_if<errors::CommandError>(&where)) return SyncResult(std::unexpected(*error));
  if (std::holds_alternative<SavesOff>(where)) return SyncResult(Disabled{});
  auto& location = std::get<LocalSaveLocation>(where);
  // Saves synced under the game's earlier rules are carried over to the ones in force first.
  if (auto followed = follow_rules(sync, game_slug, state, location); !followed)
    return SyncResult(std::unexpected(std::move(followed.error())));
  if (state.conflict && !state.folder_away_at) return SyncResult(Conflict{*state.conflict});
  auto checked = check_save(sync, game_slug, state, location);
  if (!checked) {
    // A waiting save stays waiting while its game runs, and goes up after it ends.
    if (checked.error().code == "game-running" && state.queued_at) return SyncResult(Queued{});
    // Files still being written, or that can't be read now, are read again by the queue pass rather than
    // forgotten till the next play.
    if (retried_later(checked.error().code) && !state.queued_at) {
      state.queued_at = now_text(sync);
      (void)store_sync_state(sync, game_slug, state);
    }
    return SyncResult(std::unexpected(std::move(checked.error())));
  }
  // A folder away, or emptied since a sync that had files, is never sent up as the newest save, nor
  // filled while it may be a stand-in for the real one; the run ends here and only that is noted. The
  // queue pass looks again, so what waits goes once the folder is back.
  if (auto refused = save_folder_error(checked->folder)) {
    if (state.conflict) return SyncResult(Conflict{*state.conflict});
    if (!state.queued_at || !state.folder_away_at) {
      if (!state.queued_at) state.queued_at = now_text(sync);
      if (!state.folder_away_at) note_away(state, now_text(sync), location.root);
      if (auto noted = store_sync_state(sync, game_slug, state); !noted)
        return SyncResult(std::unexpected(std::move(noted.error())));
    }
    return SyncResult(std::unexpected(std::move(*refused)));
  }
  // Another folder stands at the path, made while the real one was away (during play too): noted as
  // away, so its files are asked about.
  if (checked->stand_in && !state.folder_away_at) {
    if (auto noted = note_folder_away(sync, game_slug, state, location.root); !noted)
      return SyncResult(std::unexpected(std::move(noted.error())));
  }
  if (state.folder_away_at &&
      (known_files(state, checked->scan) || (!checked->scan.files.empty() && !checked->stand_in))) {
    // The real folder is back: a question about the files of one that stood in for it no longer stands.
    state.folder_away_at.reset();
    state.conflict.reset();
    if (auto written = store_sync_state(sync, game_slug, state); !written)
      return SyncResult(std::unexpected(std::move(written.error())));
  }
  if (state.conflict) return SyncResult(Conflict{*state.conflict});
  // Files this computer synced, in a folder it hasn't noted yet (older states, a folder filled again
  // with them, a drive plugged in again): from now on that folder is known by its file system.
  if (synced_with_files(state) && !local_changed(state, checked->scan) &&
      note_synced_folder(state, checked->scan.root)) {
    if (auto written = store_sync_state(sync, game_slug, state); !written)
      return SyncResult(std::unexpected(std::move(written.error())));
    // On the disk before any restore this run may commit, as everything that restore follows.
    if (auto synced = folders::sync_dir(sync_state_path(sync.folder(), game_slug).parent_path()); !synced)
      return SyncResult(std::unexpected(errors::io_error(synced.error())));
  }
  return Opened{std::move(state), std::move(location), std::move(checked->scan)};
}

/// What a run goes on with past a conflict stored while uploads of this computer were pending (one of
/// them may have landed and settled it); none when there is no such conflict or the folder can't be
/// scanned, and the stored conflict stands.
std::optional<Opened> open_past_conflict(const SaveSync& sync, std::string_view game_slug) {
  SyncState state = load_sync_state(sync, game_slug);
  if (!state.conflict || !upload_pending(state)) return std::nullopt;
  SaveLocationResult where = location_of(sync, state);
  auto* location = std::get_if<LocalSaveLocation>(&where);
  if (!location) return std::nullopt;
  auto checked = check_save(sync, game_slug, state, *location);
  if (!checked || checked->folder != SaveFolder::Present) return std::nullopt;
  // Files of a folder standing in for the real one are asked about once the landed upload is settled,
  // never sent as the newest: noted as away, as `open_run` notes them.
  if (checked->stand_in && !note_folder_away(sync, game_slug, state, location->root)) return std::nullopt;
  return Opened{std::move(state), std::move(*location), std::move(checked->scan)};
}

}  // namespace

bool retried_later(std::string_view code) {
  return code == "upload-failed" || code == "save-changing" || code == "io" ||
         code == "save-folder-missing" || code == "save-folder-emptied";
}

errors::CommandError need_connection() {
  return errors::CommandError::from_texts("offline",
                                          "Cloud saves need a connection to the Tarvel Launcher server.");
}

errors::CommandError cloud_error(const api::RequestError& error) {
  if (error.is_network_class()) return need_connection();
  return errors::CommandError::make(error.code(), error.message());
}

void await_rest(const SaveSync& sync, std::string_view game_slug, std::chrono::milliseconds bound,
                std::stop_token stop) {
  // Read without the lock, as the status is; the run under the lock looks again, where it is then.
  const SaveLocationResult where = location_of(sync, load_sync_state(sync, game_slug));
  const auto* location = std::get_if<LocalSaveLocation>(&where);
  // A running game's saves aren't read at all.
  if (!location || sync.game_running(game_slug)) return;
  (void)wait_until_quiet(location->root, location->include, location->exclude, sync.quiet_clock(),
                         sync.quiet_rule(), sync.folder_rest(game_slug), bound, std::move(stop));
}

void update_rules(const SaveSync& sync, std::string_view game_slug, const records::CloudSaves& rules,
                  std::string_view platform) {
  SyncLock::Guard guard = sync.lock_for_user();
  // A restore left committed stores its own state, older rules and all, once settled: it goes first, and
  // while it can't be settled the new rules wait for the next launch.
  if (!recover_restore(sync, game_slug)) return;
  SyncState state = load_sync_state(sync, game_slug);
  if (state.rules == rules && state.platform == platform) return;
  const SaveLocationResult before = location_of(sync, state);
  state.rules = rules;
  state.platform = std::string(platform);
  note_rules_change(state, before, location_of(sync, state));
  (void)store_sync_state(sync, game_slug, state);  // the next launch tries again
}

std::expected<void, errors::CommandError> note_pending_upload(const SaveSync& sync,
                                                              std::string_view game_slug, SyncState& state,
                                                              PendingUpload upload) {
  auto& pending = state.pending_uploads ? *state.pending_uploads : state.pending_uploads.emplace();
  if (std::ranges::find(pending, upload) == pending.end()) {
    pending.push_back(std::move(upload));
    // Only answers lost again and again with new files in between pile up; the oldest of those is the
    // least likely to be the head.
    if (pending.size() > kMostPendingUploads) pending.erase(pending.begin());
  }
  return store_sync_state(sync, game_slug, state);
}

std::expected<void, errors::CommandError> note_pending_revision(const SaveSync& sync,
                                                                std::string_view game_slug, SyncState& state,
                                                                const PendingUpload& upload,
                                                                const std::string& revision_id) {
  auto& pending = state.pending_uploads ? *state.pending_uploads : state.pending_uploads.emplace();
  const auto same_files = [&](const PendingUpload& noted) {
    PendingUpload unnamed = noted;
    unnamed.revision_id.reset();
    return unnamed == upload;
  };
  const auto unnamed = std::ranges::find_if(
      pending.rbegin(), pending.rend(),
      [&](const PendingUpload& noted) { return same_files(noted) && !noted.revision_id; });
  if (unnamed != pending.rend()) {
    unnamed->revision_id = revision_id;
  } else {
    // The same files sent again on the same base: the earlier revision may be the one that landed, so
    // both are asked after.
    PendingUpload named = upload;
    named.revision_id = revision_id;
    pending.push_back(std::move(named));
    if (pending.size() > kMostPendingUploads) pending.erase(pending.begin());
  }
  return store_sync_state(sync, game_slug, state);
}

void unname_pending(SyncState& state, const std::string& revision_id) {
  if (!state.pending_uploads) return;
  for (PendingUpload& upload : *state.pending_uploads) {
    if (upload.revision_id == revision_id) upload.revision_id.reset();
  }
}

namespace {

// Whether revision `revision_id` of the slot holds one of `own` (only the one at `only`, when given).
BuiltOn revision_holds(const OnlineClient& client, std::string_view game_slug, std::string_view slot,
                       const std::string& revision_id, std::span<const OwnArchive> own,
                       std::optional<std::size_t> only) {
  const auto candidate = [&](std::size_t i) { return !only || *only == i; };
  const auto sized = [&](std::uint64_t size) {
    for (std::size_t i = 0; i < own.size(); ++i) {
      if (candidate(i) && own[i].size == size) return true;
    }
    return false;
  };
  std::uint64_t limit = 0;
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (candidate(i)) limit = std::max(limit, own[i].size);
  }
  auto link = api::save_revision_url(client, game_slug, slot, revision_id);
  if (!link) return {!link.error().is_network_class(), std::nullopt, std::nullopt};
  // Hashed as it comes, never held: a save may weigh up to the archive limit. A stated length none of
  // them has is none of them, and nothing more is read.
  contracts::Sha256Hasher hasher;
  bool unlike = false;
  auto fetched = api::download_with_limit(*client, link->url, limit,
                                          [&](std::string_view piece, std::optional<std::uint64_t> total) {
                                            if (total && !sized(*total)) {
                                              unlike = true;
                                              return false;
                                            }
                                            hasher.update(piece);
                                            return true;
                                          });
  if (unlike) return {};
  // Larger than any of them (refused past the limit) is none of them.
  if (!fetched) return {!fetched.error().is_network_class(), std::nullopt, std::nullopt};
  const std::string sha256 = hasher.finish_hex();
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (candidate(i) && own[i].size == *fetched && own[i].sha256 == sha256) return {true, i, revision_id};
  }
  return {};
}

}  // namespace

OwnHead adopt_own_head(const SaveSync& sync, SyncState& state, const records::SaveRevision& head,
                       const PendingUpload* local) {
  const auto holds = [&](const PendingUpload& upload) {
    return upload.sha256 == head.sha256 && upload.size == head.size;
  };
  // Only an upload to this slot can be its head; one to a new slot of "keep both" is that slot's.
  const auto holds_here = [&](const PendingUpload& upload) { return !upload.slot && holds(upload); };
  const PendingUpload* match = nullptr;
  OwnHead own = OwnHead::No;
  if (state.pending_uploads) {
    const auto found = std::ranges::find_if(*state.pending_uploads, holds_here);
    if (found != state.pending_uploads->end()) {
      match = &*found;
      own = OwnHead::Pending;
    }
  }
  if (!match && local && holds(*local)) {
    match = local;
    own = OwnHead::SameFiles;
  }
  if (!match) return OwnHead::No;
  // Packing is deterministic, so the same archive is the same files: the head is what this computer
  // had when it packed them.
  state.synced_fingerprint = match->fingerprint;
  state.base_revision_id = head.id;
  state.synced_at = now_text(sync);
  settle_pending_uploads(state);
  state.conflict.reset();
  state.last_error.reset();
  return own;
}

BuiltOn built_on_own(const OnlineClient& client, std::string_view game_slug, std::string_view slot,
                     const records::SaveRevision& head, const std::optional<std::string>& base,
                     std::span<const OwnArchive> own) {
  for (std::size_t i = own.size(); i-- > 0;) {
    const std::optional<std::string>& named = own[i].revision_id;
    if (!named || *named == head.id || named == base) continue;
    BuiltOn found = revision_holds(client, game_slug, slot, *named, own, i);
    if (!found.reached || found.own) return found;
  }
  if (own.empty() || !head.parent_id || head.parent_id == base) return {};
  if (std::ranges::find(own, head.parent_id, &OwnArchive::revision_id) != own.end()) return {};
  return revision_holds(client, game_slug, slot, *head.parent_id, own, std::nullopt);
}

LandedUnder adopt_landed_under(const SaveSync& sync, const OnlineClient& client, std::string_view game_slug,
                               SyncState& state, const records::SaveRevision& head) {
  if (!client || !state.pending_uploads) return LandedUnder::No;
  std::vector<const PendingUpload*> pending;
  std::vector<OwnArchive> archives;
  for (const PendingUpload& upload : *state.pending_uploads) {
    // Only an upload to this slot can be what its head was built on.
    if (upload.slot) continue;
    pending.push_back(&upload);
    archives.push_back({upload.sha256, upload.size, upload.revision_id});
  }
  const BuiltOn found = built_on_own(client, game_slug, state.slot, head, state.base_revision_id, archives);
  if (!found.reached) return LandedUnder::Unreachable;
  if (!found.own) return LandedUnder::No;
  state.synced_fingerprint = pending[*found.own]->fingerprint;
  state.base_revision_id = found.revision;
  state.synced_at = now_text(sync);
  settle_pending_uploads(state);
  state.conflict.reset();
  state.last_error.reset();
  return LandedUnder::Adopted;
}

namespace {

std::optional<records::SaveRevision> head_of(const records::SaveSlotsResponse& slots, std::string_view slot) {
  for (const records::SaveSlot& listed : slots.slots) {
    if (listed.slot == slot) return listed.head;
  }
  return std::nullopt;
}

SyncResult conflict_with(const SaveSync& sync, std::string_view game_slug, SyncState& state,
                         const LocalSaveScan& scan, const records::SaveRevision& head) {
  state.conflict = conflict_info(sync, state.slot, scan, head);
  state.queued_at.reset();
  return stored(sync, game_slug, state, Conflict{*state.conflict});
}

/// Brings the changed head down over the unchanged local saves, unless it holds none of the files they
/// keep: a save with files is replaced by nothing only by the player's choice, so that is asked as a
/// conflict is.
SyncResult download_or_ask(const SaveSync& sync, const OnlineClient& client, std::string_view game_slug,
                           const LocalSaveLocation& location, SyncState& state, const LocalSaveScan& scan,
                           const records::SaveRevision& head) {
  auto files =
      fetch_save_revision(sync, client, game_slug, location, state.slot, head,
                          state.earlier_rules ? *state.earlier_rules : std::vector<records::SaveLocation>{});
  if (!files) {
    // A save made under rules whose files have no place here is never taken over files: asked instead.
    if (files.error().code == "save-rules-changed" && !scan.files.empty())
      return conflict_with(sync, game_slug, state, scan, head);
    return std::unexpected(std::move(files.error()));
  }
  if (replaces_with_nothing(scan, *files)) return conflict_with(sync, game_slug, state, scan, head);
  auto downloaded =
      put_save_revision(sync, game_slug, location, state, scan, head, *files, BackupReason::BeforeDownload);
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));
  return Downloaded{downloaded->revision_id, downloaded->backup};
}

/// The state once settled on a head of this computer's own whose files are still the local ones.
SyncResult settled_on_own(const SaveSync& sync, std::string_view game_slug, SyncState& state, OwnHead own,
                          const std::string& head_id) {
  state.queued_at.reset();
  if (own == OwnHead::Pending) return stored(sync, game_slug, state, Uploaded{head_id});
  return stored(sync, game_slug, state, UpToDate{});
}

/// An upload that ended without a commit for a reason other than a head.
SyncResult not_committed(const SaveSync& sync, std::string_view game_slug, SyncState& state,
                         const SyncFailure& failure) {
  const auto* failed = std::get_if<SyncFailure::Failed>(&failure.kind);
  // Signed out, like offline, is a wait and not a fault: the upload goes once the person is back.
  if (!failed || failed->code == "not-signed-in") {
    if (!state.queued_at) state.queued_at = now_text(sync);
    return stored(sync, game_slug, state, Queued{});
  }
  state.last_error = failed->message;
  // A storage that refused the archive may take it on a later try, which asks for a fresh link, and a
  // disk full or a file being written may be past by then; a save the store itself refused, or too big
  // to be a cloud save, stays as it is until it changes.
  if (retried_later(failed->code) && !state.queued_at) state.queued_at = now_text(sync);
  if (auto written = store_sync_state(sync, game_slug, state); !written)
    return std::unexpected(written.error());
  return std::unexpected(errors::CommandError::from_texts(failed->code, failed->message));
}

SyncResult unpackable(const SaveSync& sync, std::string_view game_slug, SyncState& state,
                      const errors::CommandError& error) {
  return not_committed(sync, game_slug, state, SyncFailure{SyncFailure::Failed{error.code, error.message}});
}

/// `upload_local`; `head_known` when the run has just listed the slot and found its head to be the base.
SyncResult upload_files(const SaveSync& sync, std::string_view game_slug, const OnlineClient& client,
                        SyncState& state, const LocalSaveScan& scan, bool head_known) {
  auto packed = pack_for_upload(sync.folder(), scan);
  if (!packed) return unpackable(sync, game_slug, state, packed.error());
  PendingUpload local{std::nullopt, packed->sha256, packed->size, scan.fingerprint, std::nullopt};
  std::optional<PackedSave> archive(std::move(*packed));
  // A head other than the base, found by asking or by the store's refusal.
  std::optional<records::SaveRevision> moved;
  if (!head_known && upload_pending(state)) {
    // An earlier upload never heard back: if it landed, the base is its revision and not the old one.
    auto slots = api::list_save_slots(client, game_slug);
    if (!slots)
      return not_committed(sync, game_slug, state, api::classify_sync_error(std::move(slots.error())));
    auto head = head_of(*slots, state.slot);
    if (head && head->id != state.base_revision_id) moved = std::move(head);
  }
  for (int settled = 0;; ++settled) {
    if (moved) {
      const OwnHead own = settled > 2 ? OwnHead::No : adopt_own_head(sync, state, *moved, &local);
      if (own == OwnHead::No && settled <= 2) {
        switch (adopt_landed_under(sync, client, game_slug, state, *moved)) {
          case LandedUnder::Unreachable:
            return not_committed(sync, game_slug, state, SyncFailure{SyncFailure::Offline{}});
          case LandedUnder::Adopted:
            // This computer's save is in the cloud with a newer one on top: the launch brings that
            // down. Files changed since are a question beside it.
            if (!local_changed(state, scan)) {
              state.queued_at.reset();
              return stored(sync, game_slug, state, UpToDate{});
            }
            break;
          case LandedUnder::No:
            break;
        }
      }
      if (own == OwnHead::No) return conflict_with(sync, game_slug, state, scan, *moved);
      if (!local_changed(state, scan)) return settled_on_own(sync, game_slug, state, own, moved->id);
      // The files changed after that upload: they go up on it.
      moved.reset();
    }
    if (!archive) {
      auto again = pack_for_upload(sync.folder(), scan);  // the same bytes: packing is deterministic
      if (!again) return unpackable(sync, game_slug, state, again.error());
      archive = std::move(*again);
    }
    local.base_revision_id = state.base_revision_id;
    if (auto noted = note_pending_upload(sync, game_slug, state, local); !noted) {
      // The launcher's folder can't take the note: nothing goes up, and the save waits for room.
      if (!state.queued_at) state.queued_at = now_text(sync);
      sync.keep_unstored(game_slug, {state.queued_at, noted.error().message});
      return std::unexpected(noted.error());
    }
    std::optional<std::string> named;
    auto revision = upload_packed(state.base_revision_id, sync, client, game_slug, state.slot,
                                  std::move(*archive), [&](const std::string& id) {
                                    named = id;
                                    return note_pending_revision(sync, game_slug, state, local, id);
                                  });
    archive.reset();
    // A commit the store answered without carrying it out names no revision: only a lost answer may.
    if (!revision && named && !std::holds_alternative<SyncFailure::Offline>(revision.error().kind))
      unname_pending(state, *named);
    if (revision) {
      state.base_revision_id = revision->id;
      state.synced_fingerprint = scan.fingerprint;
      state.synced_at = now_text(sync);
      state.queued_at.reset();
      state.last_error.reset();
      state.pending_uploads.reset();
      (void)note_synced_folder(state, scan.root);
      return stored(sync, game_slug, state, Uploaded{revision->id});
    }
    if (const auto* conflict = std::get_if<SyncFailure::Conflict>(&revision.error().kind)) {
      moved = conflict->conflict.head;
      continue;
    }
    return not_committed(sync, game_slug, state, revision.error());
  }
}

/// Files found where the save folder had been away, none this computer knows: a save the game made in a
/// folder standing in for the real one. It is stored as a conflict with the slot's head for the player
/// to choose on; with no head in the cloud there is no save it could replace, and it goes up.
SyncResult ask_about_stand_in(const SaveSync& sync, std::string_view game_slug, const OnlineClient& client,
                              SyncState& state, const LocalSaveScan& scan) {
  auto slots = api::list_save_slots(client, game_slug);
  if (!slots)
    return not_committed(sync, game_slug, state, api::classify_sync_error(std::move(slots.error())));
  const std::optional<records::SaveRevision> head = head_of(*slots, state.slot);
  if (!head) return upload_files(sync, game_slug, client, state, scan, false);
  return conflict_with(sync, game_slug, state, scan, *head);
}

}  // namespace

SyncResult upload_local(const SaveSync& sync, std::string_view game_slug, const OnlineClient& client,
                        SyncState& state, const LocalSaveScan& scan) {
  return upload_files(sync, game_slug, client, state, scan, false);
}

std::optional<SyncResult> settle_landed(const SaveSync& sync, std::string_view game_slug, SyncState& state,
                                        const records::SaveSlotsResponse& slots) {
  if (!state.conflict || !upload_pending(state)) return std::nullopt;
  const std::optional<records::SaveRevision> head = head_of(slots, state.slot);
  if (!head) return std::nullopt;
  const OwnHead own = adopt_own_head(sync, state, *head, nullptr);
  if (own == OwnHead::No) return std::nullopt;
  return settled_on_own(sync, game_slug, state, own, head->id);
}

std::optional<SyncResult> settle_landed_upload_held(const SaveSync& sync, std::string_view game_slug,
                                                    const OnlineClient& client) {
  if (!client) return std::nullopt;
  if (auto settled = recover_restore(sync, game_slug); !settled) return std::nullopt;
  SyncState state = load_sync_state(sync, game_slug);
  if (!state.conflict || !upload_pending(state)) return std::nullopt;
  auto slots = api::list_save_slots(client, game_slug);
  if (!slots) return std::nullopt;
  return settle_landed(sync, game_slug, state, *slots);
}

std::optional<SyncResult> settle_landed_upload(const SaveSync& sync, std::string_view game_slug,
                                               const OnlineClient& client) {
  if (!client) return std::nullopt;
  // Most states hold no such conflict: those are read without the lock and left alone.
  const SyncState seen = load_sync_state(sync, game_slug);
  if (!seen.conflict || !upload_pending(seen)) return std::nullopt;
  SyncLock::Guard guard = sync.lock_for_user();
  return settle_landed_upload_held(sync, game_slug, client);
}

SyncResult sync_before_launch_held(const SaveSync& sync, std::string_view game_slug,
                                   const OnlineClient& client, std::optional<ListedSlots> listed) {
  auto opened = open_run(sync, game_slug);
  if (auto* early = std::get_if<SyncResult>(&opened)) {
    if (!client || !*early || !std::holds_alternative<Conflict>(**early)) return std::move(*early);
    auto past = open_past_conflict(sync, game_slug);
    if (!past) return std::move(*early);
    opened = std::move(*past);
  }
  auto& [state, location, scan] = std::get<Opened>(opened);
  if (!client) return Offline{};

  // A list asked before an upload or a download of this computer moved the slot may name the head it
  // replaced: that one is asked again. So is one asked while an upload's answer is outstanding.
  const bool stands = listed && listed->seen.slot == state.slot &&
                      listed->seen.base_revision_id == state.base_revision_id &&
                      listed->seen.synced_at == state.synced_at && !upload_pending(state);
  auto slots = stands ? std::move(listed->slots) : api::list_save_slots(client, game_slug);
  if (!slots) {
    if (slots.error().is_network_class())
      return state.conflict ? SyncResult(Conflict{*state.conflict}) : Offline{};
    if (state.conflict) return Conflict{*state.conflict};
    return std::unexpected(cloud_error(slots.error()));
  }
  const std::optional<records::SaveRevision> head = head_of(*slots, state.slot);
  const bool moved = head && (!state.base_revision_id || head->id != *state.base_revision_id);
  OwnHead own = OwnHead::No;
  LandedUnder under = LandedUnder::No;
  if (state.conflict) {
    // Stored while an upload of this computer was pending; only that upload's landing settles it, as
    // the head or under a newer one.
    if (moved) own = adopt_own_head(sync, state, *head, nullptr);
    if (moved && own == OwnHead::No) under = adopt_landed_under(sync, client, game_slug, state, *head);
    if (own == OwnHead::No && under != LandedUnder::Adopted) return Conflict{*state.conflict};
  }
  const bool cloud_changed = own == OwnHead::No && moved;
  bool local = local_changed(state, scan);

  if (cloud_changed && local) {
    // Before calling it a conflict: the head may be this computer's own save, its answer lost, or one
    // built on it elsewhere.
    std::optional<PendingUpload> files;
    if (auto packed = pack_for_upload(sync.folder(), scan))
      files = PendingUpload{std::nullopt, packed->sha256, packed->size, scan.fingerprint, std::nullopt};
    own = adopt_own_head(sync, state, *head, files ? &*files : nullptr);
    if (own == OwnHead::No && under == LandedUnder::No) {
      under = adopt_landed_under(sync, client, game_slug, state, *head);
      if (under == LandedUnder::Unreachable) return Offline{};
    }
    local = local_changed(state, scan);
    if (own == OwnHead::No && (under != LandedUnder::Adopted || local))
      return conflict_with(sync, game_slug, state, scan, *head);
  }
  if (cloud_changed && own == OwnHead::No)
    return download_or_ask(sync, client, game_slug, location, state, scan, *head);
  if (local) {
    // Files the game made while the real folder was away are the player's to choose, never the newest.
    if (state.folder_away_at && head) return conflict_with(sync, game_slug, state, scan, *head);
    return upload_files(sync, game_slug, client, state, scan, true);
  }
  if (own != OwnHead::No) return settled_on_own(sync, game_slug, state, own, head->id);
  if (state.queued_at) {
    state.queued_at.reset();
    return stored(sync, game_slug, state, UpToDate{});
  }
  return UpToDate{};
}

SyncResult sync_before_launch(const SaveSync& sync, std::string_view game_slug, const OnlineClient& client,
                              std::optional<ListedSlots> listed) {
  await_rest(sync, game_slug, sync.quiet_rule().press);
  SyncLock::Guard guard = sync.lock_for_user();
  return sync_before_launch_held(sync, game_slug, client, std::move(listed));
}

namespace {

/// An after-exit run, from the queue pass when `queue_pass`.
SyncResult after_exit_run(const SaveSync& sync, std::string_view game_slug, const OnlineClient& client,
                          bool queue_pass) {
  auto opened = open_run(sync, game_slug);
  if (auto* early = std::get_if<SyncResult>(&opened)) return std::move(*early);
  auto& [state, location, scan] = std::get<Opened>(opened);
  if (!local_changed(state, scan)) {
    // The queue pass finds nothing left to send (a reading the game disturbed left the save waiting, and
    // its files are the synced ones): the wait is over, or every pass would read it again. After play,
    // a wait stays as it is.
    if (queue_pass && state.queued_at) {
      state.queued_at.reset();
      return stored(sync, game_slug, state, UpToDate{});
    }
    return UpToDate{};
  }
  if (!client) {
    if (!state.queued_at) state.queued_at = now_text(sync);
    // Known by these files when its folder comes back after being away; a stand-in's never are.
    if (!state.folder_away_at) state.queued_fingerprint = scan.fingerprint;
    return stored(sync, game_slug, state, Queued{});
  }
  if (state.folder_away_at) return ask_about_stand_in(sync, game_slug, client, state, scan);
  return upload_local(sync, game_slug, client, state, scan);
}

}  // namespace

SyncResult sync_after_exit_held(const SaveSync& sync, std::string_view game_slug,
                                const OnlineClient& client) {
  return after_exit_run(sync, game_slug, client, false);
}

SyncResult sync_after_exit_background(const SaveSync& sync, std::string_view game_slug,
                                      const OnlineClient& client) {
  const BackgroundRun run(sync, client);
  return sync_after_exit_held(sync, game_slug, run.client());
}

SyncResult sync_after_exit(const SaveSync& sync, std::string_view game_slug, const OnlineClient& client) {
  await_rest(sync, game_slug, sync.quiet_rule().longest);
  SyncLock::Guard guard = sync.sync_lock().lock();
  return sync_after_exit_held(sync, game_slug, client);
}

namespace {

// One run of a queue pass: a game's queued upload, or first a stored conflict that one of this
// computer's uploads, its answer lost, may have settled.
struct QueuedRun {
  std::string slug;
  bool settle = false;
};

// Given an account, the saves that wait for another are left for when it signs in.
std::vector<QueuedRun> queued_runs(const SaveSync& sync,
                                   std::optional<std::string_view> account = std::nullopt) {
  std::vector<QueuedRun> runs;
  for (std::string& slug : unsettled_games(sync, account)) runs.push_back({std::move(slug), true});
  for (std::string& slug : queued_games(sync, account)) runs.push_back({std::move(slug), false});
  return runs;
}

/// One run, the lock held by the caller. A conflict that is still one gives no result: the page heard
/// of it when it was found.
std::optional<SyncResult> run_queued_held(const SaveSync& sync, const QueuedRun& run,
                                          const OnlineClient& client) {
  if (run.settle) return settle_landed_upload_held(sync, run.slug, client);
  return after_exit_run(sync, run.slug, client, true);
}

}  // namespace

std::vector<std::pair<std::string, SyncResult>> retry_queued(const SaveSync& sync,
                                                             const OnlineClient& client) {
  std::vector<std::pair<std::string, SyncResult>> results;
  for (QueuedRun& run : queued_runs(sync)) {
    std::optional<SyncResult> result;
    {
      SyncLock::Guard guard = sync.sync_lock().lock();
      result = run_queued_held(sync, run, client);
    }
    if (result) results.emplace_back(std::move(run.slug), std::move(*result));
  }
  return results;
}

namespace {

// One queue pass under way: the runs, the next one to run and what the earlier runs gave.
struct QueuePass : std::enable_shared_from_this<QueuePass> {
  std::shared_ptr<const SaveSync> sync;
  OnlineClient client;
  SyncLock::Resume resume;
  std::function<void(QueuedResults)> done;
  std::vector<QueuedRun> runs;
  std::size_t next = 0;
  QueuedResults results;
  std::optional<std::string> account;

  void step() {
    if (next == runs.size()) return done(std::move(results));
    sync->sync_lock().async_lock(
        [self = shared_from_this()](SyncLock::Guard guard) {
          QueuedRun& run = self->runs[self->next++];
          std::optional<SyncResult> result = [&] {
            const BackgroundRun background(*self->sync, self->client);
            auto ran = run_queued_held(*self->sync, run, background.client());
            // A save of nobody's that went up under the person signed in is theirs from now on; one whose
            // run failed stays nobody's.
            if (self->account && ran && *ran) claim_for(*self->sync, run.slug, *self->account);
            return ran;
          }();
          guard.release();
          if (result) self->results.emplace_back(std::move(run.slug), std::move(*result));
          self->step();
        },
        resume);
  }
};

}  // namespace

void retry_queued_async(std::shared_ptr<const SaveSync> sync, OnlineClient client, SyncLock::Resume resume,
                        std::function<void(QueuedResults)> done, std::optional<std::string> account) {
  auto pass = std::make_shared<QueuePass>();
  pass->runs = queued_runs(*sync, account);
  pass->account = account;
  pass->sync = std::move(sync);
  pass->client = std::move(client);
  pass->resume = std::move(resume);
  pass->done = std::move(done);
  pass->step();
}

void keep_queued_for(const SaveSync& sync, std::string_view game_slug, const std::string& account) {
  SyncState state = load_sync_state(sync, game_slug);
  if (!state.queued_at || state.queued_for == account) return;
  state.queued_for = account;
  (void)store_sync_state(sync, game_slug, state);
}

}  // namespace sync

void emit_saves_event(frontend::PlayEventSink& sink, std::string_view game_slug, SyncPhase phase,
                      const SyncResult& result) {
  if (result) {
    if (const auto* conflict = std::get_if<frontend::outcome::Conflict>(&*result)) {
      sink.emit(frontend::SaveConflictEvent{std::string(game_slug), conflict->conflict});
    }
    sink.emit(frontend::SavesEvent{std::string(game_slug), phase, *result, std::nullopt});
  } else {
    sink.emit(frontend::SavesEvent{std::string(game_slug), phase, std::nullopt, result.error()});
  }
}

}  // namespace tarvel::saves
