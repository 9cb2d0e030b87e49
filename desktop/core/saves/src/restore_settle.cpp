// Settling a journal left behind, and undoing: a committed restore is finished, any other undone, and
// nothing is done while the folder it changes can't be seen.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "restore_run.hpp"
#include "tarvel/errors/io_error.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/folders/unique_fd.hpp"
#include "tarvel/json/codec.hpp"

namespace tarvel::saves {
namespace restoring {
namespace {

// A folder at the root's path without the restore's mark is another one: the drive that holds the saves
// is away and something (the game, the system) made a folder in its place.
errors::CommandError not_the_folder(const fs::path& root) {
  return errors::CommandError::make(
      "io",
      "The save folder " + root.string() +
          " isn't the one the launcher was replacing the saves in (its drive may not be mounted), so that "
          "can't be settled yet; the game's cloud saves wait until that folder is back.");
}

// After a failure past the commit whose undo failed too: some of the saves may be new, some gone.
errors::CommandError half_replaced(const errors::CommandError& undo) {
  return errors::CommandError::make(
      "io", "The saves couldn't be replaced, and putting the old ones back failed too (" + undo.message +
                "), so some may be new or missing until the launcher's next sync puts "
                "the old ones back.");
}

}  // namespace

// Settling waits for a save folder it can't see: what it would change isn't there to change.
errors::CommandError out_of_reach(const fs::path& root, const std::string& why) {
  return errors::CommandError::make("io", "The save folder " + root.string() + " " + why +
                                              ", so the saves the launcher was replacing there can't be "
                                              "settled yet; the game's cloud saves wait until they can be.");
}

// The game's save root as a scan finds it now: a root that is a link to a folder is resolved as the scan
// resolves it; one that leads to no folder can't be told from a drive that is away.
std::expected<fs::path, errors::CommandError> root_now(const fs::path& root) {
  auto kind = entry_kind(root);
  if (!kind)
    return std::unexpected(out_of_reach(root, "can't be read (" + errors::io_error_text(kind.error()) + ")"));
  if (*kind != Kind::Link) return root.lexically_normal();
  std::error_code error;
  fs::path resolved = fs::canonical(root, error);
  if (error || entry_kind(resolved).value_or(Kind::None) != Kind::Dir)
    return std::unexpected(out_of_reach(root, "leads to no folder"));
  return resolved;
}

// Finishes a committed restore, undoes any other; one that can't be finished is undone once the
// journal says so. Nothing is done while what it changes can't be seen.
std::expected<RestoreRecovery, errors::CommandError> Restore::settle() {
  if (auto hidden = out_of_sight(); hidden) return std::unexpected(std::move(*hidden));
  return settle_here();
}

std::expected<RestoreRecovery, errors::CommandError> Restore::settle_here() {
  if (j_.committed && !j_.undoing) {
    auto moved = forward();
    if (moved) {
      if (auto finished = finish(nullptr); !finished) return std::unexpected(finished.error());
      if (auto removed = remove_journal(); !removed) return std::unexpected(removed.error());
      unmark(false);
      return RestoreRecovery::Finished;
    }
    if (auto recorded = record_undo(); !recorded) return std::unexpected(moved.error());
  }
  if (auto undone = undo(); !undone) return std::unexpected(undone.error());
  if (j_.then) {
    SyncState state = sync::load_sync_state(sync_, slug_);
    state.last_error =
        "The launcher stopped while it replaced the saves, so they were left as they were; it tries again "
        "at the next sync";
    (void)sync::store_sync_state(sync_, slug_, state);  // the saves are whole either way
  }
  if (auto removed = remove_journal(); !removed) return std::unexpected(removed.error());
  unmark(true);
  return RestoreRecovery::Undone;
}

// A save folder that is missing or can't be read (a drive not mounted) keeps the journal for later.
// A marked journal is settled only in a folder that carries its mark, before the commit as after: an
// empty mount point or a new folder of the game's at the root's path is never taken for it. An older
// journal, without a mark: past the commit, a folder where none of the files the restore moves stands
// is a mount point whose drive is away; before the commit nothing of the player's was moved, and a root
// the restore was to make and never did is no loss.
std::optional<errors::CommandError> Restore::out_of_sight() const {
  auto kind = entry_kind(root_);
  if (!kind) return out_of_reach(root_, "can't be read (" + errors::io_error_text(kind.error()) + ")");
  if (*kind == Kind::None) {
    const bool made_root =
        std::ranges::any_of(j_.made_dirs, [&](const std::string& d) { return d == j_.root; });
    if (!j_.marked && !past_commit() && made_root) return std::nullopt;
    return out_of_reach(root_, "isn't there");
  }
  if (*kind != Kind::Dir) return out_of_reach(root_, "isn't a folder");
  if (const folders::UniqueFd fd(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      fd.get() < 0) {
    return out_of_reach(root_, "can't be read (" + errors::io_error_text(last_error()) + ")");
  }
  if (j_.marked) {
    auto mark = entry_kind(marker());
    if (!mark) return out_of_reach(root_, "can't be read (" + errors::io_error_text(mark.error()) + ")");
    if (*mark != Kind::File) return not_the_folder(root_);
    return std::nullopt;
  }
  if (!past_commit()) return std::nullopt;
  // What can't be looked at counts as seen: the step that needs it fails on its own.
  const auto seen = [](const fs::path& path) { return present(path).value_or(true); };
  bool expected = false;
  for (std::size_t i = 0; i < j_.writes.size(); ++i) {
    // An undo takes away the new files that replaced none.
    if (j_.undoing && !j_.writes[i].replaces) continue;
    expected = true;
    if (seen(staged(i)) || seen(target(i)) || seen(aside(i))) return std::nullopt;
  }
  for (std::size_t r = 0; j_.undoing && r < j_.removes.size(); ++r) {
    expected = true;
    if (seen(removed(r)) || seen(removed_aside(r))) return std::nullopt;
  }
  if (expected) return out_of_reach(root_, "holds none of the files being replaced");
  return std::nullopt;
}

// Evidence the launcher owns tells a folder gone from its disk from a drive away: the file system the
// restore's folder sat on, against the one its path leads to now (or, with nothing there, the nearest
// folder above it). A folder on the same one without the restore's files was deleted or made again, and
// the restore went with it; what can't be read, or leads elsewhere, is away.
Restore::Sight Restore::sight(const std::optional<FolderIdentity>& known,
                              std::optional<errors::CommandError>& why) const {
  why = out_of_sight();
  if (!why) return Sight::Here;
  const std::optional<FolderIdentity>& was = j_.folder ? j_.folder : known;
  if (!was || carries_own_files()) return Sight::Away;
  auto kind = entry_kind(root_);
  if (!kind) return Sight::Away;
  std::optional<FolderIdentity> now;
  if (*kind == Kind::Dir) {
    const folders::UniqueFd fd(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return Sight::Away;
    now = folder_identity(root_);
  } else {
    for (fs::path up = root_.parent_path(); !now; up = up.parent_path()) {
      now = folder_identity(up);
      if (up == up.parent_path()) break;
    }
  }
  return now && same_file_system(*was, *now) ? Sight::Gone : Sight::Away;
}

// Each old file aside, each new one in, each removed one aside. Safe to run again: a write whose new
// file is no longer staged is done.
Done Restore::forward() {
  const auto fail = [](const fs::path& path, const std::error_code& error) {
    return std::unexpected(left_as_they_were(failed_at(path, error)));
  };
  // Offered to the observer, then made; a failure names the player's file.
  const auto move = [&](const fs::path& from, const fs::path& to, const fs::path& named) -> Done {
    if (auto failed = step_error(); failed) return fail(named, failed);
    if (rename(from.c_str(), to.c_str()) != 0) return fail(named, last_error());
    return {};
  };
  // A folder staged whole goes into a place that nothing took since the plan found it free.
  for (const auto& [_, folder] : staged_folders()) {
    auto staged_there = present(folder.hidden);
    if (!staged_there) return fail(folder.hidden, staged_there.error());
    if (!*staged_there) continue;  // moved in before
    if (auto failed = step_error(); failed) return fail(folder.place, failed);
    if (const std::error_code error = rename_if_free(folder.hidden, folder.place); error)
      return fail(folder.place, error);
  }
  for (std::size_t i = 0; i < j_.writes.size(); ++i) {
    if (moves_with_folder(i)) continue;  // moved in with its folder
    const fs::path from = staged(i);
    const fs::path to = target(i);
    // Right after this run staged them, a new file that replaces none is moved in without a look
    // first: only a staged file gone since is looked for, and was moved in before as when looked.
    if (!j_.writes[i].replaces && written_.size() == j_.writes.size()) {
      if (auto failed = step_error(); failed) return fail(to, failed);
      if (rename(from.c_str(), to.c_str()) == 0) continue;
      const std::error_code error = last_error();
      if (error == std::errc::no_such_file_or_directory && !present(from).value_or(true)) continue;
      return fail(to, error);
    }
    auto staged_there = present(from);
    if (!staged_there) return fail(from, staged_there.error());
    if (!*staged_there) continue;
    if (j_.writes[i].replaces) {
      auto old_there = present(to);
      if (!old_there) return fail(to, old_there.error());
      auto aside_there = present(aside(i));
      if (!aside_there) return fail(aside(i), aside_there.error());
      if (*old_there && !*aside_there) {
        if (auto moved = move(to, aside(i), to); !moved) return moved;
      }
    }
    if (auto moved = move(from, to, to); !moved) return moved;
  }
  for (std::size_t r = 0; r < j_.removes.size(); ++r) {
    auto old_there = present(removed(r));
    if (!old_there) return fail(removed(r), old_there.error());
    auto aside_there = present(removed_aside(r));
    if (!aside_there) return fail(removed_aside(r), aside_there.error());
    if (!*old_there || *aside_there) continue;
    if (auto moved = move(removed(r), removed_aside(r), removed(r)); !moved) return moved;
  }
  return flush();
}

// The journal says "undo" before the undo changes anything, so a stop during it is undone again,
// never finished with some new files gone.
Done Restore::record_undo() {
  if (auto failed = step_error(); failed) return std::unexpected(errors::io_error(failed));
  j_.undoing = true;
  return write_journal();
}

// Puts back what `forward` moved and takes away what `stage` made, latest first. Every step is tried;
// the first failure is answered and the journal stays for the next try. Folders above the root stay,
// though the restore may have made them: a journal can't show they are still its own.
Done Restore::undo() {
  const bool past = past_commit();
  std::optional<errors::CommandError> first;
  const auto note = [&](const std::error_code& error) {
    if (!first) first = errors::io_error(error);
  };
  // One change, offered to the observer first.
  const auto change = [&](const auto& made) {
    if (auto failed = step_error(); failed) return note(failed);
    if (!made()) note(last_error());
  };
  const auto gone = [](const fs::path& path) { return unlink(path.c_str()) == 0 || errno == ENOENT; };
  for (std::size_t r = j_.removes.size(); past && r-- > 0;) {
    auto aside_there = present(removed_aside(r));
    if (!aside_there) {
      note(aside_there.error());
    } else if (*aside_there) {
      change([&] { return rename(removed_aside(r).c_str(), removed(r).c_str()) == 0; });
    }
  }
  for (std::size_t i = j_.writes.size(); i-- > 0;) {
    auto staged_there = present(staged(i));
    auto aside_there = past ? present(aside(i)) : std::expected<bool, std::error_code>(false);
    if (!staged_there || !aside_there) {
      note(!staged_there ? staged_there.error() : aside_there.error());
      continue;
    }
    if (*aside_there) {
      change([&] { return rename(aside(i).c_str(), target(i).c_str()) == 0; });
    } else if (past && !j_.writes[i].replaces && !*staged_there) {
      // Moved in where no file stood before.
      change([&] { return gone(target(i)); });
    }
    if (*staged_there) change([&] { return gone(staged(i)); });
  }
  for (const fs::path& dir : probe_dirs()) (void)unlink((dir / own_name('p', 0)).c_str());
  for (auto made = j_.made_dirs.rbegin(); made != j_.made_dirs.rend(); ++made) {
    if (!below_or_at(*made, root_)) continue;
    (void)rmdir(made->c_str());
    // A hidden folder of its own that stays would never be taken away: the journal waits for it.
    if (const fs::path at = made_at(*made); at != *made && rmdir(at.c_str()) != 0 && errno != ENOENT)
      note(last_error());
  }
  if (auto failed = sync_changed_dirs(); failed) note(failed);
  if (first) return std::unexpected(*first);
  return {};
}

// After a failure while it ran: the saves back as they were, then the journal away. Past the commit the
// undo is recorded first; when it can't be, or the undo fails, the journal stays and the next start
// settles it.
Done Restore::undo_after(const errors::CommandError& error) {
  if (j_.committed && !record_undo()) {
    if (as_before()) return std::unexpected(error);
    return std::unexpected(errors::CommandError::make(
        "io",
        "The saves couldn't all be replaced, so some may be new or missing until the launcher's next sync "
        "finishes replacing them."));
  }
  auto undone = undo();
  if (undone) {
    if (remove_journal()) unmark(true);
    return std::unexpected(error);
  }
  // The answer says what is on the disk: only the saves as they were are "as they were".
  if (!j_.committed || as_before()) return std::unexpected(error);
  return std::unexpected(half_replaced(undone.error()));
}

// Whether the saves read as they did before the restore (its own hidden files aside).
bool Restore::as_before() const {
  if (before_.empty()) return false;
  auto now = scan_save_folder(root_, j_.include, j_.exclude);
  return now && now->fingerprint == before_;
}

Done Restore::finish(SyncState* then) {
  const auto drop = [&](const fs::path& path) -> Done {
    if (auto failed = step_error(); failed) return std::unexpected(errors::io_error(failed));
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errors::io_error(last_error()));
    return {};
  };
  for (std::size_t i = 0; i < j_.writes.size(); ++i) {
    if (!j_.writes[i].replaces) continue;
    if (auto dropped = drop(aside(i)); !dropped) return dropped;
  }
  for (std::size_t r = 0; r < j_.removes.size(); ++r) {
    if (auto dropped = drop(removed_aside(r)); !dropped) return dropped;
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (j_.then) {
    auto fingerprint = fingerprint_now();
    if (!fingerprint) return std::unexpected(fingerprint.error());
    SyncState state = *j_.then;
    state.synced_fingerprint = std::move(*fingerprint);
    if (auto failed = step_error(); failed) return std::unexpected(errors::io_error(failed));
    if (auto stored = sync::store_sync_state(sync_, slug_, state); !stored) return stored;
    // On the disk before the journal goes, or a power cut could keep the files and lose their state.
    if (auto synced = sync_dir(sync::sync_state_path(sync_.folder(), slug_).parent_path()); !synced)
      return std::unexpected(errors::io_error(synced.error()));
    if (then) *then = std::move(state);
  }
  return {};
}

// The saves' fingerprint as a scan would find it now. After files written by this run, a listing
// that holds just those files, by name and size, stands for what they were hashed as when written,
// so they aren't read back; anything else (settling after a restart, a file the listing adds, misses
// or sizes otherwise, a listing that fails) is scanned whole.
std::expected<std::string, errors::CommandError> Restore::fingerprint_now() {
  if (written_.size() == j_.writes.size()) {
    std::vector<LocalSaveFile> listed;
    if (walk_save_folder(root_, "", j_.include, j_.exclude, 0, listed)) {
      std::ranges::sort(listed, {}, &LocalSaveFile::path);
      std::ranges::sort(written_, {}, &Written::path);
      const bool same = std::ranges::equal(listed, written_, [](const LocalSaveFile& l, const Written& w) {
        return l.path == w.path && l.size == w.size;
      });
      if (same) {
        std::vector<std::array<std::uint8_t, 32>> contents;
        contents.reserve(written_.size());
        for (const Written& w : written_) contents.push_back(w.content);
        return save_fingerprint(listed, contents);
      }
    }
  }
  auto rescan = scan_save_folder(root_, j_.include, j_.exclude);
  if (!rescan) return std::unexpected(rescan.error());
  return std::move(rescan->fingerprint);
}

}  // namespace restoring

using namespace restoring;

namespace {

// The game's journal settled, ended, or left waiting for its folder.
std::expected<RestoreRecovery, errors::CommandError> settle_journal(const SaveSync& sync,
                                                                    std::string_view game_slug) {
  const fs::path path = restore_journal_path(sync.folder(), game_slug);
  drop_journal_temporaries(sync.folder(), game_slug);
  // The journal is the launcher's own file but read as outside input. Nothing can be settled by one that
  // can't be read or doesn't fit the save folder as it is now; the saves' backup stays.
  auto kind = entry_kind(path);
  if (!kind) return std::unexpected(errors::io_error(kind.error()));
  if (*kind == Kind::None) return RestoreRecovery::Nothing;
  // A restore is only ever made for a game with save rules stored: any other name there, in a folder
  // that may be its user's link, isn't the launcher's to read, move or answer with a state.
  const SyncState state = sync::load_sync_state(sync, game_slug);
  if (!state.rules) return RestoreRecovery::Nothing;
  if (*kind != Kind::File) return set_aside(sync, game_slug, path, "isn't a plain file");
  auto text = folders::read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return RestoreRecovery::Nothing;
    return set_aside(sync, game_slug, path, "can't be read (" + errors::io_error_text(text.error()) + ")");
  }
  auto journal = json::from_json_text<RestoreJournal>(*text);
  if (!journal) return set_aside(sync, game_slug, path, "is damaged");
  if (journal->mark_number > kRestoreMarkNumber) return std::unexpected(newer_restore());
  const SaveLocationResult where = location_of(sync, state);
  const auto* location = std::get_if<LocalSaveLocation>(&where);
  if (!location) return set_aside(sync, game_slug, path, "names a save folder the game doesn't have now");
  auto root = root_now(location->root);
  if (!root) return std::unexpected(std::move(root.error()));
  follow_move(sync, game_slug, *journal, *root);
  if (auto why = misfit(*journal, *root, *location)) return set_aside(sync, game_slug, path, *why);
  Restore restore(sync, game_slug, std::move(*journal));
  std::optional<errors::CommandError> why;
  switch (restore.sight(state.folder_identity, why)) {
    case Restore::Sight::Here:
      return restore.settle_here();
    case Restore::Sight::Away:
      return std::unexpected(std::move(*why));
    case Restore::Sight::Gone:
      break;
  }
  RestoreJournal ended = restore.journal();
  ended.ended_away = true;
  return end_journal(sync, game_slug, path, ended,
                     "The save folder the launcher was replacing the saves in was deleted or made again "
                     "before that was finished, so that restore ended with it; the saves are as they are in "
                     "the folder now");
}

}  // namespace

std::expected<RestoreRecovery, errors::CommandError> recover_restore(const SaveSync& sync,
                                                                     std::string_view game_slug) {
  auto settled = settle_journal(sync, game_slug);
  if (settled) settle_leftovers(sync, game_slug);
  return settled;
}

bool restore_out_of_reach(const SaveSync& sync, std::string_view game_slug) {
  auto text = folders::read_file(restore_journal_path(sync.folder(), game_slug));
  if (!text) return false;
  auto journal = json::from_json_text<RestoreJournal>(*text);
  if (!journal) return false;
  const SyncState state = sync::load_sync_state(sync, game_slug);
  const SaveLocationResult where = location_of(sync, state);
  const auto* location = std::get_if<LocalSaveLocation>(&where);
  if (!location) return false;
  auto root = root_now(location->root);
  if (!root) return true;
  follow_move(sync, game_slug, *journal, *root);
  if (!sane(*journal)) return false;
  std::optional<errors::CommandError> why;
  return Restore(sync, game_slug, std::move(*journal)).sight(state.folder_identity, why) ==
         Restore::Sight::Away;
}

void recover_restores(const SaveSync& sync) {
  for (const std::string& slug : restore_journal_slugs(sync.folder())) (void)recover_restore(sync, slug);
}

}  // namespace tarvel::saves
