#pragma once
// The cloud-save syncs: before a launch, after an exit, and the pass over the queued games. Each run
// holds the save sync's lock from loading the state to its last store, across its network waits, and
// ends in one outcome or one error, announced afterwards by `emit_saves_event`.
//
// Every run comes in two forms: one that waits for the lock on the calling thread, and a `_held` one for
// a caller that already holds it (taken through `SyncLock::async_lock`, so that no pool thread waits).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvel/api/client.hpp"
#include "tarvel/api/request_error.hpp"
#include "tarvel/errors/command_error.hpp"
#include "tarvel/frontend/play_event.hpp"
#include "tarvel/frontend/save_sync.hpp"
#include "tarvel/records/game_detail.hpp"
#include "tarvel/saves/sync.hpp"
#include "tarvel/saves/transfer.hpp"

namespace tarvel::saves {

using frontend::SyncOutcome;
using frontend::SyncPhase;

/// How a sync ended: an outcome, or an error for the page.
using SyncResult = std::expected<SyncOutcome, errors::CommandError>;

/// A shared API client while the server is reachable; null otherwise (no server call is made).
using OnlineClient = std::shared_ptr<const api::ApiClient>;

namespace sync {

/// {"offline", "Cloud saves need a connection to the Tarvel Launcher server."}.
errors::CommandError need_connection();

/// Whether a sync that failed with `code` may succeed later by itself, so its save waits for the queue
/// pass: storage refusing the archive, files still being written, a folder or disk that can't be read or
/// written now (the launcher's full included), a save folder away or emptied.
bool retried_later(std::string_view code);

/// need_connection() for network-class errors; {code, user message} of the error otherwise.
errors::CommandError cloud_error(const api::RequestError& error);

/// Stores `rules` and `platform` in the game's state unless they are already there; never fails. A restore
/// left behind is settled first; while it can't be, nothing is stored.
void update_rules(const SaveSync& sync, std::string_view game_slug, const records::CloudSaves& rules,
                  std::string_view platform);

/// The cloud-save list a launch asked for beside its other lookups, and the game's state when it asked:
/// the list stands in for one asked under the lock while the state shows no sync of this computer since.
struct ListedSlots {
  SyncState seen;
  std::expected<records::SaveSlotsResponse, api::RequestError> slots;
};

/// Waits, holding no lock, up to `bound` (or until `stop`) for the game's save folder to rest, so the
/// run that takes the lock next reads it at once (`check_save`); a folder still changing is left to
/// that run to tell ("save-changing": the save waits for a later pass). Call it before taking the lock.
void await_rest(const SaveSync& sync, std::string_view game_slug, std::chrono::milliseconds bound,
                std::stop_token stop = {});

/// Brings newer cloud saves down, sends local changes up, or finds a conflict; with `listed`, its list
/// is the cloud's when it still stands. The blocking form waits for the folder's rest as a press does
/// (`QuietRule::press`) before it takes the lock.
SyncResult sync_before_launch(const SaveSync& sync, std::string_view game_slug, const OnlineClient& client,
                              std::optional<ListedSlots> listed = std::nullopt);
SyncResult sync_before_launch_held(const SaveSync& sync, std::string_view game_slug,
                                   const OnlineClient& client,
                                   std::optional<ListedSlots> listed = std::nullopt);

/// Sends local changes up, or queues them without a client. The blocking form waits for the folder's
/// rest up to `QuietRule::longest` before it takes the lock.
SyncResult sync_after_exit(const SaveSync& sync, std::string_view game_slug, const OnlineClient& client);
SyncResult sync_after_exit_held(const SaveSync& sync, std::string_view game_slug, const OnlineClient& client);
/// `sync_after_exit_held` as a background run (lock held by the caller): a user's action that needs the
/// lock cancels its requests, and the changes stay queued for a later pass.
SyncResult sync_after_exit_background(const SaveSync& sync, std::string_view game_slug,
                                      const OnlineClient& client);

/// After-exit runs of every queued game in queue order, each taking the lock itself, none waiting for a
/// folder to rest (one still changing stays queued for the next pass); before them, each
/// game in `unsettled_games` whose conflict turns out settled (`settle_landed_upload_held`) gives its
/// result, and one still in conflict none.
std::vector<std::pair<std::string, SyncResult>> retry_queued(const SaveSync& sync,
                                                             const OnlineClient& client);

/// The same without blocking: each run waits for the lock as a queued task (started through `resume`),
/// and `done` gets the results after the last run. While the lock is free everything, `done` included,
/// runs on the calling thread before this returns.
using QueuedResults = std::vector<std::pair<std::string, SyncResult>>;
/// Given an account, the saves that wait for another are left waiting.
void retry_queued_async(std::shared_ptr<const SaveSync> sync, OnlineClient client, SyncLock::Resume resume,
                        std::function<void(QueuedResults)> done,
                        std::optional<std::string> account = std::nullopt);
/// Names `account` as the one whose save waits in the game's queued upload; nothing when none waits.
/// Call it under the sync lock.
void keep_queued_for(const SaveSync& sync, std::string_view game_slug, const std::string& account);

/// Records `upload` (the files about to be announced on its base) in the state's pending uploads and
/// stores the state, so that a head holding its archive is known for this computer's own even if no
/// answer comes back. Fails with the store's error, before anything is sent.
std::expected<void, errors::CommandError> note_pending_upload(const SaveSync& sync,
                                                              std::string_view game_slug, SyncState& state,
                                                              PendingUpload upload);

/// Notes in the state's pending upload `upload` (as `note_pending_upload` noted it) the revision the
/// store named for it, `revision_id`, and stores the state: called once its archive is stored, before its
/// commit is asked. Fails with the store's error, and then the commit is not asked.
std::expected<void, errors::CommandError> note_pending_revision(const SaveSync& sync,
                                                                std::string_view game_slug, SyncState& state,
                                                                const PendingUpload& upload,
                                                                const std::string& revision_id);

/// Takes `revision_id` off the state's pending uploads: the store refused its commit, so it never
/// becomes a revision. Does not store.
void unname_pending(SyncState& state, const std::string& revision_id);

/// How a head other than the state's base turned out to hold this computer's save.
enum class OwnHead {
  No,         ///< another computer's save
  Pending,    ///< the archive of one of the state's pending uploads
  SameFiles,  ///< the archive the local files pack to
};

/// Whether `head` holds the archive of a pending upload or of `local` (the local files as an upload
/// would send them, when they could be packed); if so it becomes the state's synced base, with the
/// fingerprint of the files it holds, and the pending uploads to the slot and any conflict are dropped
/// (those to other slots stay pending). Changes nothing otherwise. Does not store.
OwnHead adopt_own_head(const SaveSync& sync, SyncState& state, const records::SaveRevision& head,
                       const PendingUpload* local);

/// An archive this computer sent, by its SHA-256 and size, and the revision the store named for it when
/// that was noted.
struct OwnArchive {
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::string> revision_id = std::nullopt;
};

/// What `built_on_own` found.
struct BuiltOn {
  bool reached = true;                  ///< false: the store couldn't be reached, and nothing is known
  std::optional<std::size_t> own;       ///< the index in `own` of the archive the head was built on
  std::optional<std::string> revision;  ///< the revision of the slot that holds it
};

/// The one rule for this computer's own save whose commit landed, its answer lost, and that plays
/// elsewhere have since built on, for pending uploads and parked saves alike. A slot's revisions are one
/// line, each committed on the head before it, so a revision of the slot below `head` is one it was built
/// on, however many lie between: the revision the store named for an archive of `own` (newest first),
/// and for older notes that name none, the head's parent (unless that is `base`, the one already known).
/// A revision is fetched only when its stated length is one of theirs, up to that length, hashed as it
/// comes and never held, so a revision of another computer's is never read.
BuiltOn built_on_own(const OnlineClient& client, std::string_view game_slug, std::string_view slot,
                     const records::SaveRevision& head, const std::optional<std::string>& base,
                     std::span<const OwnArchive> own);

/// How `adopt_landed_under` ended.
enum class LandedUnder {
  No,           ///< the head was not built on an upload of this computer
  Adopted,      ///< it was: that upload is now the state's synced base
  Unreachable,  ///< the store couldn't be reached
};

/// `built_on_own` over the state's pending uploads to its slot: when the head was built on one of
/// them, that revision becomes the synced base, with the fingerprint of the files it holds, and the
/// pending uploads to the slot and any conflict are dropped (those to other slots stay pending); the head
/// is then a newer save than this computer's. Changes nothing otherwise. Does not store.
LandedUnder adopt_landed_under(const SaveSync& sync, const OnlineClient& client, std::string_view game_slug,
                               SyncState& state, const records::SaveRevision& head);

/// A stored conflict settled by an upload of this computer to the state's slot whose answer was lost:
/// when the listed head holds one of the state's pending uploads, it becomes the base, the conflict is
/// dropped and the state stored, giving "uploaded" with the head (or the store's error). None, changing
/// nothing, otherwise.
std::optional<SyncResult> settle_landed(const SaveSync& sync, std::string_view game_slug, SyncState& state,
                                        const records::SaveSlotsResponse& slots);

/// `settle_landed` for the game's stored state and slots asked of the store (lock held by the caller).
/// None without a client, without such a conflict, or when the store can't be asked.
std::optional<SyncResult> settle_landed_upload_held(const SaveSync& sync, std::string_view game_slug,
                                                    const OnlineClient& client);
/// The same; takes the lock, as a user's action, only when the state holds such a conflict.
std::optional<SyncResult> settle_landed_upload(const SaveSync& sync, std::string_view game_slug,
                                               const OnlineClient& client);

/// The upload step shared by the phases: uploads the scan to the state's slot on its base revision and
/// records the result in the state (lock held by the caller). An upload that found no connection or
/// nobody signed in is queued; one the storage refused is queued too, with its error kept. With uploads
/// still pending, the slot's head is asked first: one of them landed is the base, never a conflict.
SyncResult upload_local(const SaveSync& sync, std::string_view game_slug, const OnlineClient& client,
                        SyncState& state, const LocalSaveScan& scan);

}  // namespace sync

/// Sends "play:save-conflict" first when the result is a conflict, then "play:saves". Call it after
/// the run let go of the lock.
void emit_saves_event(frontend::PlayEventSink& sink, std::string_view game_slug, SyncPhase phase,
                      const SyncResult& result);

}  // namespace tarvel::saves
