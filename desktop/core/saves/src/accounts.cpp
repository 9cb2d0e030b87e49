#include "tarvel/saves/accounts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "dir_closer.hpp"
#include "tarvel/api/endpoints.hpp"
#include "tarvel/api/save_calls.hpp"
#include "tarvel/clock/time_text.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/contracts/sha256.hpp"
#include "tarvel/errors/io_error.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/folders/write_all.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/saves/archive.hpp"
#include "tarvel/saves/background_run.hpp"
#include "tarvel/saves/backups.hpp"
#include "tarvel/saves/resolve.hpp"
#include "tarvel/saves/restore.hpp"
#include "tarvel/saves/save_check.hpp"
#include "tarvel/saves/transfer.hpp"

namespace tarvel::saves::sync {
namespace {

using namespace frontend::outcome;

std::optional<records::SaveRevision> head_in(const records::SaveSlotsResponse& slots, std::string_view slot) {
  for (const records::SaveSlot& listed : slots.slots) {
    if (listed.slot == slot) return listed.head;
  }
  return std::nullopt;
}

constexpr std::size_t kCopyBlock = 1 << 20;

std::filesystem::path parked_file(const SaveSync& sync, std::string_view id, std::string_view ending) {
  return parked_folder(sync.folder()) / (std::string(id) + std::string(ending));
}

// The owner's save is waiting when an upload of it waits or its files changed since their last sync.
bool waiting(const SyncState& state, const LocalSaveScan& scan) {
  return state.queued_at || upload_pending(state) || local_changed(state, scan);
}

// Hands the packed archive over a block at a time, as its file is read.
std::function<std::expected<void, std::error_code>(const folders::PutBytes&)> copy_of(
    const PackedSave& packed) {
  return [&packed](const folders::PutBytes& put) -> std::expected<void, std::error_code> {
    std::string block(kCopyBlock, '\0');
    for (std::uint64_t at = 0; at < packed.size;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(packed.size - at, block.size()));
      auto got = folders::read_all_at(packed.file.fd(), block.data(), want, at);
      if (!got) return std::unexpected(got.error());
      if (*got < want) return std::unexpected(std::make_error_code(std::errc::io_error));  // it can only grow
      if (auto put_down = put(std::string_view(block.data(), *got)); !put_down) return put_down;
      at += *got;
    }
    return {};
  };
}

// Keeps the scanned files of `owner` as a parked save: the archive first, then the record that names it,
// so a record always has its archive. A save already parked the same is not kept twice.
std::expected<void, errors::CommandError> park(const SaveSync& sync, std::string_view game_slug,
                                               const SyncState& state, const LocalSaveScan& scan,
                                               const std::string& owner) {
  auto packed = pack_for_upload(sync.folder(), scan);
  if (!packed) return std::unexpected(std::move(packed.error()));
  for (const auto& [id, parked] : parked_saves(sync, owner)) {
    if (parked.game_slug == game_slug && parked.sha256 == packed->sha256) return {};
  }
  const std::filesystem::path folder = parked_folder(sync.folder());
  if (auto made = folders::create_private_folders(folder); !made)
    return std::unexpected(errors::io_error(made.error()));
  const std::int64_t now = sync.clock().now_ms();
  // Named by the time, so the listing gives them oldest first; a name taken moves on a millisecond.
  std::string id;
  for (std::int64_t ms = std::max<std::int64_t>(now, 0);; ++ms) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%013lld", static_cast<long long>(ms));
    id = std::string(digits) + "-" + std::string(game_slug);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(parked_file(sync, id, ".json"), ec)) &&
        !std::filesystem::exists(std::filesystem::symlink_status(parked_file(sync, id, ".zip"), ec)))
      break;
  }
  ParkedSave record{std::string(game_slug), owner,        state.slot,       state.base_revision_id,
                    packed->sha256,         packed->size, scan.fingerprint, clock::format_timestamp(now)};
  // The same archive sent by the owner's own sync, its answer lost: the revision the store named for it
  // goes with it, so the pass knows it landed however much was played on it since.
  if (state.pending_uploads) {
    for (const PendingUpload& upload : *state.pending_uploads) {
      if (!upload.slot && upload.revision_id && upload.sha256 == packed->sha256 &&
          upload.size == packed->size)
        record.revision_id = upload.revision_id;
    }
  }
  if (auto written = folders::write_file_atomic_by(parked_file(sync, id, ".zip"), copy_of(*packed)); !written)
    return std::unexpected(errors::io_error(written.error()));
  if (auto written =
          folders::write_file_atomic(parked_file(sync, id, ".json"), json::to_indented_text(record));
      !written) {
    (void)::unlink(parked_file(sync, id, ".zip").c_str());
    return std::unexpected(errors::io_error(written.error()));
  }
  return {};
}

