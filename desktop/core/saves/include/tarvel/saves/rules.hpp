#pragma once
// The save rules in force, and those a game's saves were synced under before. A game's update may move
// its save folder or change its patterns: what this computer synced under the earlier rules is carried
// over to the ones in force rather than taken for a changed save, progress left where the rules in
// force don't look is named, and a cloud save made under earlier rules comes down where those rules put
// its files, or not at all. Blocking file work on the calling thread, under the sync lock.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "tarvel/errors/command_error.hpp"
#include "tarvel/records/game_detail.hpp"
#include "tarvel/saves/archive.hpp"
#include "tarvel/saves/roots.hpp"

namespace tarvel::saves {

class SaveSync;
struct SyncState;
struct LeftSave;

/// A location as the sync state keeps it, and back.
records::SaveLocation kept_location(const LocalSaveLocation& location);
LocalSaveLocation kept_location(const records::SaveLocation& kept);

/// Called where the rules in force change, with the location they gave before and the one they give
/// now: the fingerprint synced under the earlier location is judged under it until a sync settles it
/// (`follow_rules`), and that location is kept among the earlier ones.
void note_rules_change(SyncState& state, const SaveLocationResult& before, const SaveLocationResult& after);

/// Settles a state whose fingerprint was taken under other rules (`SyncState::synced_under`) on
/// `location`, the rules in force. The saves as they were synced, untouched under the rules they were
/// synced under, are the synced saves under these too (the files these pick now, however many). Progress
/// made since under the earlier rules stays a change when these pick the same files (moved or renamed
/// alike), else it is noted as left behind in its folder and this folder starts as on a computer that
/// never synced. Leaves the state as it is while neither folder holds files (a drive away). Stores the
/// state when it changed it; fails with a scan's error.
std::expected<void, errors::CommandError> follow_rules(const SaveSync& sync, std::string_view game_slug,
                                                       SyncState& state, const LocalSaveLocation& location);

/// What the card says of progress left behind under earlier rules.
std::string left_behind_message(const LeftSave& left);

/// {"save-rules-changed", ...}: a cloud save or backup made under other save rules, none of whose files
/// the rules in force pick, was not brought down and the files here were kept.
errors::CommandError save_rules_changed();

/// Opens the archive file `fd` (taken) for `location`: the files the rules in force pick. One that holds
/// files but none of those was made under other rules: the files the newest earlier location that places
/// any of them below `location`'s root picks, under their names there and only those the rules in force
/// pick; such an archive leaves the folder's other files alone when restored. Fails with
/// "save-rules-changed" when none can be placed, or as `SaveArchive::open` does.
std::expected<SaveArchive, errors::CommandError> open_under_rules(
    int fd, const LocalSaveLocation& location, std::span<const records::SaveLocation> earlier);

/// The scanned files `files` takes the place of: all of them, or for files that leave the others alone,
/// those they bring again. The fingerprint stays the whole scan's.
LocalSaveScan replaced_by(const LocalSaveScan& scan, const NewSaveFiles& files);

}  // namespace tarvel::saves
