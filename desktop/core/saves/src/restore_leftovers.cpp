// What a restore leaves behind: stray marks, the journal writer's temporaries, and what an ended
// restore left in its folder, tidied by the record its journal became.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <variant>

#include "dir_closer.hpp"
#include "restore_run.hpp"
#include "tarvel/contracts/sha256.hpp"
#include "tarvel/errors/io_error.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/folders/unique_fd.hpp"
#include "tarvel/json/codec.hpp"

namespace tarvel::saves::restoring {

namespace {

// The SHA-256 of the file at `path` as hex, read a block at a time; none where nothing is there.
std::expected<std::optional<std::string>, std::error_code> content_of(const fs::path& path) {
  const folders::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ELOOP) return std::nullopt;
    return std::unexpected(last_error());
  }
  contracts::Sha256Hasher hasher;
  std::array<std::uint8_t, 8192> block{};
  for (;;) {
    const ssize_t got = read(fd.get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(last_error());
    if (got == 0) break;
    hasher.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(got)));
  }
  std::string hex;
  append_hex(hasher.finish(), hex);
  return hex;
}

}  // namespace

// What a stop during a journal's writing left of the atomic writer in the journals' folder. Only the
// game's own journal's, and taken away only under the lock, while no journal is being written.
void drop_journal_temporaries(const fs::path& play_folder, std::string_view game_slug) {
  const fs::path folder = restore_journal_path(play_folder, game_slug).parent_path();
  const std::string journal = std::string(game_slug) + ".json";
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return;
  std::vector<std::string> left;
  while (const dirent* entry = readdir(dir.get())) {
    if (folders::atomic_temporary_target(entry->d_name) == journal) left.emplace_back(entry->d_name);
  }
  for (const std::string& name : left) {
    if (entry_kind(folder / name).value_or(Kind::None) == Kind::File) (void)unlink((folder / name).c_str());
  }
}

// After the journal was given up: what of the restore's own holds nothing goes (its probes, the folders
// it made that are empty). Files stay, whatever their names, and so does the mark that tells their folder
// to the record the journal became: they are tidied once that folder can be changed.
void Restore::drop_empty_leftovers() {
  for (const fs::path& dir : probe_dirs()) (void)unlink((dir / own_name('p', 0)).c_str());
  for (auto made = j_.made_dirs.rbegin(); made != j_.made_dirs.rend(); ++made) {
    if (!below_or_at(*made, root_) || fs::path(*made) == root_) continue;
    if (const fs::path at = made_at(*made); at != *made) (void)rmdir(at.c_str());
  }
  (void)sync_changed_dirs();
}

// Whether the folder at the journal's root holds a file of this restore's own: its mark, or a file it
// staged or set aside. Looks only.
bool Restore::carries_own_files() const {
  const auto there = [](const fs::path& path) { return present(path).value_or(false); };
  if (j_.marked && there(marker())) return true;
  for (std::size_t i = 0; i < j_.writes.size(); ++i) {
    if (there(staged(i)) || there(aside(i))) return true;
  }
  for (std::size_t r = 0; r < j_.removes.size(); ++r) {
    if (there(removed_aside(r))) return true;
  }
  return false;
}

// Whether finishing the restore began: a file it set aside past the commit is gone since. Its undo could
// no longer bring the old save back whole.
bool Restore::finishing_began() const {
  if (!past_commit()) return false;
  const auto there = [](const fs::path& path) { return present(path).value_or(true); };
  for (std::size_t i = 0; i < j_.writes.size(); ++i) {
    if (j_.writes[i].replaces && !there(staged(i)) && !there(aside(i))) return true;
  }
  for (std::size_t r = 0; r < j_.removes.size(); ++r) {
    if (!there(removed(r)) && !there(removed_aside(r))) return true;
  }
  return false;
}