// Notes in the parked save's record the revision the store named for its upload, before the commit
// is asked.
std::expected<void, errors::CommandError> note_parked_revision(const SaveSync& sync, const std::string& id,
                                                               ParkedSave& parked,
                                                               const std::string& revision_id) {
  parked.revision_id = revision_id;
  if (auto written =
          folders::write_file_atomic(parked_file(sync, id, ".json"), json::to_indented_text(parked));
      !written)
    return std::unexpected(errors::io_error(written.error()));
  return {};
}

void unpark(const SaveSync& sync, const std::string& id) {
  // The record goes first: an archive left without one is never read.
  (void)::unlink(parked_file(sync, id, ".json").c_str());
  (void)::unlink(parked_file(sync, id, ".zip").c_str());
}

// Moves a parked save that can't be sent beside itself as "<name>.bad-<ms>", record first, so no pass
// tries it again; the archive stays for the player to look at. Whether the record was moved.
bool set_aside_parked(const SaveSync& sync, const std::string& id) {
  const std::string suffix = ".bad-" + std::to_string(std::max<std::int64_t>(sync.clock().now_ms(), 0));
  const std::filesystem::path record = parked_file(sync, id, ".json");
  if (::rename(record.c_str(), (record.string() + suffix).c_str()) != 0) return false;
  const std::filesystem::path archive = parked_file(sync, id, ".zip");
  (void)::rename(archive.c_str(), (archive.string() + suffix).c_str());
  return true;
}

std::string date_text(const SaveSync& sync) {
  std::string text = clock::format_timestamp(sync.clock().now_ms()).substr(0, 10);
  std::erase(text, '-');
  return text;
}

// The choice put to `account` when the saves here are another's: this computer's side against the head of
// its own slot, when the store tells it (the launch's list, or one asked now).
SaveConflictInfo others_choice(const SaveSync& sync, std::string_view game_slug, const OnlineClient& client,
                               std::optional<ListedSlots> listed, const SyncState& state,
                               const LocalSaveScan& scan) {
  std::optional<records::SaveRevision> head;
  if (client) {
    auto slots = listed ? std::move(listed->slots) : api::list_save_slots(client, game_slug);
    if (slots) head = head_in(*slots, state.slot);
  }
  SaveConflictInfo info = conflict_info(sync, state.slot, scan, head.value_or(records::SaveRevision{}));
  if (!head) info.cloud = SaveSide{std::nullopt, "", 0, std::nullopt};
  info.other_account = true;
  return info;
}

// keep_cloud with nothing in the cloud: the saves here are backed up and taken away, so the play starts
// from none; the state records the empty folder as synced.
SyncResult start_without(const SaveSync& sync, std::string_view game_slug, const LocalSaveLocation& location,
                         SyncState& state, const LocalSaveScan& scan) {
  auto backup = create_save_backup(backups_folder(sync.folder(), game_slug), scan,
                                   BackupReason::BeforeKeepCloud, sync.clock().now_ms());
  if (!backup) return std::unexpected(std::move(backup.error()));
  state.synced_at = clock::format_timestamp(sync.clock().now_ms());
  if (auto replaced = replace_save_files(sync, game_slug, location, scan, {}, &state); !replaced)
    return std::unexpected(std::move(replaced.error()));
  return UpToDate{};
}

}  // namespace

