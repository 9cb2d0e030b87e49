#pragma once
// The cloud-save service and what it keeps per game: the sync state file, the conflict record, the list
// of games waiting to upload, and the save status the page shows.
// `SaveSync` is shared by handle between the launch, after play, the background task and the commands;
// its fields are fixed once built and `sync_lock` is its only changing part. Loads, stores, the status
// and the queued list take no lock of their own; every read-modify-write of a state runs under
// `sync_lock`. Stores replace the file atomically, so readers see the old or the new state whole.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tarvel/clock/clock.hpp"
#include "tarvel/errors/command_error.hpp"
#include "tarvel/frontend/save_sync.hpp"
#include "tarvel/json/record.hpp"
#include "tarvel/net/http_client.hpp"
#include "tarvel/records/game_detail.hpp"
#include "tarvel/records/saves.hpp"
#include "tarvel/saves/quiet.hpp"
#include "tarvel/saves/roots.hpp"
#include "tarvel/saves/save_folder.hpp"
#include "tarvel/saves/scan.hpp"
#include "tarvel/saves/sync_lock.hpp"

namespace tarvel::saves {

using SaveSide = frontend::SaveConflictSide;
using frontend::SaveConflictInfo;

/// The time-out of the storage client that moves save archives.
inline constexpr std::chrono::seconds kStorageTimeout{600};

/// The cloud-save service.
class SaveSync {
 public:
  /// `folder` is the play folder ("play" in the data folder). Builds the storage client (600 s, plain
  /// http to this computer only with `allow_http_loopback`) and an unheld lock; creates nothing on disk.
  SaveSync(std::filesystem::path folder, std::optional<SaveRootFolders> root_folders, std::string device_name,
           std::shared_ptr<const clock::Clock> clock, bool allow_http_loopback);

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  [[nodiscard]] const std::optional<SaveRootFolders>& root_folders() const { return root_folders_; }
  [[nodiscard]] const std::string& device_name() const { return device_name_; }
  [[nodiscard]] const clock::Clock& clock() const { return *clock_; }
  /// For the storage links of save archives: no bearer token, no retries.
  [[nodiscard]] const std::shared_ptr<const net::HttpClient>& storage_client() const {
    return storage_client_;
  }
  /// One lock for the sync work of all games.
  [[nodiscard]] SyncLock& sync_lock() const { return sync_lock_; }

  /// The lock for what a user asked for (a launch's sync, restore, resolve): a background run that
  /// holds it, or gets it meanwhile, is cancelled (its upload is queued and tried again later), so the
  /// action never waits on a transfer it did not ask for. Blocks this thread.
  [[nodiscard]] SyncLock::Guard lock_for_user() const;

  /// A background run's stop, requested at once while a user's action waits for the lock, or when one
  /// starts to. `remove_background` when the run ends.
  void add_background(std::stop_source stop) const;
  void remove_background(const std::stop_source& stop) const;

  /// Called before each file-system step of a save restore with the number of steps done; an error it
  /// answers fails that step as a failed call would. Tests stop or fail a restore there; set it before the
  /// service is shared.
  using RestoreObserver = std::function<std::error_code(std::uint64_t steps_done)>;
  void set_restore_observer(RestoreObserver observer) { restore_observer_ = std::move(observer); }
  [[nodiscard]] const RestoreObserver& restore_observer() const { return restore_observer_; }

  /// Whether any process of a game runs now. The play service knows and answers it (from any thread);
  /// without one set, no game runs. Set it before the service is shared.
  using GameRunning = std::function<bool(std::string_view game_slug)>;
  void set_game_running(GameRunning running) { game_running_ = std::move(running); }
  [[nodiscard]] bool game_running(std::string_view game_slug) const {
    return game_running_ && game_running_(game_slug);
  }
  /// Told how far a save's download has come: the game, its bytes so far and its whole size, from the
  /// first piece to the last, at most about a hundred times per download. Called on the downloading
  /// thread; set it before the service is shared.
  using DownloadObserver =
      std::function<void(std::string_view game_slug, std::uint64_t done, std::uint64_t total)>;
  void set_download_observer(DownloadObserver observer) { download_observer_ = std::move(observer); }
  [[nodiscard]] const DownloadObserver& download_observer() const { return download_observer_; }

  /// What a save folder is waited for by before it is read to be sent (`wait_until_quiet`): the system's
  /// clocks and the rule's periods unless set. Set it before the service is shared.
  void set_quiet(std::shared_ptr<const QuietClock> clock, QuietRule rule = {}) {
    quiet_clock_ = std::move(clock);
    quiet_rule_ = rule;
  }
  [[nodiscard]] const QuietClock& quiet_clock() const { return *quiet_clock_; }
  [[nodiscard]] const QuietRule& quiet_rule() const { return quiet_rule_; }
  /// What was last seen of the game's save folder: the waits before the lock and the check under it
  /// look through it, so a folder seen at rest by a wait is read at once by the check.
  [[nodiscard]] FolderRest& folder_rest(std::string_view game_slug) const;