// Whether, in a folder the restore has moved files into, something its undo or finishing would change
// is no longer as the restore left it: a file moved in whose content isn't what was staged (or wasn't
// noted), a file at the place of one set aside, or, where finishing began, a file not yet moved in.
std::expected<bool, std::error_code> Restore::changed_since_end() const {
  if (!past_commit()) return false;
  const bool finishing = finishing_began() && !j_.undoing;
  for (std::size_t i = 0; i < j_.writes.size(); ++i) {
    auto staged_there = present(staged(i));
    if (!staged_there) return std::unexpected(staged_there.error());
    if (*staged_there) {
      // Not moved in: its place empty, unless the old file still stands there (not yet set aside).
      if (finishing) return true;
      auto aside_there = present(aside(i));
      if (!aside_there) return std::unexpected(aside_there.error());
      if (*aside_there && present(target(i)).value_or(true)) return true;
      continue;
    }
    auto now = content_of(target(i));
    if (!now) return std::unexpected(now.error());
    // Gone since: nothing there is written over.
    if (*now && (!j_.writes[i].content || *now != *j_.writes[i].content)) return true;
  }
  for (std::size_t r = 0; r < j_.removes.size(); ++r) {
    auto aside_there = present(removed_aside(r));
    if (!aside_there) return std::unexpected(aside_there.error());
    if (*aside_there && present(removed(r)).value_or(true)) return true;
  }
  return false;
}

// An ended restore's folder, once it can be changed, is one whole save again with none of the launcher's
// names in it. Where it is as the end left it (its drive was away and nothing the restore moved in has
// changed since, or its saves read as they did when the player gave it up), the player's saves go back as
// they were, or the cloud's whole where finishing it had begun. Otherwise what the player or the game made
// since stays: the cloud's copies go, and the player's files the restore set aside go back to their places,
// or beside them under a name the player sees where a file stands there now.
Done Restore::tidy() {
  j_.then.reset();  // the state moved on since the journal was ended
  bool as_left = false;
  if (j_.ended_away) {
    // The game may have played on the folder once its drive was back, before any sync.
    auto changed = changed_since_end();
    if (!changed) return std::unexpected(errors::io_error(changed.error()));
    as_left = !*changed;
  } else if (j_.kept_fingerprint) {
    auto now = scan_save_folder(root_, j_.include, j_.exclude);
    if (!now) return std::unexpected(std::move(now.error()));
    as_left = now->fingerprint == *j_.kept_fingerprint;
  }
  if (!as_left) return keep_players_files();
  if (finishing_began() && !j_.undoing) {
    if (auto moved = forward(); !moved) return moved;
    if (auto finished = finish(nullptr); !finished) return finished;
    if (auto removed = remove_journal(); !removed) return removed;
    unmark(false);
    return {};
  }
  if (past_commit() && !j_.undoing) {
    if (auto recorded = record_undo(); !recorded) return recorded;
  }
  if (auto undone = undo(); !undone) return undone;
  if (auto removed = remove_journal(); !removed) return removed;
  unmark(true);
  return {};
}