std::optional<std::string> saves_owner(const SyncState& state) {
  if (state.queued_at && state.queued_for) return state.queued_for;
  return state.account;
}

bool others_saves(const SyncState& state, std::string_view account) {
  const std::optional<std::string> owner = saves_owner(state);
  return !account.empty() && owner && !owner->empty() && *owner != account;
}

void claim_for(const SaveSync& sync, std::string_view game_slug, std::string_view account) {
  if (account.empty()) return;
  SyncState state = load_sync_state(sync, game_slug);
  if (!state.rules || others_saves(state, account) || state.account == account) return;
  state.account = std::string(account);
  (void)store_sync_state(sync, game_slug, state);
}

std::filesystem::path parked_folder(const std::filesystem::path& play_folder) {
  return play_folder / "parked";
}

std::vector<std::pair<std::string, ParkedSave>> parked_saves(const SaveSync& sync,
                                                             std::optional<std::string_view> account) {
  std::vector<std::pair<std::string, ParkedSave>> found;
  std::unique_ptr<DIR, DirCloser> dir(opendir(parked_folder(sync.folder()).c_str()));
  if (!dir) return found;
  for (const dirent* entry = readdir(dir.get()); entry != nullptr; entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name.size() <= 5 || !name.ends_with(".json") || name.starts_with(".")) continue;
    const std::string id(name.substr(0, name.size() - 5));
    auto text = folders::read_file(parked_file(sync, id, ".json"));
    if (!text) continue;
    auto parked = json::from_json_text<ParkedSave>(*text);
    if (!parked || !contracts::encoding::is_slug(parked->game_slug)) continue;
    if (account && parked->account != *account) continue;
    found.emplace_back(id, std::move(*parked));
  }
  std::ranges::sort(found, {}, &std::pair<std::string, ParkedSave>::first);
  return found;
}

std::expected<SyncState, errors::CommandError> hand_over(const SaveSync& sync, std::string_view game_slug,
                                                         const SyncState& state, const CheckedSave& checked,
                                                         std::string_view account) {
  const std::optional<std::string> owner = saves_owner(state);
  // Only the owner's own folder holds their save: a missing, emptied or stand-in one parked would become
  // their newest save with nothing, or a stranger's files, in it.
  if (owner && !owner->empty() && checked.sendable() && waiting(state, checked.scan)) {
    if (auto parked = park(sync, game_slug, state, checked.scan, *owner); !parked)
      return std::unexpected(std::move(parked.error()));
  }
  SyncState fresh;
  fresh.slot = state.slot;
  fresh.rules = state.rules;
  fresh.platform = state.platform;
  fresh.account = std::string(account);
  if (auto stored = store_sync_state(sync, game_slug, fresh); !stored)
    return std::unexpected(std::move(stored.error()));
  return fresh;
}

void clean_parked(const SaveSync& sync) {
  const std::filesystem::path folder = parked_folder(sync.folder());
  folders::remove_ended_temporaries(folder);
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return;
  std::vector<std::string> stray;
  for (const dirent* entry = readdir(dir.get()); entry != nullptr; entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (!name.ends_with(".zip")) continue;
    const std::string_view id = name.substr(0, name.size() - 4);
    // Only a name `park` gives: 13 or more digits, a hyphen, the game's slug.
    const std::size_t cut = id.find('-');
    if (cut == std::string_view::npos || cut < 13 ||
        !std::ranges::all_of(id.substr(0, cut), [](char c) { return c >= '0' && c <= '9'; }) ||
        !contracts::encoding::is_slug(id.substr(cut + 1)))
      continue;
    struct stat record {};
    if (lstat(parked_file(sync, id, ".json").c_str(), &record) != 0 && errno == ENOENT)
      stray.emplace_back(id);
  }
  // Its record was never written, or already went: no pass ever reads it.
  for (const std::string& id : stray) (void)::unlink(parked_file(sync, id, ".zip").c_str());
}

