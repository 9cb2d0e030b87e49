/*
 * Keeps each game's sync state as a JSON file under the launcher's folder and answers questions
 * from it: which games wait to sync, which hold an unsettled conflict, and what status to show.
 * States are read through load_sync_state and written through store_sync_state. When a write
 * fails, a note in SaveSync's memory carries the waiting time and the error, and later loads lay
 * it over the file until a store succeeds. SaveSync also lets a user's action go ahead of
 * background runs by asking them to stop. Its background list, folder rests and unstored notes
 * each have their own mutex, held only briefly.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "dir_closer.hpp"
#include "tarvel/api/client.hpp"
#include "tarvel/clock/time_text.hpp"
#include "tarvel/contracts/debug_text.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/contracts/utf8.hpp"
#include "tarvel/errors/io_error.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/saves/accounts.hpp"
#include "tarvel/saves/backups.hpp"
#include "tarvel/saves/rules.hpp"
#include "tarvel/saves/sync.hpp"

namespace tarvel::saves {

SaveSync::SaveSync(std::filesystem::path folder, std::optional<SaveRootFolders> root_folders,
                   std::string device_name, std::shared_ptr<const clock::Clock> clock,
                   bool allow_http_loopback)
    : folder_(std::move(folder)),
      root_folders_(std::move(root_folders)),
      device_name_(std::move(device_name)),
      clock_(std::move(clock)),
      storage_client_(api::build_http_client(kStorageTimeout, allow_http_loopback)) {}

// Asks the running background syncs to stop, then waits for the sync lock. The count goes up
// first, so that a run registered during the wait is stopped by add_background too.
SyncLock::Guard SaveSync::lock_for_user() const {
  {
    const std::lock_guard lock(background_mu_);
    ++users_waiting_;
    for (std::stop_source& run : background_) run.request_stop();
  }
  // Waited for with background_mu_ released: a run that is winding down needs that mutex in
  // remove_background. The mutex is taken again below while the sync lock is held, so nothing may
  // wait for the sync lock while holding background_mu_.
  SyncLock::Guard guard = sync_lock_.lock();
  const std::lock_guard lock(background_mu_);
  --users_waiting_;
  return guard;
}

// Makes the entry on first use. Each FolderRest sits behind its own pointer, so the returned
// reference stays good when other games are added to the map, though rest_mu_ no longer guards it
// once this returns.
FolderRest& SaveSync::folder_rest(std::string_view game_slug) const {
  const std::lock_guard lock(rest_mu_);
  auto found = rests_.find(game_slug);
  if (found == rests_.end())
    found = rests_.emplace(std::string(game_slug), std::make_unique<FolderRest>()).first;
  return *found->second;
}

void SaveSync::add_background(std::stop_source stop) const {
  const std::lock_guard lock(background_mu_);
  // Copies of a stop_source share one stop state, so this also stops the caller's run: one that
  // starts while a user waits is told to stop from the outset.
  if (users_waiting_ > 0) stop.request_stop();
  background_.push_back(stop);
}

void SaveSync::remove_background(const std::stop_source& stop) const {
  const std::lock_guard lock(background_mu_);
  // Stop sources compare equal when they share a stop state, so this finds the copy that
  // add_background stored.
  std::erase(background_, stop);
}

void SaveSync::keep_unstored(std::string_view game_slug, Unstored note) const {
  const std::lock_guard lock(unstored_mu_);
  unstored_.insert_or_assign(std::string(game_slug), std::move(note));
}

void SaveSync::drop_unstored(std::string_view game_slug) const {
  const std::lock_guard lock(unstored_mu_);
  if (auto found = unstored_.find(game_slug); found != unstored_.end()) unstored_.erase(found);
}

// Hands out a copy made under the lock, so the caller can read it while another thread replaces or
// drops the note.
std::optional<SaveSync::Unstored> SaveSync::unstored(std::string_view game_slug) const {
  const std::lock_guard lock(unstored_mu_);
  const auto found = unstored_.find(game_slug);
  if (found == unstored_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> SaveSync::unstored_games() const {
  const std::lock_guard lock(unstored_mu_);
  std::vector<std::string> slugs;
  for (const auto& [slug, note] : unstored_) slugs.push_back(slug);
  return slugs;
}

SaveLocationResult location_of(const SaveSync& sync, const SyncState& state) {
  return save_location(sync.root_folders(), state.rules, state.platform);
}

bool local_changed(const SyncState& state, const LocalSaveScan& scan) {
  // With no sync on record there is no fingerprint to compare, so any file at all counts as a
  // change and an empty folder does not.
  if (!state.synced_fingerprint) return !scan.files.empty();
  return scan.fingerprint != *state.synced_fingerprint;
}

std::optional<std::string> newest_modified(const LocalSaveScan& scan) {
  // Without this an empty scan would be dated to the zero time the search starts from.
  if (scan.files.empty()) return std::nullopt;
  std::uint64_t newest = 0;
  for (const LocalSaveFile& file : scan.files) newest = std::max(newest, file.modified_ms);
  return clock::format_timestamp(static_cast<std::int64_t>(newest));
}

std::uint64_t total_size(const LocalSaveScan& scan) {
  std::uint64_t total = 0;
  for (const LocalSaveFile& file : scan.files) total += file.size;
  return total;
}

namespace sync {
namespace {

/// Keeps an unreadable state file's bytes under a free "<name>.bad-<ms>" before it is replaced.
void keep_bad_file(const std::filesystem::path& path, std::int64_t now_ms) {
  const std::string base = path.string() + ".bad-";
  // Counts up from the present time until a name is free: with ".bad-1000" taken, ".bad-1001" is
  // tried next. Only a taken name is worth another try; any other error would meet the next name
  // as well, so it ends the loop.
  for (std::int64_t n = std::max<std::int64_t>(now_ms, 0);; ++n) {
    const std::string aside = base + std::to_string(n);
    // A hard link never replaces an existing name; the original then goes with the atomic rename.
    if (link(path.c_str(), aside.c_str()) == 0) return;
    if (errno != EEXIST) return;
  }
}

}  // namespace

errors::CommandError own_folder_error(const std::filesystem::path& folder, const std::error_code& error) {
  // A used-up disk quota counts as full too; it has no std::errc value, hence the check of the raw
  // EDQUOT code.
  const bool full = error == std::errc::no_space_on_device ||
                    (error.category() == std::system_category() && error.value() == EDQUOT);
  if (full && !folder.empty()) {
    return errors::CommandError::make("io", "The launcher's own folder " +
                                                contracts::debug_quoted(folder.string()) +
                                                " is full (no space left on device).");
  }
  return errors::io_error(error);
}

std::filesystem::path sync_state_path(const std::filesystem::path& folder, std::string_view game_slug) {
  return folder / "saves" / (std::string(game_slug) + ".json");
}

// A missing or unreadable file gives a default state rather than an error, so callers can't tell a
// new game from a damaged file here.
SyncState load_sync_state(const SaveSync& sync, std::string_view game_slug) {
  SyncState state;
  if (auto text = folders::read_file(sync_state_path(sync.folder(), game_slug))) {
    if (auto read = json::from_json_text<SyncState>(*text)) state = std::move(*read);
  }
  // What the last store couldn't write still holds: the save waits, and the card says why.
  if (auto note = sync.unstored(game_slug)) {
    // The file's own waiting time wins over the note's, while the note's error below replaces the
    // file's.
    if (!state.queued_at) state.queued_at = note->queued_at;
    if (note->last_error) state.last_error = note->last_error;
  }
  return state;
}

std::expected<void, errors::CommandError> store_sync_state(const SaveSync& sync, std::string_view game_slug,
                                                           const SyncState& state) {
  const std::filesystem::path path = sync_state_path(sync.folder(), game_slug);
  // Each failed store goes through here, so the note is kept whichever step failed. An error
  // already in the state is kept in preference to the store's own message.
  const auto unstored = [&](const std::error_code& error) {
    errors::CommandError failed = own_folder_error(sync.folder(), error);
    sync.keep_unstored(game_slug, {state.queued_at, state.last_error.value_or(failed.message)});
    return std::unexpected(std::move(failed));
  };
  if (auto made = folders::create_private_folders(path.parent_path()); !made) return unstored(made.error());
  std::string text;
  // Two pairs must agree in the file: who and what is queued needs queued_at, and folder_away_on
  // needs folder_away_at. The caller's state is const, so the leftovers are cleared in a copy and
  // the caller still holds them afterwards.
  if (((state.queued_for || state.queued_fingerprint) && !state.queued_at) ||
      (state.folder_away_on && !state.folder_away_at)) {
    SyncState settled = state;
    if (!settled.queued_at) {
      // A save no longer waiting waits for nobody.
      settled.queued_for.reset();
      settled.queued_fingerprint.reset();
    }
    if (!settled.folder_away_at) settled.folder_away_on.reset();  // nor is a folder back away from anything
    text = json::to_indented_text(settled);
  } else {
    text = json::to_indented_text(state);
  }
  // Has to come before the write, which replaces the old bytes. A file that still parses is simply
  // overwritten.
  if (auto old = folders::read_file(path); old && !json::from_json_text<SyncState>(*old)) {
    keep_bad_file(path, sync.clock().now_ms());
  }
  if (auto written = folders::write_file_atomic(path, text); !written) return unstored(written.error());
  // Dropped only once the file is written; a note left behind would go on overriding the error in
  // later loads.
  sync.drop_unstored(game_slug);
  return {};
}

namespace {

/// The slugs of the games whose state `keep` takes, in ascending byte order.
std::vector<std::string> games_where(const SaveSync& sync,
                                     const std::function<bool(const SyncState&)>& keep) {
  std::vector<std::string> slugs;
  std::unique_ptr<DIR, DirCloser> dir(opendir((sync.folder() / "saves").c_str()));
  if (!dir) return slugs;
  for (const dirent* entry = readdir(dir.get()); entry != nullptr; entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    // The suffix is five characters, so "abc.json" gives the slug "abc". Names that aren't valid
    // slugs, such as the ".bad-" copies, are passed over.
    if (!contracts::is_valid_utf8(name) || name.size() < 5 || !name.ends_with(".json")) continue;
    const std::string_view slug = name.substr(0, name.size() - 5);
    if (!contracts::encoding::is_slug(slug)) continue;
    if (keep(load_sync_state(sync, slug))) slugs.emplace_back(slug);
  }
  // A state whose first store failed has no file yet.
  for (std::string& slug : sync.unstored_games()) {
    // The search keeps a game that has both a file and a note from being listed twice.
    if (std::ranges::find(slugs, slug) == slugs.end() && keep(load_sync_state(sync, slug)))
      slugs.push_back(std::move(slug));
  }
  std::sort(slugs.begin(), slugs.end());
  return slugs;
}

}  // namespace

namespace {

// Whether the state's saves are someone's other than `account`, nobody signed in (empty) included.
bool someone_elses(const SyncState& state, std::optional<std::string_view> account) {
  // No account given means no filter, which differs from an empty one: that stands for nobody
  // signed in, and then saves with a named owner are someone else's.
  if (!account) return false;
  const std::optional<std::string> owner = saves_owner(state);
  // Saves with no known owner, or an empty one, belong to nobody else and so stay in the lists.
  return owner && !owner->empty() && *owner != *account;
}

}  // namespace

std::vector<std::string> queued_games(const SaveSync& sync, std::optional<std::string_view> account) {
  return games_where(
      sync, [&](const SyncState& state) { return state.queued_at && !someone_elses(state, account); });
}

// Only uploads without a slot count as pending here; entries that name a slot are left out.
bool upload_pending(const SyncState& state) {
  return state.pending_uploads &&
         std::ranges::any_of(*state.pending_uploads,
                             [](const PendingUpload& upload) { return !upload.slot; });
}

// Removes just the entries upload_pending looks for: of two uploads, one with a slot, that one
// stays. A list left empty is reset to none.
void settle_pending_uploads(SyncState& state) {
  if (!state.pending_uploads) return;
  std::erase_if(*state.pending_uploads, [](const PendingUpload& upload) { return !upload.slot; });
  if (state.pending_uploads->empty()) state.pending_uploads.reset();
}

std::vector<std::string> unsettled_games(const SaveSync& sync, std::optional<std::string_view> account) {
  return games_where(sync, [&](const SyncState& state) {
    return state.conflict && upload_pending(state) && !someone_elses(state, account);
  });
}

SaveConflictInfo conflict_info(const SaveSync& sync, std::string_view slot, const LocalSaveScan& scan,
                               const records::SaveRevision& head) {
  SaveConflictInfo info;
  info.slot = std::string(slot);
  // The local side has no revision id, as only the cloud's head is a stored revision.
  info.local = SaveSide{newest_modified(scan), sync.device_name(), total_size(scan), std::nullopt};
  info.cloud = SaveSide{head.created_at, head.device_name, head.size, head.id};
  info.detected_at = clock::format_timestamp(sync.clock().now_ms());
  info.cloud_head = head;
  return info;
}

}  // namespace sync

// A location that is neither an error nor a found folder still gives a status, with the folder
// fields left at their defaults and the rest filled from the state.
std::expected<SavesStatus, errors::CommandError> build_status(const SaveSync& sync,
                                                              std::string_view game_slug) {
  const SyncState state = sync::load_sync_state(sync, game_slug);
  SavesStatus status;
  status.backups = list_save_backups(backups_folder(sync.folder(), game_slug)).size();
  const SaveLocationResult location = location_of(sync, state);
  if (const auto* error = std::get_if<errors::CommandError>(&location)) return std::unexpected(*error);
  if (const auto* found = std::get_if<LocalSaveLocation>(&location)) {
    const bool present = save_folder_present(found->root);
    auto scan = scan_save_folder(found->root, found->include, found->exclude);
    bool changing = false;
    if (!scan && scan.error().code == "save-changing") {
      // The game writing its saves as they are read: the card shows them as a listing finds them, changed
      // since the last sync, where it would show no status at all.
      LocalSaveScan listed{found->root, {}, {}};
      // Lists the files without a fingerprint, so `changing` has to stand in for the comparison
      // below. If the listing fails as well, the scan's first error is returned.
      if (walk_save_folder(found->root, "", found->include, found->exclude, 0, listed.files)) {
        scan = std::move(listed);
        changing = true;
      }
    }
    if (!scan) return std::unexpected(std::move(scan.error()));
    status.enabled = true;
    status.root = found->root.string();
    status.local_changed = changing || local_changed(state, *scan);
    status.local_files = scan->files.size();
    status.local_size = total_size(*scan);
    status.local_modified_at = newest_modified(*scan);
    status.local_folder = save_folder_state(present, state, *scan);
  }
  status.rules_known = state.rules.has_value();
  status.slot = state.slot;
  status.base_revision_id = state.base_revision_id;
  status.synced_at = state.synced_at;
  status.queued_at = state.queued_at;
  status.conflict = state.conflict;
  status.last_error = state.last_error;
  // Saves kept in a folder the game no longer syncs are named until they're gone from there.
  if (state.left_behind && !status.last_error) status.last_error = left_behind_message(*state.left_behind);
  return status;
}

}  // namespace tarvel::saves
