#pragma once
// Saves on a computer that several accounts sign in to in turn, one data folder for all. A game's sync
// state, and the upload waiting in it, are the account's they were made under: nothing of theirs is sent,
// committed or dropped under another. When another person plays a game whose saves here are someone
// else's, they are asked first; taking the saves over parks the owner's waiting save (an archive of its
// files in "play/parked", which no later play changes), and it goes up to the owner's cloud the next time
// they are signed in.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvel/errors/command_error.hpp"
#include "tarvel/frontend/resolution.hpp"
#include "tarvel/json/record.hpp"
#include "tarvel/saves/save_check.hpp"
#include "tarvel/saves/sync.hpp"
#include "tarvel/saves/sync_run.hpp"

namespace tarvel::saves {

/// One account's save set aside when another took the game's saves over: the archive of its files
/// ("<id>.zip" beside this record, "<id>.json", in "play/parked") and what it goes up on. `revisionId`
/// is the revision the store named when this archive was last sent to the slot (by its owner's sync
/// before it was parked, or from here), noted before the commit was asked; none until then.
struct ParkedSave {
  std::string game_slug;
  std::string account;
  std::string slot;
  std::optional<std::string> base_revision_id;
  std::string sha256;
  std::uint64_t size = 0;
  std::string fingerprint;
  std::string parked_at;
  std::optional<std::string> revision_id = std::nullopt;
  bool operator==(const ParkedSave&) const = default;
};
constexpr auto describe(json::Tag<ParkedSave>) {
  using json::field;
  using P = ParkedSave;
  return json::record<P>("ParkedSave", field<&P::game_slug>("gameSlug"), field<&P::account>("account"),
                         field<&P::slot>("slot"), field<&P::base_revision_id>("baseRevisionId"),
                         field<&P::sha256>("sha256"), field<&P::size>("size"),
                         field<&P::fingerprint>("fingerprint"), field<&P::parked_at>("parkedAt"),
                         field<&P::revision_id>("revisionId", json::kMayBeLeftOff | json::kOmitWhenNone));
}

namespace sync {

/// Whose the saves of the state are: the waiting upload's account while one waits for someone, else the
/// account of the last sync; none when nobody's (then whoever syncs next takes them).
std::optional<std::string> saves_owner(const SyncState& state);

/// Whether the state's saves are another account's than `account`; never for nobody signed in.
bool others_saves(const SyncState& state, std::string_view account);

/// Names `account` as the state's after a run with the store under it, unless the saves are another's
/// or the game has no stored rules. The lock is the caller's; a store failure is left for the next run.
void claim_for(const SaveSync& sync, std::string_view game_slug, std::string_view account);

/// `play_folder`/"parked".
std::filesystem::path parked_folder(const std::filesystem::path& play_folder);

/// The parked saves with their ids, oldest first; given an account, its own only. Skips what it can't read.
std::vector<std::pair<std::string, ParkedSave>> parked_saves(
    const SaveSync& sync, std::optional<std::string_view> account = std::nullopt);

/// Takes away what a stop left in "play/parked": an archive without its record (never written, or gone
/// first) and the atomic writer's files of an ended process. Other names (a save set aside, files of the
/// user's where the folder is their link) stay. The lock is the caller's; best effort.
void clean_parked(const SaveSync& sync);

/// Gives the game's saves, another account's, to `account` (lock held; `state` as loaded, `checked` by
/// `check_save`): the owner's waiting save (an upload waiting, or files changed since their last sync) is
/// parked when their folder holds it (`CheckedSave::sendable`: never a missing, emptied or stand-in
/// folder), then the state starts afresh for `account`, slot, rules and platform kept, and is stored.
/// Fails, changing nothing, when the save can't be packed or kept.
std::expected<SyncState, errors::CommandError> hand_over(const SaveSync& sync, std::string_view game_slug,
                                                         const SyncState& state, const CheckedSave& checked,
                                                         std::string_view account);

/// The launch's sync for `account` (empty: nobody signed in). When the game's saves here are another
/// account's, nothing is sent or changed: the result is the choice to make, a conflict marked
/// `other_account` whose cloud side is the head of `account`'s slot when the store tells it. Otherwise
/// `sync_before_launch_held`, after which a run with the store names the state `account`'s. Takes the
/// lock as a user's action.
SyncResult sync_before_launch_for(const SaveSync& sync, std::string_view game_slug,
                                  const OnlineClient& client, std::optional<ListedSlots> listed,
                                  std::string_view account);

/// Before a play that skips cloud saves: another account's saves are handed over to `account` first, so
/// the play changes nothing of theirs. Takes the lock, after waiting for their folder's rest as a press
/// does (`await_rest`, ended by `stop`). Fails as `hand_over` does.
std::expected<void, errors::CommandError> hand_over_for_play(const SaveSync& sync, std::string_view game_slug,
                                                             std::string_view account,
                                                             std::stop_token stop = {});

/// The choice about the game's saves when they are another account's (lock held; otherwise the stored
/// conflict's resolution): refused while the owner's folder is missing ("save-folder-missing") or, but
/// for keep_cloud, emptied ("save-folder-emptied"); else they are handed over to `account`, then
/// keep_local sends the files up to its slot, keep_cloud puts the slot's head in their place ("up-to-date"
/// with an empty save when there is none) and keep_both first sends them to a new slot ("no-cloud-save" when
/// the slot has no head).
SyncResult resolve_for(const SaveSync& sync, std::string_view game_slug, const OnlineClient& client,
                       frontend::Resolution resolution, std::string_view account);

/// Sends `account`'s parked saves up (lock held), each on its base, or to a new slot (named as "keep
/// both" names one) when its slot moved on to another save; one already in the cloud (a head, or the
/// revision a head was built on: its answer lost, then a play elsewhere) is not sent again. A parked save
/// leaves once in the cloud; one the store can't be reached for stays ("queued"). A background run: a
/// user's action that asks for the lock ends it, the rest waiting for the next pass. One whose archive is
/// damaged or gone is set aside as "<name>.bad-<ms>" and reported once. One result per game tried.
std::vector<std::pair<std::string, SyncResult>> upload_parked_held(const SaveSync& sync,
                                                                   const OnlineClient& client,
                                                                   std::string_view account);

}  // namespace sync
}  // namespace tarvel::saves