SyncResult sync_before_launch_for(const SaveSync& sync, std::string_view game_slug,
                                  const OnlineClient& client, std::optional<ListedSlots> listed,
                                  std::string_view account) {
  SyncLock::Guard guard = sync.lock_for_user();
  if (auto settled = recover_restore(sync, game_slug); !settled) return std::unexpected(settled.error());
  SyncState state = load_sync_state(sync, game_slug);
  if (others_saves(state, account)) {
    const SaveLocationResult where = location_of(sync, state);
    if (const auto* location = std::get_if<LocalSaveLocation>(&where)) {
      auto checked = check_save(sync, game_slug, state, *location);
      if (!checked) return std::unexpected(std::move(checked.error()));
      return Conflict{others_choice(sync, game_slug, client, std::move(listed), state, checked->scan)};
    }
  }
  SyncResult result = sync_before_launch_held(sync, game_slug, client, std::move(listed));
  if (client) claim_for(sync, game_slug, account);
  return result;
}

std::expected<void, errors::CommandError> hand_over_for_play(const SaveSync& sync, std::string_view game_slug,
                                                             std::string_view account, std::stop_token stop) {
  if (!others_saves(load_sync_state(sync, game_slug), account)) return {};  // most launches: no lock
  await_rest(sync, game_slug, sync.quiet_rule().press, std::move(stop));
  SyncLock::Guard guard = sync.lock_for_user();
  if (auto settled = recover_restore(sync, game_slug); !settled) {
    // The owner's restore waits for a save folder that isn't where its path leads: nothing of theirs is
    // where the game writes, so the play goes on, and the hand-over waits with the restore.
    if (restore_out_of_reach(sync, game_slug)) return {};
    return std::unexpected(settled.error());
  }
  SyncState state = load_sync_state(sync, game_slug);
  if (!others_saves(state, account)) return {};
  const SaveLocationResult where = location_of(sync, state);
  const auto* location = std::get_if<LocalSaveLocation>(&where);
  if (!location) return {};
  auto checked = check_save(sync, game_slug, state, *location);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto fresh = hand_over(sync, game_slug, state, *checked, account);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return {};
}

SyncResult resolve_for(const SaveSync& sync, std::string_view game_slug, const OnlineClient& client,
                       frontend::Resolution resolution, std::string_view account) {
  if (auto settled = recover_restore(sync, game_slug); !settled) return std::unexpected(settled.error());
  SyncState state = load_sync_state(sync, game_slug);
  if (!others_saves(state, account)) {
    SyncResult result = resolve_conflict_held(sync, game_slug, client, resolution);
    claim_for(sync, game_slug, account);
    return result;
  }
  const SaveLocationResult where = location_of(sync, state);
  if (const auto* error = std::get_if<errors::CommandError>(&where)) return std::unexpected(*error);
  if (std::holds_alternative<SavesOff>(where)) return std::unexpected(saves_disabled());
  const auto& location = std::get<LocalSaveLocation>(where);
  auto checked = check_save(sync, game_slug, state, location);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // The owner's folder away or emptied holds nothing to choose on: no choice is made over it, so no empty
  // save goes anywhere and the owner finds their folder as they left it.
  if (checked->folder == SaveFolder::Missing) return std::unexpected(save_folder_missing());
  if (checked->folder == SaveFolder::Emptied && resolution != frontend::Resolution::KeepCloud)
    return std::unexpected(save_folder_emptied());
  const LocalSaveScan* scan = &checked->scan;
  auto slots = api::list_save_slots(client, game_slug);
  if (!slots) return std::unexpected(cloud_error(slots.error()));
  const std::optional<records::SaveRevision> head = head_in(*slots, state.slot);
  if (!head && resolution == frontend::Resolution::KeepBoth) {
    return std::unexpected(errors::CommandError::from_texts(
        "no-cloud-save", "You have no cloud save of this game to keep beside these saves."));
  }
  auto fresh = hand_over(sync, game_slug, state, *checked, account);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  if (head) {
    // From here it is the signed-in person's own conflict, settled as any other.
    fresh->conflict = conflict_info(sync, fresh->slot, *scan, *head);
    if (auto stored = store_sync_state(sync, game_slug, *fresh); !stored)
      return std::unexpected(std::move(stored.error()));
    return resolve_conflict_held(sync, game_slug, client, resolution);
  }
  if (resolution == frontend::Resolution::KeepLocal)
    return upload_local(sync, game_slug, client, *fresh, *scan);
  return start_without(sync, game_slug, location, *fresh, *scan);
}