  /// What a game's state said that its file couldn't take (the launcher's folder full): its waiting
  /// mark and its last error, kept here until a state of the game is stored again, so the card and the
  /// queue pass still have them.
  struct Unstored {
    std::optional<std::string> queued_at;
    std::optional<std::string> last_error;
  };
  void keep_unstored(std::string_view game_slug, Unstored note) const;
  void drop_unstored(std::string_view game_slug) const;
  [[nodiscard]] std::optional<Unstored> unstored(std::string_view game_slug) const;
  [[nodiscard]] std::vector<std::string> unstored_games() const;

 private:
  std::filesystem::path folder_;
  std::optional<SaveRootFolders> root_folders_;
  std::string device_name_;
  std::shared_ptr<const clock::Clock> clock_;
  std::shared_ptr<const net::HttpClient> storage_client_;
  mutable SyncLock sync_lock_;
  mutable std::mutex background_mu_;
  mutable std::vector<std::stop_source> background_;  // guarded by background_mu_
  mutable int users_waiting_ = 0;                     // guarded by background_mu_
  RestoreObserver restore_observer_;
  GameRunning game_running_;
  DownloadObserver download_observer_;
  std::shared_ptr<const QuietClock> quiet_clock_ = system_quiet_clock();
  QuietRule quiet_rule_;
  mutable std::mutex rest_mu_;
  mutable std::map<std::string, std::unique_ptr<FolderRest>, std::less<>> rests_;  // guarded by rest_mu_
  mutable std::mutex unstored_mu_;
  mutable std::map<std::string, Unstored, std::less<>> unstored_;  // guarded by unstored_mu_
};

/// An upload this computer announced on `baseRevisionId` whose commit it never heard back about: the
/// archive's SHA-256 and size, and the fingerprint of the files packed. A head that holds the same
/// archive is this computer's own save, whatever became of the answer. `slot` names the slot it went
/// to when that is not the state's own (the new slot of "keep both"). `revisionId` is the revision the
/// store named for it, noted once the archive was stored and before its commit was asked (none in older
/// files, and before then): the one revision to ask after, however many were made on top of it since.
struct PendingUpload {
  std::optional<std::string> base_revision_id;
  std::string sha256;
  std::uint64_t size = 0;
  std::string fingerprint;
  std::optional<std::string> slot;
  std::optional<std::string> revision_id = std::nullopt;
  bool operator==(const PendingUpload&) const = default;
};
constexpr auto describe(json::Tag<PendingUpload>) {
  using json::field;
  using P = PendingUpload;
  return json::record<P>("PendingUpload", field<&P::base_revision_id>("baseRevisionId"),
                         field<&P::sha256>("sha256"), field<&P::size>("size"),
                         field<&P::fingerprint>("fingerprint"),
                         field<&P::slot>("slot", json::kMayBeLeftOff | json::kOmitWhenNone),
                         field<&P::revision_id>("revisionId", json::kMayBeLeftOff | json::kOmitWhenNone));
}

/// Progress this computer made under earlier save rules that the rules in force no longer pick: where
/// it stayed, and the fingerprint of its files there.
struct LeftSave {
  std::string root;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::string fingerprint;
  bool operator==(const LeftSave&) const = default;
};
constexpr auto describe(json::Tag<LeftSave>) {
  using json::field;
  using L = LeftSave;
  return json::record<L>("LeftSave", field<&L::root>("root"), field<&L::include>("include"),
                         field<&L::exclude>("exclude"), field<&L::fingerprint>("fingerprint"));
}

/// What this computer last agreed with the cloud about one game.
struct SyncState {
  std::string slot = "default";
  std::optional<std::string> base_revision_id;
  std::optional<std::string> synced_fingerprint;
  std::optional<std::string> synced_at;
  std::optional<records::CloudSaves> rules;
  std::optional<std::string> platform;
  std::optional<std::string> queued_at;  ///< present while an upload waits to go (connection, sign-in)
  /// Whose save waits, when it is known: it goes up only while they are signed in. Kept only with
  /// `queued_at`.
  std::optional<std::string> queued_for;
  std::optional<SaveConflictInfo> conflict;
  std::optional<std::string> last_error;
  /// Uploads begun since the base was last settled, oldest first; written only while there are some.
  std::optional<std::vector<PendingUpload>> pending_uploads;
  /// The account whose cloud the base, the pending uploads and the conflict are of: the one signed in at
  /// the last sync with the store. None (older files, or no sync under an account yet): whoever syncs next.
  std::optional<std::string> account;
  /// When a sync found the save folder away, or emptied, since a sync that had files. Until the folder
  /// holds files this computer knows again (`known_files`), files at its path may be a save the game made
  /// in a folder standing in for the real one: they are asked about as a conflict, never sent up, and a
  /// conflict about them goes once the real folder is back. Cleared too by the player's choice.
  std::optional<std::string> folder_away_at;
  /// The file system the folder's path led to when it was found away (`path_file_system`): the disk
  /// below a drive away, the one a stand-in sits on. The folder's own back at the path where that one
  /// stood is the drive back. Kept only with `folder_away_at`; none in older files.
  std::optional<FolderIdentity> folder_away_on;
  /// The fingerprint of the files whose upload waits for a connection; kept only with `queued_at`.
  std::optional<std::string> queued_fingerprint;
  /// The id older versions wrote in a mark inside the save folder. Kept as read, for them; never taken
  /// for the folder's identity, which a game can delete and a copy can carry.
  std::optional<std::string> folder_mark;
  /// The last error as a scan of the save folder wrote it: it goes once the folder reads again, unless
  /// another step has written the last error since.
  std::optional<std::string> scan_error;
  /// The save location (root as a path text, patterns) `syncedFingerprint` was taken under, while the
  /// rules in force are others: a game's update changed them, and no sync has settled on them yet.
  std::optional<records::SaveLocation> synced_under;
  /// The save locations of the rules in force before, newest first: where a cloud save or backup made
  /// under them put its files.
  std::optional<std::vector<records::SaveLocation>> earlier_rules;
  /// Progress made under earlier rules that stayed in a folder the rules in force don't pick.
  std::optional<LeftSave> left_behind;
  /// The file system of the save folder this computer last synced (`folder_identity`); none in older
  /// files and before a sync found the folder, when no folder is told apart by it. Files this computer
  /// doesn't know in a folder on another file system are a stand-in's.
  std::optional<FolderIdentity> folder_identity;
  /// Files the launcher saw in that folder when it last synced it, those the game had left alone
  /// longest (`seen_files`): the folder is known by them where its numbers changed.
  std::optional<std::vector<SeenFile>> folder_files;
  bool operator==(const SyncState&) const = default;
};
constexpr auto describe(json::Tag<SyncState>) {
  using json::field;
  using S = SyncState;
  constexpr unsigned kLeftOff = json::kMayBeLeftOff;
  return json::record<S>(
      "SyncState", field<&S::slot>("slot", json::kDefaulted | kLeftOff),
      field<&S::base_revision_id>("baseRevisionId", kLeftOff),
      field<&S::synced_fingerprint>("syncedFingerprint", kLeftOff),
      field<&S::synced_at>("syncedAt", kLeftOff), field<&S::rules>("rules", kLeftOff),
      field<&S::platform>("platform", kLeftOff), field<&S::queued_at>("queuedAt", kLeftOff),
      field<&S::conflict>("conflict", kLeftOff), field<&S::last_error>("lastError", kLeftOff),
      field<&S::pending_uploads>("pendingUploads", kLeftOff | json::kOmitWhenNone),
      field<&S::queued_for>("queuedFor", kLeftOff | json::kOmitWhenNone),
      field<&S::account>("account", kLeftOff | json::kOmitWhenNone),
      field<&S::folder_away_at>("folderAwayAt", kLeftOff | json::kOmitWhenNone),
      field<&S::queued_fingerprint>("queuedFingerprint", kLeftOff | json::kOmitWhenNone),
      field<&S::folder_mark>("folderMark", kLeftOff | json::kOmitWhenNone),
      field<&S::scan_error>("scanError", kLeftOff | json::kOmitWhenNone),
      field<&S::synced_under>("syncedUnder", kLeftOff | json::kOmitWhenNone),
      field<&S::earlier_rules>("earlierRules", kLeftOff | json::kOmitWhenNone),
      field<&S::left_behind>("leftBehind", kLeftOff | json::kOmitWhenNone),
      field<&S::folder_identity>("folderIdentity", kLeftOff | json::kOmitWhenNone),
      field<&S::folder_files>("folderFiles", kLeftOff | json::kOmitWhenNone),
      field<&S::folder_away_on>("folderAwayOn", kLeftOff | json::kOmitWhenNone));
}

/// A game's cloud-save situation for the page.
struct SavesStatus {
  bool enabled = false;
  std::optional<std::string> root;
  std::string slot;
  std::optional<std::string> base_revision_id;
  std::optional<std::string> synced_at;
  bool local_changed = false;
  std::uint64_t local_files = 0;
  std::uint64_t local_size = 0;
  std::optional<std::string> local_modified_at;
  std::optional<std::string> queued_at;
  std::optional<SaveConflictInfo> conflict;
  std::optional<std::string> last_error;
  std::uint64_t backups = 0;
  /// Whether the save folder is there to sync; null when not enabled.
  std::optional<SaveFolder> local_folder;
  /// Set when the saves here are another account's: the files are shown, their syncs are not.
  std::optional<bool> other_account;
  /// Whether a launch has stored the game's save rules here: before the first, `enabled` is false
  /// though the game's saves will sync at its first launch.
  std::optional<bool> rules_known;
  bool operator==(const SavesStatus&) const = default;
};
constexpr auto describe(json::Tag<SavesStatus>) {
  using json::field;
  using S = SavesStatus;
  return json::record<S>("SavesStatus", field<&S::enabled>("enabled"), field<&S::root>("root"),
                         field<&S::slot>("slot"), field<&S::base_revision_id>("baseRevisionId"),
                         field<&S::synced_at>("syncedAt"), field<&S::local_changed>("localChanged"),
                         field<&S::local_files>("localFiles"), field<&S::local_size>("localSize"),
                         field<&S::local_modified_at>("localModifiedAt"), field<&S::queued_at>("queuedAt"),
                         field<&S::conflict>("conflict"), field<&S::last_error>("lastError"),
                         field<&S::backups>("backups"), field<&S::local_folder>("localFolder"),
                         field<&S::other_account>("otherAccount", json::kMayBeLeftOff | json::kOmitWhenNone),
                         field<&S::rules_known>("rulesKnown", json::kMayBeLeftOff | json::kOmitWhenNone));
}

/// The save location of a game by its stored rules and platform (off, an error, or the location).
SaveLocationResult location_of(const SaveSync& sync, const SyncState& state);

/// Whether the local saves changed since the last sync: with no stored fingerprint, whether any file
/// exists; else whether the fingerprint differs.
bool local_changed(const SyncState& state, const LocalSaveScan& scan);

/// The newest modification time of the scan's files as a time text; none without files.
std::optional<std::string> newest_modified(const LocalSaveScan& scan);

/// The sum of the scan's file sizes.
std::uint64_t total_size(const LocalSaveScan& scan);

namespace sync {

/// An error of the launcher's own `folder` (the play folder, or one in it): {"io", the system's text},
/// or, when the disk is full, {"io", "The launcher's own folder \"<folder>\" is full (no space left on
/// device)."}, so it is never taken for the save folder's.
errors::CommandError own_folder_error(const std::filesystem::path& folder, const std::error_code& error);

/// `folder`/"saves"/"<slug>.json".
std::filesystem::path sync_state_path(const std::filesystem::path& folder, std::string_view game_slug);

/// The game's state; the default state when the file is missing, unreadable or does not parse. A waiting
/// mark or a last error its file couldn't take (`SaveSync::keep_unstored`) is added.
SyncState load_sync_state(const SaveSync& sync, std::string_view game_slug);

/// Writes the state (indented, every key, no final line break) through the atomic writer. A file in
/// its place that does not parse is first kept aside as "<slug>.json.bad-<ms>". Fails with "io" (the
/// launcher's folder named when it is full); the state's waiting mark and last error (else that failure)
/// are then kept by the service until a store of the game succeeds.
std::expected<void, errors::CommandError> store_sync_state(const SaveSync& sync, std::string_view game_slug,
                                                           const SyncState& state);

/// The slugs whose state carries `queuedAt`, in ascending byte order. Skips what it cannot read, and,
/// given an account, the saves that wait for another.
std::vector<std::string> queued_games(const SaveSync& sync,
                                      std::optional<std::string_view> account = std::nullopt);

/// Whether the state keeps an upload to its own slot pending.
bool upload_pending(const SyncState& state);

/// Drops the uploads to the state's own slot from its pending ones, once its base is settled on the
/// slot's line of revisions (this computer's upload found, or a revision brought down): none of them can
/// be a revision the base lies below any more. Those to other slots ("keep both") stay pending.
void settle_pending_uploads(SyncState& state);

/// The slugs whose state holds a conflict and an upload to its slot pending (a choice or a sync whose
/// answer was lost, which may have settled it), in ascending byte order; given an account, its own and
/// nobody's only.
std::vector<std::string> unsettled_games(const SaveSync& sync,
                                         std::optional<std::string_view> account = std::nullopt);

/// The conflict between `scan` (this computer's side) and the cloud's `head`, found now.
SaveConflictInfo conflict_info(const SaveSync& sync, std::string_view slot, const LocalSaveScan& scan,
                               const records::SaveRevision& head);

}  // namespace sync

/// The game's save status. Fails with the location's or the scan's error.
std::expected<SavesStatus, errors::CommandError> build_status(const SaveSync& sync,
                                                              std::string_view game_slug);

}  // namespace tarvel::saves
