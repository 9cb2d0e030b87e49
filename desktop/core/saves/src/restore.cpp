#include "tarvel/saves/restore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "dir_closer.hpp"
#include "tarvel/clock/time_text.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/contracts/sha256.hpp"
#include "tarvel/errors/io_error.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/entries.hpp"
#include "tarvel/folders/flush_batch.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/folders/unique_fd.hpp"
#include "tarvel/folders/write_all.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/saves/backups.hpp"
#include "tarvel/saves/glob.hpp"

namespace tarvel::saves {
namespace {

namespace fs = std::filesystem;
using Done = std::expected<void, errors::CommandError>;
using folders::last_error;

constexpr std::string_view kOwnPrefix = ".tarvel-restore-";

errors::CommandError left_as_they_were(const std::string& reason) {
  return errors::CommandError::make("io", "The saves weren't replaced and are as they were: " + reason + ".");
}

std::string failed_at(const fs::path& path, const std::error_code& error) {
  return path.string() + " can't be written to (" + errors::io_error_text(error) + ")";
}

using folders::entry_kind;
using folders::sync_dir;
using Kind = folders::EntryKind;

// Whether anything stands at `path`. An entry that can't be looked at is an error, never taken for gone.
std::expected<bool, std::error_code> present(const fs::path& path) {
  auto kind = entry_kind(path);
  if (!kind) return std::unexpected(kind.error());
  return *kind != Kind::None;
}

// Renames `from` to `to` only while nothing stands at `to`. A file system, or a system, that can't
// refuse to replace (EINVAL, ENOSYS, EOPNOTSUPP) has `to` looked at first: the lock keeps the launcher's
// own work from taking it meanwhile.
std::error_code rename_if_free(const fs::path& from, const fs::path& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const std::error_code error = last_error();
  if (error != std::errc::invalid_argument && error != std::errc::function_not_supported &&
      error != std::errc::operation_not_supported)
    return error;
  auto taken = present(to);
  if (!taken) return taken.error();
  if (*taken) return std::make_error_code(std::errc::file_exists);
  return rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_dir_following(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

/// Why the folder part `path` can't take files, or none when it is a real folder (or missing).
std::optional<std::string> not_a_folder(const fs::path& path, Kind kind) {
  switch (kind) {
    case Kind::None:
    case Kind::Dir:
      return std::nullopt;
    case Kind::Link:
      if (is_dir_following(path)) return path.string() + " is a link to another folder";
      [[fallthrough]];
    case Kind::File:
    case Kind::Other:
      break;
  }
  return path.string() + " isn't a folder";
}

// A journal path below the root: relative, no empty, "." or ".." part.
bool safe_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (;;) {
    const std::size_t cut = path.find('/');
    const std::string_view part = path.substr(0, cut);
    if (part.empty() || part == "." || part == "..") return false;
    if (cut == std::string_view::npos) return true;
    path.remove_prefix(cut + 1);
  }
}

bool below_or_at(const fs::path& path, const fs::path& top) {
  const auto [end, _] = std::mismatch(top.begin(), top.end(), path.begin(), path.end());
  return end == top.end();
}

// A journal read back is outside input: every path it names must stay at or below its root, and its own
// file names must be ones a restore makes.
bool sane(const RestoreJournal& j) {
  if (j.id < 0 || j.mark_number < 0) return false;
  const fs::path root = j.root;
  if (!root.is_absolute() || root.lexically_normal() != root) return false;
  for (const RestoreWrite& w : j.writes) {
    if (!safe_relative(w.path)) return false;
  }
  for (const std::string& r : j.removes) {
    if (!safe_relative(r)) return false;
  }
  for (const std::string& d : j.made_dirs) {
    const fs::path dir = d;
    if (!dir.is_absolute() || dir.lexically_normal() != dir) return false;
    // The missing folders above a root may be made too, but never a folder beside the way to it.
    if (!below_or_at(dir, root) && !below_or_at(root, dir)) return false;
  }
  return true;
}

// Why a journal read back doesn't fit the game's save location as it stands now, or none. `root` is the
// location's root as a scan resolves it.
std::optional<std::string> misfit(const RestoreJournal& j, const fs::path& root,
                                  const LocalSaveLocation& location) {
  if (!sane(j)) return "names a path outside its save folder";
  if (fs::path(j.root) != root) return "names another save folder";
  std::vector<fs::path> reached;
  const auto save = [&](const std::string& path) {
    reached.push_back(root / path);
    return glob::selected(location.include, location.exclude, path);
  };
  for (const RestoreWrite& w : j.writes) {
    if (!save(w.path)) return "names a file that isn't one of the game's saves";
  }
  for (const std::string& r : j.removes) {
    if (!save(r)) return "names a file that isn't one of the game's saves";
  }
  for (const std::string& made : j.made_dirs) {
    if (below_or_at(made, root)) reached.emplace_back(made);
  }
  // A link below the root would take a rename or a removal into a folder of the player's elsewhere.
  std::set<fs::path> looked;
  for (const fs::path& path : reached) {
    for (fs::path at = path; at != root && below_or_at(at, root); at = at.parent_path()) {
      if (!looked.insert(at).second) break;
      if (auto kind = entry_kind(at); kind && *kind == Kind::Link) return "reaches a file through a link";
    }
  }
  return std::nullopt;
}

// The journal as it reads for its save folder moved to `root` (to another drive, a link left at its old
// path): the paths below the root go with the folder; folders it made at or above the old root stay
// behind, no longer its own to take away.
RestoreJournal moved_to(RestoreJournal j, const fs::path& root) {
  const fs::path old = j.root;
  std::vector<std::string> made;
  for (const std::string& d : j.made_dirs) {
    const fs::path dir = d;
    if (dir != old && below_or_at(dir, old)) made.push_back((root / dir.lexically_relative(old)).string());
  }
  j.made_dirs = std::move(made);
  j.root = root.string();
  return j;
}

// Settling waits for a save folder it can't see: what it would change isn't there to change.
errors::CommandError out_of_reach(const fs::path& root, const std::string& why) {
  return errors::CommandError::make("io", "The save folder " + root.string() + " " + why +
                                              ", so the saves the launcher was replacing there can't be "
                                              "settled yet; the game's cloud saves wait until they can be.");
}

// A folder at the root's path without the restore's mark is another one: the drive that holds the saves
// is away and something (the game, the system) made a folder in its place.
errors::CommandError not_the_folder(const fs::path& root) {
  return errors::CommandError::make(
      "io",
      "The save folder " + root.string() +
          " isn't the one the launcher was replacing the saves in (its drive may not be mounted), so that "
          "can't be settled yet; the game's cloud saves wait until that folder is back.");
}

// A journal a newer launcher wrote may stage its files in ways this one doesn't know: it waits for that
// launcher, never settled or set aside here.
errors::CommandError newer_restore() {
  return errors::CommandError::make(
      "io",
      "The launcher's record of a save restore it didn't finish was written by a newer version of the "
      "launcher, which finishes it; the game's cloud saves wait until then.");
}

// Giving a restore up keeps the saves in its folder, backed up first: while that folder can't be seen
// neither can be done, and settling it once it is back leaves one whole save.
errors::CommandError cannot_keep_yet(const fs::path& root) {
  return errors::CommandError::make(
      "save-folder-missing",
      "The save folder " + root.string() +
          " can't be seen now (its drive may not be mounted), so the saves in it can't be backed up or kept "
          "as they are; nothing was changed. Once the folder is back the launcher finishes or undoes the "
          "restore by itself; until then, launch the game with cloud saves skipped to play without those "
          "saves.");
}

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

// After a failure past the commit whose undo failed too: some of the saves may be new, some gone.
errors::CommandError half_replaced(const errors::CommandError& undo) {
  return errors::CommandError::make(
      "io", "The saves couldn't be replaced, and putting the old ones back failed too (" + undo.message +
                "), so some may be new or missing until the launcher's next sync puts "
                "the old ones back.");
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

// Moves a journal that can't be used beside itself as "<name>.bad-<ms>", whatever it is (never followed,
// never over another kept one), and says so on the game's card. The saves are left as they are.
std::expected<RestoreRecovery, errors::CommandError> set_aside(const SaveSync& sync,
                                                               std::string_view game_slug,
                                                               const fs::path& path, const std::string& why) {
  const std::string base = path.string() + ".bad-";
  for (std::int64_t n = std::max<std::int64_t>(sync.clock().now_ms(), 0);; ++n) {
    const std::string aside = base + std::to_string(n);
    const std::error_code error = rename_if_free(path, aside);
    if (!error) break;
    if (error != std::errc::file_exists) return std::unexpected(errors::io_error(error));
  }
  if (auto synced = sync_dir(path.parent_path()); !synced)
    return std::unexpected(errors::io_error(synced.error()));
  SyncState state = sync::load_sync_state(sync, game_slug);
  state.last_error = "The launcher's record of a save restore it didn't finish " + why +
                     ", so it was set aside unused and the saves were left as they are";
  (void)sync::store_sync_state(sync, game_slug, state);  // the saves are as they were either way
  return RestoreRecovery::SetAside;
}

// One restore, run or settled from its journal. Every step that changes the disk is counted and first
// offered to the sync's observer.
class Restore {
 public:
  Restore(const SaveSync& sync, std::string_view game_slug, RestoreJournal journal,
          std::string before_fingerprint = {})
      : sync_(sync),
        slug_(game_slug),
        j_(std::move(journal)),
        root_(j_.root),
        before_(std::move(before_fingerprint)) {}

  Done run(const NewSaveFiles& files, const std::vector<std::size_t>& picked, SyncState* then) {
    if (auto marked = mark(); !marked) return marked;
    if (auto written = write_journal(); !written) {
      unmark(true);
      return written;
    }
    if (auto staged = stage(files, picked); !staged) return undo_after(staged.error());
    if (auto failed = step_error(); failed) return undo_after(errors::io_error(failed));
    // From here the journal on the disk may say committed, even when writing it fails.
    j_.committed = true;
    if (auto written = write_journal(); !written) return undo_after(written.error());
    if (auto moved = forward(); !moved) return undo_after(moved.error());
    if (auto finished = finish(then); !finished) return finished;
    // Done: a journal that stays is finished again, to the same end, by the next run.
    if (remove_journal()) unmark(false);
    return {};
  }

  // Finishes a committed restore, undoes any other; one that can't be finished is undone once the
  // journal says so. Nothing is done while what it changes can't be seen.
  std::expected<RestoreRecovery, errors::CommandError> settle() {
    if (auto hidden = out_of_sight(); hidden) return std::unexpected(std::move(*hidden));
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

  // Whether what the restore changes can't be seen now: its folder missing, unreadable or another one.
  [[nodiscard]] bool out_of_reach_now() const { return out_of_sight().has_value(); }

  // After the journal was given up: what of the restore's own holds nothing goes (its probes, the folders
  // it made that are empty, its mark). Files stay, whatever their names: they may be the player's.
  void drop_empty_leftovers() {
    for (const fs::path& dir : probe_dirs()) (void)unlink((dir / own_name('p', 0)).c_str());
    for (auto made = j_.made_dirs.rbegin(); made != j_.made_dirs.rend(); ++made) {
      if (!below_or_at(*made, root_) || fs::path(*made) == root_) continue;
      if (const fs::path at = made_at(*made); at != *made) (void)rmdir(at.c_str());
    }
    (void)sync_changed_dirs();
    unmark(false);
  }

  // Whether the folder at the journal's root holds a file of this restore's own: its mark, or for a journal
  // without one a file it staged or set aside. Looks only.
  [[nodiscard]] bool carries_own_files() const {
    const auto there = [](const fs::path& path) { return present(path).value_or(false); };
    if (j_.marked) return there(marker());
    for (std::size_t i = 0; i < j_.writes.size(); ++i) {
      if (there(staged(i)) || there(aside(i))) return true;
    }
    for (std::size_t r = 0; r < j_.removes.size(); ++r) {
      if (there(removed_aside(r))) return true;
    }
    return false;
  }

 private:
  std::error_code step_error() {
    const auto& observer = sync_.restore_observer();
    const std::uint64_t done = steps_++;
    return observer ? observer(done) : std::error_code();
  }

  // Past the commit `forward` may have moved files, and only then are files set aside this restore's.
  [[nodiscard]] bool past_commit() const { return j_.committed || j_.undoing; }

  // A save folder that is missing or can't be read (a drive not mounted) keeps the journal for later.
  // A marked journal is settled only in a folder that carries its mark, before the commit as after: an
  // empty mount point or a new folder of the game's at the root's path is never taken for it. An older
  // journal, without a mark: past the commit, a folder where none of the files the restore moves stands
  // is a mount point whose drive is away; before the commit nothing of the player's was moved, and a root
  // the restore was to make and never did is no loss.
  [[nodiscard]] std::optional<errors::CommandError> out_of_sight() const {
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

  [[nodiscard]] std::string own_name(char letter, std::size_t index) const {
    return std::string(kOwnPrefix) + std::to_string(j_.id) + "-" + letter + std::to_string(index);
  }
  [[nodiscard]] fs::path marker() const {
    return root_ / own_name('m', static_cast<std::size_t>(j_.mark_number));
  }
  [[nodiscard]] fs::path target(std::size_t i) const { return root_ / j_.writes[i].path; }
  [[nodiscard]] fs::path staged(std::size_t i) const {
    if (const auto in = in_staged_folder(j_.writes[i].path)) return *in;
    return target(i).parent_path() / own_name('n', i);
  }
  [[nodiscard]] bool moves_with_folder(std::size_t i) const {
    return in_staged_folder(j_.writes[i].path).has_value();
  }
  [[nodiscard]] fs::path aside(std::size_t i) const { return target(i).parent_path() / own_name('o', i); }
  [[nodiscard]] fs::path removed(std::size_t r) const { return root_ / j_.removes[r]; }
  [[nodiscard]] fs::path removed_aside(std::size_t r) const {
    return removed(r).parent_path() / own_name('r', r);
  }

  // A folder staged whole: where it is made, and where it goes at the commit.
  struct StagedFolder {
    fs::path hidden;
    fs::path place;
  };

  // The folders the restore makes below the root whose parent it doesn't make, by their path below the
  // root: each is made under its hidden name with everything in it, and moved into place whole, so the
  // commit renames a folder where it would rename each of its files. A folder is named after the first
  // write in it (the writes stay as they are when the journal follows its folder elsewhere; the made
  // folders above the root don't). Found once.
  [[nodiscard]] const std::map<std::string, StagedFolder>& staged_folders() const {
    if (staged_folders_) return *staged_folders_;
    auto& folders = staged_folders_.emplace();
    if (!j_.staged_folders) return folders;
    std::set<fs::path> made;
    for (const std::string& d : j_.made_dirs) {
      const fs::path dir = d;
      made.insert(dir);
      const bool in_made = dir.parent_path() != root_ && made.contains(dir.parent_path());
      if (dir == root_ || !below_or_at(dir, root_) || in_made) continue;
      folders.emplace(dir.lexically_relative(root_).string(), StagedFolder{{}, dir});
    }
    for (std::size_t i = 0; i < j_.writes.size() && !folders.empty(); ++i) {
      const std::string& path = j_.writes[i].path;
      for (std::size_t cut = path.find('/'); cut != std::string::npos; cut = path.find('/', cut + 1)) {
        const auto found = folders.find(path.substr(0, cut));
        if (found == folders.end()) continue;
        if (found->second.hidden.empty())
          found->second.hidden = found->second.place.parent_path() / own_name('d', i);
        break;
      }
    }
    // A folder made with no new file in it (a journal that isn't this launcher's) is made where it goes.
    std::erase_if(folders, [](const auto& folder) { return folder.second.hidden.empty(); });
    return folders;
  }

  // Where `path` (below the root) is while its folder is staged whole; none when it isn't in one.
  [[nodiscard]] std::optional<fs::path> in_staged_folder(const std::string& path) const {
    const auto& folders = staged_folders();
    if (folders.empty()) return std::nullopt;
    for (std::size_t cut = path.find('/'); cut != std::string::npos; cut = path.find('/', cut + 1)) {
      if (const auto found = folders.find(path.substr(0, cut)); found != folders.end())
        return found->second.hidden / path.substr(cut + 1);
    }
    if (const auto found = folders.find(path); found != folders.end()) return found->second.hidden;
    return std::nullopt;
  }

  // Where the folder `dir` is made: its hidden place while a folder staged whole holds it.
  [[nodiscard]] fs::path made_at(const fs::path& dir) const {
    if (staged_folders().empty() || dir == root_ || !below_or_at(dir, root_)) return dir;
    return in_staged_folder(dir.lexically_relative(root_).string()).value_or(dir);
  }

  // Folders that only lose files get no new file to show they can be written: a probe does that.
  [[nodiscard]] std::vector<fs::path> probe_dirs() const {
    std::set<fs::path> written;
    for (std::size_t i = 0; i < j_.writes.size(); ++i) written.insert(target(i).parent_path());
    std::set<fs::path> probes;
    for (std::size_t r = 0; r < j_.removes.size(); ++r) {
      if (!written.contains(removed(r).parent_path())) probes.insert(removed(r).parent_path());
    }
    return {probes.begin(), probes.end()};
  }

  // Every folder whose entries the restore changes, found once: the journal's lists never change.
  [[nodiscard]] const std::set<fs::path>& changed_dirs() const {
    if (changed_dirs_) return *changed_dirs_;
    std::set<fs::path>& dirs = changed_dirs_.emplace();
    for (std::size_t i = 0; i < j_.writes.size(); ++i) dirs.insert(target(i).parent_path());
    for (std::size_t r = 0; r < j_.removes.size(); ++r) dirs.insert(removed(r).parent_path());
    for (const std::string& made : j_.made_dirs) dirs.insert(fs::path(made).parent_path());
    return dirs;
  }

  Done flush() {
    if (auto failed = step_error(); failed) return std::unexpected(errors::io_error(failed));
    if (auto failed = sync_changed_dirs(); failed) return std::unexpected(errors::io_error(failed));
    return {};
  }

  // Flushes every folder whose entries the restore changes, where it stands now: a folder staged whole is
  // in its hidden place until the commit moves it. The first failure is answered; a folder not there
  // (made by a later step, or taken away by an undo) is none.
  std::error_code sync_changed_dirs() const {
    std::error_code first;
    const auto sync = [&](const fs::path& dir) {
      if (auto synced = sync_dir(dir); !synced && synced.error() != std::errc::no_such_file_or_directory) {
        if (!first) first = synced.error();
      }
    };
    for (const fs::path& dir : changed_dirs()) {
      sync(dir);
      if (const fs::path at = made_at(dir); at != dir) sync(at);
    }
    return first;
  }

  [[nodiscard]] fs::path journal_path() const { return restore_journal_path(sync_.folder(), slug_); }

  // The journal, and the folders that hold it, are on the disk before anything it names changes.
  Done write_journal() {
    const fs::path path = journal_path();
    if (auto made = folders::create_private_folders(path.parent_path()); !made)
      return std::unexpected(errors::io_error(made.error()));
    if (auto written = folders::write_file_atomic(path, json::to_indented_text(j_)); !written)
      return std::unexpected(errors::io_error(written.error()));
    for (const fs::path& dir : {path.parent_path(), path.parent_path().parent_path()}) {
      if (auto synced = sync_dir(dir); !synced) return std::unexpected(errors::io_error(synced.error()));
    }
    return {};
  }

  // The folders the restore makes at and above the root, parents first.
  [[nodiscard]] std::vector<fs::path> root_chain() const {
    std::vector<fs::path> chain;
    for (const std::string& made : j_.made_dirs) {
      if (below_or_at(root_, made)) chain.emplace_back(made);
    }
    return chain;
  }

  // The root, made if missing, gets the restore's mark, flushed before the journal that names it is
  // written: a journal then stands only with its mark in its folder.
  Done mark() {
    const auto fail = [&](const fs::path& dir, const std::error_code& error) -> Done {
      unmark(true);
      return std::unexpected(left_as_they_were(failed_at(dir, error)));
    };
    if (auto failed = step_error(); failed) return fail(root_, failed);
    for (const fs::path& dir : root_chain()) {
      if (mkdir(dir.c_str(), 0755) != 0 && !(errno == EEXIST && entry_kind(dir) == Kind::Dir))
        return fail(dir.parent_path(), last_error());
    }
    drop_stray_marks();
    {
      const folders::UniqueFd fd(
          open(marker().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.get() < 0) return fail(root_, last_error());
    }
    std::set<fs::path> dirs{root_};
    for (const fs::path& dir : root_chain()) dirs.insert(dir.parent_path());
    for (const fs::path& dir : dirs) {
      if (auto synced = sync_dir(dir); !synced) return fail(dir, synced.error());
    }
    return {};
  }

  // A stop between a mark and its journal's first writing, or between a journal's removal and its mark's,
  // leaves an empty mark that no journal names: the next restore into the folder takes it away. A mark
  // some game's journal names stays, and so does every mark while a journal can't be read.
  void drop_stray_marks() const {
    std::set<std::int64_t> named;
    for (const std::string& slug : restore_journal_slugs(sync_.folder())) {
      auto text = folders::read_file(restore_journal_path(sync_.folder(), slug));
      if (!text) return;
      auto journal = json::from_json_text<RestoreJournal>(*text);
      if (!journal) return;
      named.insert(journal->id);
    }
    std::unique_ptr<DIR, DirCloser> dir(opendir(root_.c_str()));
    if (!dir) return;
    std::vector<std::string> stray;
    while (const dirent* entry = readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (!is_restore_file_name(name)) continue;
      name.remove_prefix(kOwnPrefix.size());
      if (name[name.find('-') + 1] != 'm') continue;
      const std::string id(name.substr(0, name.find('-')));
      if (id.size() <= 18 && !named.contains(std::stoll(id))) stray.emplace_back(entry->d_name);
    }
    for (const std::string& name : stray) (void)unlink((root_ / name).c_str());
  }

  // Once the journal is gone: the mark goes, and after an undo the root folders the restore made.
  void unmark(bool undone) {
    if (!j_.marked) return;
    if (unlink(marker().c_str()) == 0) (void)sync_dir(root_);
    if (!undone) return;
    const std::vector<fs::path> chain = root_chain();
    for (auto made = chain.rbegin(); made != chain.rend(); ++made) {
      if (below_or_at(*made, root_)) (void)rmdir(made->c_str());
    }
  }

  Done remove_journal() {
    if (auto failed = step_error(); failed) return std::unexpected(errors::io_error(failed));
    const fs::path path = journal_path();
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errors::io_error(last_error()));
    if (auto synced = sync_dir(path.parent_path()); !synced)
      return std::unexpected(errors::io_error(synced.error()));
    return {};
  }

  // The new files under their hidden names, flushed; the player's files are not touched yet.
  Done stage(const NewSaveFiles& files, const std::vector<std::size_t>& picked) {
    for (const std::string& made : j_.made_dirs) {
      const fs::path dir = made_at(made);
      const auto failed = step_error();
      if (failed || (mkdir(dir.c_str(), 0755) != 0 && !(errno == EEXIST && entry_kind(dir) == Kind::Dir))) {
        return std::unexpected(
            left_as_they_were(failed_at(fs::path(made).parent_path(), failed ? failed : last_error())));
      }
    }
    // Opened before any new file is written, so the batches' flushes report every write-back error since.
    const folders::UniqueFd root_fd(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root_fd.get() < 0) return std::unexpected(left_as_they_were(failed_at(root_, last_error())));
    // Every new file is written, then all are flushed together, once the source has let go of what held
    // them (a downloaded archive is then never written out with them): all of them are on the disk
    // before the journal says committed, as when each was flushed before the next. Big saves are flushed
    // by batches as they are written.
    folders::FlushBatch batch(root_fd.get(), {std::numeric_limits<std::size_t>::max(), 1ULL << 30});
    contracts::Sha256Hasher hasher;
    written_.clear();
    written_.reserve(j_.writes.size());
    const auto flush_failed = [&](const folders::FlushBatch::Error& error) {
      return std::unexpected(left_as_they_were(failed_at(root_, error.code)));
    };
    for (std::size_t i = 0; i < j_.writes.size(); ++i) {
      const fs::path path = staged(i);
      std::error_code failed = step_error();
      if (!failed) {
        folders::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        std::uint64_t size = 0;
        if (fd.get() < 0) {
          failed = last_error();
        } else {
          // Each piece goes straight to the disk: no file is ever whole in memory.
          auto read = files.read(picked[i], [&](std::string_view piece) {
            if (auto written = folders::write_all(fd.get(), piece); !written) {
              failed = written.error();
              return false;
            }
            hasher.update(piece);
            size += piece.size();
            return true;
          });
          // The source's own refusal (an entry that doesn't check out) is the answer as it gave it.
          if (!read) return std::unexpected(std::move(read.error()));
          written_.push_back({j_.writes[i].path, size, hasher.finish()});
        }
        if (!failed) {
          if (auto added = batch.add(fd.release(), path, {}, size); !added) failed = added.error().code;
        }
      }
      if (failed) return std::unexpected(left_as_they_were(failed_at(path.parent_path(), failed)));
      if (batch.full()) {
        if (auto committed = batch.commit(); !committed) return flush_failed(committed.error());
      }
    }
    files.done_reading();
    if (auto finished = batch.finish(); !finished) return flush_failed(finished.error());
    for (const fs::path& dir : probe_dirs()) {
      const fs::path probe = dir / own_name('p', 0);
      std::error_code failed = step_error();
      if (!failed) {
        const folders::UniqueFd fd(
            open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0 || unlink(probe.c_str()) != 0) failed = last_error();
      }
      if (failed) return std::unexpected(left_as_they_were(failed_at(dir, failed)));
    }
    return flush();
  }

  // Each old file aside, each new one in, each removed one aside. Safe to run again: a write whose new
  // file is no longer staged is done.
  Done forward() {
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
  Done record_undo() {
    if (auto failed = step_error(); failed) return std::unexpected(errors::io_error(failed));
    j_.undoing = true;
    return write_journal();
  }

  // Puts back what `forward` moved and takes away what `stage` made, latest first. Every step is tried;
  // the first failure is answered and the journal stays for the next try. Folders above the root stay,
  // though the restore may have made them: a journal can't show they are still its own.
  Done undo() {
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
      if (const fs::path at = made_at(*made); at != *made) (void)rmdir(at.c_str());
    }
    if (auto failed = sync_changed_dirs(); failed) note(failed);
    if (first) return std::unexpected(*first);
    return {};
  }

  // After a failure while it ran: the saves back as they were, then the journal away. Past the commit the
  // undo is recorded first; when it can't be, or the undo fails, the journal stays and the next start
  // settles it.
  Done undo_after(const errors::CommandError& error) {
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
  [[nodiscard]] bool as_before() const {
    if (before_.empty()) return false;
    auto now = scan_save_folder(root_, j_.include, j_.exclude);
    return now && now->fingerprint == before_;
  }

  Done finish(SyncState* then) {
    const auto drop = [&](const fs::path& path) -> Done {
      if (auto failed = step_error(); failed) return std::unexpected(errors::io_error(failed));
      if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(errors::io_error(last_error()));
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
  [[nodiscard]] std::expected<std::string, errors::CommandError> fingerprint_now() {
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

  // A file this run wrote: its name and size, and its content's SHA-256 as it went to the disk.
  struct Written {
    std::string path;
    std::uint64_t size = 0;
    std::array<std::uint8_t, 32> content{};
  };

  const SaveSync& sync_;
  std::string slug_;
  RestoreJournal j_;
  fs::path root_;
  std::string before_;  // the scanned saves' fingerprint before a restore run here; empty when settling
  std::uint64_t steps_ = 0;
  std::vector<Written> written_;  // filled by `stage`, one per write once all are staged
  mutable std::optional<std::set<fs::path>> changed_dirs_;
  mutable std::optional<std::map<std::string, StagedFolder>> staged_folders_;
};

// The folder was moved (to another drive, a link left at its path): the restore's own files went with it,
// and it is settled where they are now. `root` is the location's root as a scan resolves it.
void follow_move(const SaveSync& sync, std::string_view game_slug, RestoreJournal& journal,
                 const fs::path& root) {
  if (!sane(journal) || fs::path(journal.root) == root) return;
  RestoreJournal moved = moved_to(journal, root);
  if (Restore(sync, game_slug, moved).carries_own_files()) journal = std::move(moved);
}

// Plans the restore into `j` and answers which of `files` it writes (the last of each name), checking
// every folder and target on the way; nothing is changed.
std::expected<std::vector<std::size_t>, errors::CommandError> plan(RestoreJournal& j,
                                                                   const LocalSaveScan& scan,
                                                                   const NewSaveFiles& files) {
  const fs::path root = scan.root;
  const auto fail = [](std::string reason) { return std::unexpected(left_as_they_were(std::move(reason))); };
  const auto read_fail = [](const fs::path& path, const std::error_code& error) {
    return std::unexpected(
        left_as_they_were(path.string() + " can't be read (" + errors::io_error_text(error) + ")"));
  };

  std::set<std::string> made;  // below the root, relative
  bool root_made = false;
  auto root_kind = entry_kind(root);
  if (!root_kind) return read_fail(root, root_kind.error());
  if (*root_kind == Kind::None) {
    std::vector<std::string> chain;
    for (fs::path dir = root; !dir.empty() && dir != dir.parent_path(); dir = dir.parent_path()) {
      auto kind = entry_kind(dir);
      if (!kind) return read_fail(dir, kind.error());
      if (*kind != Kind::None) {
        if (!is_dir_following(dir)) return fail(dir.string() + " isn't a folder");
        break;
      }
      chain.push_back(dir.string());
    }
    j.made_dirs.assign(chain.rbegin(), chain.rend());
    root_made = true;
  } else if (*root_kind != Kind::Dir) {
    // A root link to a folder was resolved by the scan: one here leads nowhere.
    return fail(root.string() + " isn't a folder");
  }

  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < files.count(); ++i) last[files.name(i)] = i;
  std::vector<std::size_t> picked;
  for (std::size_t i = 0; i < files.count(); ++i) {
    if (last[files.name(i)] != i) continue;
    const std::string& name = files.name(i);
    bool parent_made = root_made;
    for (std::size_t cut = name.find('/'); cut != std::string::npos; cut = name.find('/', cut + 1)) {
      const std::string part = name.substr(0, cut);
      const fs::path dir = root / part;
      if (last.contains(part)) return fail(dir.string() + " isn't a folder");
      if (made.contains(part)) {
        parent_made = true;
        continue;
      }
      if (parent_made) {
        made.insert(part);
        j.made_dirs.push_back(dir.string());
        continue;
      }
      auto kind = entry_kind(dir);
      if (!kind) return read_fail(dir, kind.error());
      if (auto why = not_a_folder(dir, *kind)) return fail(*why);
      if (*kind == Kind::None) {
        parent_made = true;
        made.insert(part);
        j.made_dirs.push_back(dir.string());
      }
    }
    bool replaces = false;
    if (!parent_made) {
      const fs::path path = root / name;
      auto kind = entry_kind(path);
      if (!kind) return read_fail(path, kind.error());
      if (*kind != Kind::None && *kind != Kind::File) return fail(path.string() + " isn't a file");
      replaces = *kind == Kind::File;
    }
    j.writes.push_back({name, replaces});
    picked.push_back(i);
  }
  for (const LocalSaveFile& file : scan.files) {
    if (!last.contains(file.path)) j.removes.push_back(file.path);
  }
  return picked;
}

}  // namespace

std::filesystem::path restore_journal_path(const std::filesystem::path& play_folder,
                                           std::string_view game_slug) {
  return play_folder / "restores" / (std::string(game_slug) + ".json");
}

std::expected<void, errors::CommandError> replace_save_files(const SaveSync& sync, std::string_view game_slug,
                                                             const LocalSaveLocation& location,
                                                             const LocalSaveScan& scan,
                                                             std::span<const UnpackedSaveFile> files,
                                                             SyncState* then) {
  return replace_save_files_with(sync, game_slug, location, scan, HeldSaveFiles(files), then);
}

std::expected<void, errors::CommandError> replace_save_files_with(
    const SaveSync& sync, std::string_view game_slug, const LocalSaveLocation& location,
    const LocalSaveScan& scan, const NewSaveFiles& files, SyncState* then) {
  RestoreJournal journal;
  journal.id = std::max<std::int64_t>(sync.clock().now_ms(), 0);
  journal.root = scan.root.lexically_normal().string();
  journal.include = location.include;
  journal.exclude = location.exclude;
  journal.marked = true;
  journal.staged_folders = true;
  journal.mark_number = kRestoreMarkNumber;
  if (then) journal.then = *then;
  auto picked = plan(journal, scan, files);
  if (!picked) return std::unexpected(std::move(picked.error()));
  Restore restore(sync, game_slug, std::move(journal), scan.fingerprint);
  return restore.run(files, *picked, then);
}

bool is_restore_file_name(std::string_view name) {
  if (!name.starts_with(kOwnPrefix)) return false;
  name.remove_prefix(kOwnPrefix.size());
  const std::size_t cut = name.find('-');
  if (cut == std::string_view::npos || !all_digits(name.substr(0, cut))) return false;
  name.remove_prefix(cut + 1);
  return !name.empty() && std::string_view("dnorpm").find(name.front()) != std::string_view::npos &&
         all_digits(name.substr(1));
}

std::expected<RestoreRecovery, errors::CommandError> recover_restore(const SaveSync& sync,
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
  return restore.settle();
}

std::expected<RestoreRecovery, errors::CommandError> give_up_restore(const SaveSync& sync,
                                                                     std::string_view game_slug) {
  auto settled = recover_restore(sync, game_slug);
  if (settled) return *settled;
  const fs::path path = restore_journal_path(sync.folder(), game_slug);
  if (!restore_waiting(sync.folder(), game_slug)) return RestoreRecovery::Nothing;
  const SyncState state = sync::load_sync_state(sync, game_slug);
  const SaveLocationResult where = location_of(sync, state);
  const auto* location = std::get_if<LocalSaveLocation>(&where);
  // The restore's folder, when the journal can be read: it is the one kept, and it must be in sight.
  std::optional<Restore> restore;
  fs::path root;
  if (auto text = folders::read_file(path); text && location) {
    if (auto journal = json::from_json_text<RestoreJournal>(*text)) {
      if (journal->mark_number > kRestoreMarkNumber) return std::unexpected(newer_restore());
      auto now = root_now(location->root);
      if (!now) return std::unexpected(cannot_keep_yet(location->root));
      follow_move(sync, game_slug, *journal, *now);
      if (sane(*journal)) {
        root = journal->root;
        restore.emplace(sync, game_slug, std::move(*journal));
        if (restore->out_of_reach_now()) return std::unexpected(cannot_keep_yet(location->root));
      }
    }
  }
  if (root.empty() && location) root = location->root;
  // The saves as they stand are kept, and backed up first: whatever the restore left there is the
  // player's to go back to.
  if (location) {
    auto scan = scan_save_folder(root, location->include, location->exclude);
    if (!scan) return std::unexpected(std::move(scan.error()));
    if (!scan->files.empty()) {
      auto backup = create_save_backup(backups_folder(sync.folder(), game_slug), *scan,
                                       BackupReason::BeforeRestore, sync.clock().now_ms());
      if (!backup) return std::unexpected(std::move(backup.error()));
    }
  }
  auto aside = set_aside(sync, game_slug, path, "was given up at your word");
  if (aside && restore) restore->drop_empty_leftovers();
  return aside;
}

bool restore_out_of_reach(const SaveSync& sync, std::string_view game_slug) {
  auto text = folders::read_file(restore_journal_path(sync.folder(), game_slug));
  if (!text) return false;
  auto journal = json::from_json_text<RestoreJournal>(*text);
  if (!journal) return false;
  const SaveLocationResult where = location_of(sync, sync::load_sync_state(sync, game_slug));
  const auto* location = std::get_if<LocalSaveLocation>(&where);
  if (!location) return false;
  auto root = root_now(location->root);
  if (!root) return true;
  follow_move(sync, game_slug, *journal, *root);
  if (!sane(*journal)) return false;
  return Restore(sync, game_slug, std::move(*journal)).out_of_reach_now();
}

bool restore_waiting(const fs::path& play_folder, std::string_view game_slug) {
  return entry_kind(restore_journal_path(play_folder, game_slug)).value_or(Kind::File) != Kind::None;
}

std::vector<std::string> restore_journal_slugs(const fs::path& play_folder) {
  std::vector<std::string> slugs;
  std::unique_ptr<DIR, DirCloser> dir(opendir((play_folder / "restores").c_str()));
  if (!dir) return slugs;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    // Only a game's journal: the folder may be its user's link, and what isn't ours is never read or
    // deleted.
    if (name.size() > 5 && name.ends_with(".json") &&
        contracts::encoding::is_slug(name.substr(0, name.size() - 5)))
      slugs.emplace_back(name.substr(0, name.size() - 5));
  }
  std::sort(slugs.begin(), slugs.end());
  return slugs;
}

void recover_restores(const SaveSync& sync) {
  for (const std::string& slug : restore_journal_slugs(sync.folder())) (void)recover_restore(sync, slug);
}

}  // namespace tarvel::saves