std::vector<std::pair<std::string, SyncResult>> upload_parked_held(const SaveSync& sync,
                                                                   const OnlineClient& shared,
                                                                   std::string_view account) {
  std::vector<std::pair<std::string, SyncResult>> results;
  if (!shared || account.empty()) return results;
  // A launch, or any user's action that needs the lock, ends the transfer at once: the save stays parked
  // for the next pass.
  const BackgroundRun run(sync, shared);
  const OnlineClient client = run.client();
  for (auto& [id, parked] : parked_saves(sync, account)) {
    if (run.yielding()) break;
    const auto result = [&]() -> SyncResult {
      // Checked and sent from its file, a block at a time: never held whole.
      const int fd = ::open(parked_file(sync, id, ".zip").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0 && errno != ENOENT) return std::unexpected(errors::io_error(folders::last_error()));
      std::optional<PackedSave> packed;
      if (fd >= 0) {
        auto read = packed_file(fd);
        if (!read) return std::unexpected(std::move(read.error()));
        packed = std::move(*read);
      }
      if (!packed || packed->size != parked.size || packed->sha256 != parked.sha256) {
        // Said once: set aside, it is never tried again.
        const bool kept = set_aside_parked(sync, id);
        return std::unexpected(errors::CommandError::from_texts(
            "save-archive-invalid",
            kept ? "A save kept for this account was damaged on this computer, so it was set aside in the "
                   "launcher's \"play/parked\" folder and won't be sent."
                 : "A save kept for this account was damaged on this computer."));
      }
      auto slots = api::list_save_slots(client, parked.game_slug);
      if (!slots) {
        if (slots.error().is_network_class()) return Queued{};
        return std::unexpected(cloud_error(slots.error()));
      }
      // Already in the cloud (its answer lost, or sent from elsewhere): in whatever slot, it is there.
      for (const records::SaveSlot& listed : slots->slots) {
        if (listed.head && listed.head->sha256 == parked.sha256 && listed.head->size == parked.size) {
          unpark(sync, id);
          return Uploaded{listed.head->id};
        }
      }
      std::string slot = parked.slot;
      std::optional<std::string> base = parked.base_revision_id;
      const std::optional<records::SaveRevision> head = head_in(*slots, slot);
      if (head && head->id != base) {
        // This save's own commit, its answer lost, that plays elsewhere have since built on: it is there.
        const OwnArchive own{parked.sha256, parked.size, parked.revision_id};
        const BuiltOn landed =
            built_on_own(client, parked.game_slug, parked.slot, *head, parked.base_revision_id, {&own, 1});
        if (!landed.reached) return Queued{};
        if (landed.own) {
          unpark(sync, id);
          return Uploaded{*landed.revision};
        }
        // The slot moved on to another save: this one goes beside it, never over it.
        std::vector<std::string> names;
        for (const records::SaveSlot& listed : slots->slots) names.push_back(listed.slot);
        slot = unique_slot_name(names, parked.slot, sync.device_name(), date_text(sync), 1);
        base.reset();
      }
      // Only a send to its own slot is asked after this way: one beside it has a slot of its own.
      BeforeCommit note;
      if (slot == parked.slot) {
        note = [&](const std::string& named) { return note_parked_revision(sync, id, parked, named); };
      }
      auto revision = upload_packed(base, sync, client, parked.game_slug, slot, std::move(*packed), note);
      if (revision) {
        unpark(sync, id);
        return Uploaded{revision->id};
      }
      if (const auto* failed = std::get_if<SyncFailure::Failed>(&revision.error().kind))
        return std::unexpected(errors::CommandError::from_texts(failed->code, failed->message));
      return Queued{};  // no connection, or the slot moved meanwhile: the next pass looks again
    }();
    results.emplace_back(parked.game_slug, result);
  }
  return results;
}

}  // namespace tarvel::saves::sync