// The cloud's copies go; each file of the player's set aside goes back to its place, or where a file
// stands there now, beside it as "<name> (before restore)" (" 2", " 3", ... while that is taken).
Done Restore::keep_players_files() {
  std::optional<errors::CommandError> first;
  const auto note = [&](const std::error_code& error) {
    if (!first) first = errors::io_error(error);
  };
  const auto put_back = [&](const fs::path& from, const fs::path& to) {
    auto there = present(from);
    if (!there) return note(there.error());
    if (!*there) return;
    if (auto failed = step_error(); failed) return note(failed);
    std::error_code error = rename_if_free(from, to);
    for (int n = 1; error == std::errc::file_exists; ++n) {
      const std::string suffix = n == 1 ? " (before restore)" : " (before restore " + std::to_string(n) + ")";
      error = rename_if_free(from, to.parent_path() / (to.filename().string() + suffix));
    }
    if (error) note(error);
  };
  for (std::size_t i = 0; i < j_.writes.size(); ++i) {
    if (present(staged(i)).value_or(false)) {
      if (auto failed = step_error(); failed) {
        note(failed);
      } else if (unlink(staged(i).c_str()) != 0 && errno != ENOENT) {
        note(last_error());
      }
    }
    put_back(aside(i), target(i));
  }
  for (std::size_t r = 0; r < j_.removes.size(); ++r) put_back(removed_aside(r), removed(r));
  for (const fs::path& dir : probe_dirs()) (void)unlink((dir / own_name('p', 0)).c_str());
  for (auto made = j_.made_dirs.rbegin(); made != j_.made_dirs.rend(); ++made) {
    if (!below_or_at(*made, root_) || fs::path(*made) == root_) continue;
    if (const fs::path at = made_at(*made); at != *made) (void)rmdir(at.c_str());
  }
  if (auto failed = sync_changed_dirs(); failed) note(failed);
  if (first) return std::unexpected(*first);
  if (auto removed = remove_journal(); !removed) return removed;
  unmark(true);
  return {};
}

// Marks in `root` that no journal or record names: a stop between a mark and its journal's first
// writing, or between a journal's removal and its mark's, leaves one. A mark some game's journal or
// record names stays, and so does every mark while a journal can't be read.
std::vector<std::string> stray_marks(const fs::path& play_folder, const fs::path& root) {
  std::map<std::int64_t, std::string> marks;
  {
    std::unique_ptr<DIR, DirCloser> dir(opendir(root.c_str()));
    if (!dir) return {};
    while (const dirent* entry = readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (!is_restore_file_name(name)) continue;
      name.remove_prefix(kOwnPrefix.size());
      if (name[name.find('-') + 1] != 'm') continue;
      const std::string id(name.substr(0, name.find('-')));
      if (id.size() <= 18) marks.emplace(std::stoll(id), entry->d_name);
    }
  }
  if (marks.empty()) return {};
  for (const std::string& slug : restore_journal_slugs(play_folder)) {
    auto text = folders::read_file(restore_journal_path(play_folder, slug));
    if (!text) return {};
    auto journal = json::from_json_text<RestoreJournal>(*text);
    if (!journal) return {};
    marks.erase(journal->id);
  }
  for (const fs::path& record : set_aside_journals(play_folder, {})) {
    auto kept = folders::read_file(record);
    if (!kept) return {};
    if (auto ended = json::from_json_text<RestoreJournal>(*kept)) marks.erase(ended->id);
  }
  std::vector<std::string> stray;
  for (auto& [_, name] : marks) stray.push_back(std::move(name));
  return stray;
}

void settle_leftovers(const SaveSync& sync, std::string_view game_slug) {
  const std::vector<fs::path> records = set_aside_journals(sync.folder(), game_slug);
  const SyncState state = sync::load_sync_state(sync, game_slug);
  if (!state.rules) return;
  const SaveLocationResult where = location_of(sync, state);
  const auto* location = std::get_if<LocalSaveLocation>(&where);
  if (!location) return;
  auto root = root_now(location->root);
  if (!root) return;
  for (const fs::path& record : records) {
    auto text = folders::read_file(record);
    if (!text) continue;
    auto journal = json::from_json_text<RestoreJournal>(*text);
    // Set aside as unusable, or a newer launcher's: nothing of it is read as a record.
    if (!journal || journal->mark_number > kRestoreMarkNumber) continue;
    follow_move(sync, game_slug, *journal, *root);
    if (misfit(*journal, *root, *location)) continue;
    Restore restore(sync, game_slug, std::move(*journal));
    restore.keep_journal_at(record);
    // Its folder isn't this one (yet): the record waits for it.
    if (!restore.carries_own_files()) continue;
    (void)restore.tidy();
  }
  for (const std::string& name : stray_marks(sync.folder(), *root)) (void)unlink((*root / name).c_str());
}

}  // namespace tarvel::saves::restoring
