#include "tarvel/install/swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "posix_fs.hpp"
#include "state_text.hpp"
#include "targets.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/folders/unique_fd.hpp"
#include "tarvel/install/game_lock.hpp"
#include "tarvel/install/kept_files.hpp"
#include "tarvel/install/safe_path.hpp"
#include "tarvel/json/codec.hpp"

namespace tarvel::install::swap {
namespace {

namespace fs = std::filesystem;
using errors::CoreError;

std::string backup_name(char letter, std::size_t index) {
  std::string name(1, letter);
  name += std::to_string(index);
  return name;
}

fs::path backup_file(const fs::path& game_dir, char letter, std::size_t index) {
  return backup_dir(game_dir) / backup_name(letter, index);
}

bool is_real_dir(const fs::path& path) {
  const auto kind = posix::entry_kind(path);
  return kind && *kind == posix::EntryKind::Dir;
}

// Moves whatever stands at `target` to `backup` in the backup folder; nothing there is nothing to do. A
// folder is never moved: it cannot be an old file of the build. `shown` names the target in a refusal.
Result<void> move_aside(const CheckedFolders::Place& target, const fs::path& shown, int backup_dir,
                        const std::string& backup) {
  if (target.dir < 0) return {};
  struct stat st {};
  if (::fstatat(target.dir, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(CoreError::io(posix::last_error()));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(CoreError::unsafe_path(shown.string() + " is a folder"));
  if (::renameat(target.dir, target.name.c_str(), backup_dir, backup.c_str()) != 0)
    return std::unexpected(CoreError::io(posix::last_error()));
  return {};
}

// Every folder from the game folder down to the target's parent: the entries a move changes, and the
// parents a prune may have changed.
void add_parents(std::set<fs::path>& dirs, const fs::path& game_dir, std::string_view relative) {
  fs::path dir = game_dir;
  dirs.insert(dir);
  const auto parts = split_relative(relative);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    dir /= std::string(parts[i]);
    dirs.insert(dir);
  }
}

// The folders whose entries a swap or a roll-back changed, each flushed once before the file that
// decides what the next start does (the state, or the journal's removal) is written or removed.
class ChangedDirs {
 public:
  // Every folder from `base` down to the parent of `relative` below it.
  void add_parents(const fs::path& base, std::string_view relative) {
    const auto slash = relative.rfind('/');
    std::string key = base.native();
    key += '\0';
    key += relative.substr(0, slash == std::string_view::npos ? 0 : slash);
    // A build's files share a few folders: each chain is walked once.
    if (seen_.insert(std::move(key)).second) swap::add_parents(dirs_, base, relative);
  }
  void add(fs::path dir) { dirs_.insert(std::move(dir)); }

  // Folders that a prune removed in the meantime have nothing left to flush, nor those whose place a new
  // file has taken since.
  [[nodiscard]] Result<void> flush() const {
    for (const auto& dir : dirs_) {
      if (auto synced = posix::sync_dir(dir); !synced &&
                                              synced.error() != std::errc::no_such_file_or_directory &&
                                              synced.error() != std::errc::not_a_directory) {
        return std::unexpected(CoreError::io(synced.error()));
      }
    }
    return {};
  }

 private:
  std::set<fs::path> dirs_;
  std::unordered_set<std::string> seen_;
};

// The journal as `journal_text` spells it, with `new_dirs` and `old_dirs` as its "newDirs" and
// "oldDirs", written as it is made: its new state carries the build's whole signed manifest, its ops a
// line or so per file.
Result<void> write_journal(const fs::path& path, const Journal& journal,
                           const std::vector<std::string>& new_dirs,
                           const std::vector<std::string>& old_dirs) {
  return write_by_pieces(path, [&](PieceText& text) -> Result<void> {
    auto& w = text.writer();
    w.begin_object();
    json::write_member(w, "swapId", journal.swap_id);
    w.key("ops");
    w.begin_array();
    for (const auto& op : journal.ops) {
      w.element();
      json::write_value(w, op);
      text.step();
    }
    w.end_array();
    w.key("removes");
    w.begin_array();
    for (const auto& remove : journal.removes) {
      w.element();
      w.string(remove);
      text.step();
    }
    w.end_array();
    w.key("newState");
    if (auto made = write_state_text(text, journal.new_state); !made) return made;
    json::write_member(w, "newDirs", new_dirs);
    json::write_member(w, "oldDirs", old_dirs);
    w.end_object();
    return {};
  });
}

class Swap {
 public:
  Swap(const fs::path& game_dir, const Journal& journal, std::optional<std::uint64_t> crash_after,
       const StepObserver& observer)
      : game_(game_dir), journal_(journal), crash_after_(crash_after), observer_(observer) {}

  Result<void> run() {
    if (auto checked = check_targets(); !checked) return checked;
    if (auto prepared = prepare_backup(); !prepared) return prepared;
    old_dirs_ = standing_old_dirs();
    if (auto written = write_journal(journal_path(game_), journal_, missing_parents(), old_dirs_); !written) {
      // Without a journal no recovery would ever take the fresh backup folder away.
      (void)posix::remove_tree(backup_dir(game_));
      return written;
    }
    if (auto synced = posix::sync_dir(game_ / kTarvelDir); !synced)
      return roll_back(CoreError::io(synced.error()));

    std::uint64_t steps = 0;
    for (std::size_t j = 0; j < journal_.removes.size(); ++j) {
      const auto& remove = journal_.removes[j];
      if (auto go = before_step(steps + 1); !go) return go;
      steps += 1;
      const auto target = folders_.place(remove, false);
      if (!target) return roll_back(target.error());
      if (auto moved = move_aside(*target, game_ / remove, backup_fd_->get(), backup_name('r', j)); !moved)
        return roll_back(moved.error());
      touch_parents(remove);
      prune_empty_parents(game_, remove);
      // The prune may have taken folders away.
      folders_.forget();
    }
    remove_old_dirs();
    for (std::size_t i = 0; i < journal_.ops.size(); ++i) {
      const auto& op = journal_.ops[i];
      const auto target = folders_.place(op.path, true);
      if (!target) return roll_back(target.error());
      if (auto go = before_step(steps + 1); !go) return go;
      if (auto moved = move_aside(*target, game_ / op.path, backup_fd_->get(), backup_name('o', i)); !moved)
        return roll_back(moved.error());
      steps += 2;
      if (auto go = before_step(steps); !go) return go;
      if (auto moved = move_in(op, *target); !moved) return roll_back(moved.error());
      touch_parents(op.path);
      if (touched_staged_.insert(op.staged.substr(0, op.staged.rfind('/'))).second)
        touched_.add((game_ / kTarvelDir / op.staged).parent_path());
    }
    if (auto go = before_step(steps + 1); !go) return go;
    // The moves must be on disk before the state that names the new build is.
    if (auto synced = touched_.flush(); !synced) return roll_back(synced.error());
    if (auto written = write_installed_state(game_, journal_.new_state); !written)
      return roll_back(written.error());
    if (auto synced = posix::sync_dir(game_ / kTarvelDir); !synced)
      return roll_back(CoreError::io(synced.error()));
    // Committed: what follows cannot fail, so an error the observer answers here is not used.
    if (observer_) (void)observer_(steps + 1);
    if (crash_after_ && steps + 2 > *crash_after_) return std::unexpected(CoreError::simulated_crash());
    finish_swap(game_);
    return {};
  }

 private:
  // The staged copy to the target, each reached through its open folder.
  Result<void> move_in(const SwapOp& op, const CheckedFolders::Place& target) {
    const auto staged = staged_.place(op.staged, false);
    if (!staged) return std::unexpected(staged.error());
    const auto missing = std::make_error_code(std::errc::no_such_file_or_directory);
    if (staged->dir < 0 || target.dir < 0) return std::unexpected(CoreError::io(missing));
    // As `check_inside`: the staged entry itself may not be a link either.
    struct stat st {};
    if (::fstatat(staged->dir, staged->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(CoreError::unsafe_path(op.staged + ": crosses a symlink"));
    if (::renameat(staged->dir, staged->name.c_str(), target.dir, target.name.c_str()) != 0)
      return std::unexpected(CoreError::io(posix::last_error()));
    return {};
  }

  void touch_parents(std::string_view relative) { touched_.add_parents(game_, relative); }

  Result<void> check_targets() {
    const fs::path tarvel = game_ / kTarvelDir;
    if (auto real = safe_path::check_real_dir(tarvel); !real) return real;
    if (auto real = safe_path::check_real_dir(tarvel / "staging"); !real) return real;
    for (const auto& remove : journal_.removes) {
      if (auto target = folders_.checked(remove); !target) return std::unexpected(target.error());
    }
    std::unordered_set<std::string_view> removes;
    for (const auto& op : journal_.ops) {
      if (auto target = folders_.checked(op.path); !target) {
        if (removes.empty()) removes.insert(journal_.removes.begin(), journal_.removes.end());
        if (!below_a_remove(op.path, removes)) return std::unexpected(target.error());
      }
    }
    return {};
  }

  // A file of the old build where a folder of the new one goes is moved aside before the folder is made;
  // the walk to it was checked with the removes.
  static bool below_a_remove(std::string_view path, const std::unordered_set<std::string_view>& removes) {
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (removes.contains(path.substr(0, slash))) return true;
    }
    return false;
  }

  // The journal's old folders that stand as real folders: the ones a roll back makes again.
  std::vector<std::string> standing_old_dirs() {
    std::vector<std::string> standing;
    for (const auto& dir : journal_.old_dirs) {
      const auto path = folders_.inside(dir);
      if (path && is_real_dir(*path)) standing.push_back(dir);
    }
    return standing;
  }

  // Deepest first, each only when empty: a folder still holding files the build doesn't list stays, and
  // a file of the new build that belongs in its place then fails to move in.
  void remove_old_dirs() {
    for (const auto& dir : old_dirs_) {
      const auto path = folders_.inside(dir);
      if (!path || !is_real_dir(*path) || !posix::remove_empty_dir(*path)) continue;
      touch_parents(dir);
    }
    folders_.forget();
  }

  // The parents of op targets that nothing stands at yet: the folders this swap is going to create.
  std::vector<std::string> missing_parents() const {
    std::vector<std::string> missing;
    std::set<std::string, std::less<>> seen;
    for (const auto& op : journal_.ops) {
      for (auto slash = op.path.find('/'); slash != std::string::npos; slash = op.path.find('/', slash + 1)) {
        auto parent = op.path.substr(0, slash);
        if (seen.contains(parent)) continue;
        if (!posix::something_at(game_ / parent)) missing.push_back(parent);
        seen.insert(std::move(parent));
      }
    }
    return missing;
  }

  // A stale backup folder could otherwise be renamed over a file this swap never reached.
  Result<void> prepare_backup() {
    const fs::path backup = backup_dir(game_);
    if (auto made = posix::make_dirs(game_ / kTarvelDir); !made)
      return std::unexpected(CoreError::io(made.error()));
    if (auto removed = posix::remove_tree(backup); !removed)
      return std::unexpected(CoreError::io(removed.error()));
    if (auto made = posix::make_dirs(backup); !made) return std::unexpected(CoreError::io(made.error()));
    touched_.add(backup);
    backup_fd_.emplace(::open(backup.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!backup_fd_->ok()) return std::unexpected(CoreError::io(posix::last_error()));
    return {};
  }

  // The point before step `step`: announced to the observer, where a simulated crash stops (leaving
  // everything for the next recovery) and where an error the observer answers fails the step.
  Result<void> before_step(std::uint64_t step) const {
    if (observer_) {
      if (const auto injected = observer_(step - 1)) return roll_back(CoreError::io(injected));
    }
    if (crash_after_ && step > *crash_after_) return std::unexpected(CoreError::simulated_crash());
    return {};
  }

  std::unexpected<CoreError> roll_back(CoreError error) const {
    (void)recover_swap(game_);
    return std::unexpected(std::move(error));
  }

  const fs::path& game_;
  const Journal& journal_;
  std::optional<std::uint64_t> crash_after_;
  const StepObserver& observer_;
  ChangedDirs touched_;
  std::unordered_set<std::string> touched_staged_;  ///< parents of the staged copies already in `touched_`
  std::optional<folders::UniqueFd> backup_fd_;      ///< the fresh backup folder, open
  std::vector<std::string> old_dirs_;               ///< the journal's "oldDirs"
  CheckedFolders folders_{game_};
  CheckedFolders staged_{game_ / kTarvelDir};
};

}  // namespace

fs::path journal_path(const fs::path& game_dir) {
  return game_dir / kTarvelDir / "journal.json";
}

fs::path backup_dir(const fs::path& game_dir) {
  return game_dir / kTarvelDir / "backup";
}

std::string journal_text(const Journal& journal) {
  return json::to_indented_text(journal);
}

std::expected<Journal, std::string> parse_journal(std::string_view text) {
  auto journal = json::from_json_text<Journal>(text);
  if (!journal) return std::unexpected(journal.error().text());
  return std::move(*journal);
}

std::uint64_t swap_step_count(const Journal& journal) {
  return journal.removes.size() + 2 * journal.ops.size() + 2;
}

Result<void> commit_swap(const fs::path& game_dir, const Journal& journal,
                         std::optional<std::uint64_t> crash_after, const StepObserver& observer) {
  return Swap(game_dir, journal, crash_after, observer).run();
}

Result<RecoveryOutcome> recover_swap(const fs::path& game_dir, std::stop_token stop) {
  // A ".tarvel" that is a link is not ours to act on.
  if (const auto kind = posix::entry_kind(game_dir / kTarvelDir); kind && *kind == posix::EntryKind::Link) {
    return RecoveryOutcome::Nothing;
  }
  // A kill in the middle of writing the journal or the state leaves its temporary file behind.
  folders::remove_ended_temporaries(game_dir / kTarvelDir, folders::FolderLink::Refuse);
  const auto text = folders::read_file(journal_path(game_dir), kMaxStateFileBytes);
  if (!text) {
    if (text.error() != std::errc::no_such_file_or_directory)
      return std::unexpected(CoreError::io(text.error()));
    // A kill between making the backup folder and writing the journal leaves the folder behind; backups
    // go before the journal, so without one nothing in it is needed.
    if (is_real_dir(game_dir / kTarvelDir)) (void)posix::remove_tree(backup_dir(game_dir));
    return RecoveryOutcome::Nothing;
  }
  const auto journal = parse_journal(*text);
  if (!journal) {
    finish_swap(game_dir);
    return RecoveryOutcome::Nothing;
  }
  if (read_state_swap_id(game_dir) == journal->swap_id) {
    finish_swap(game_dir);
    return RecoveryOutcome::Committed;
  }

  // Everything put back must be on the disk before the journal that could redo it goes.
  ChangedDirs changed;
  const fs::path tarvel = game_dir / kTarvelDir;
  for (std::size_t i = journal->ops.size(); i-- > 0;) {
    if (stop.stop_requested()) return std::unexpected(CoreError::paused());
    const auto& op = journal->ops[i];
    const fs::path backup = backup_file(game_dir, 'o', i);
    const bool at_backup = posix::something_at(backup);
    const auto target = checked_target(game_dir, op.path);
    const auto staged = staged_target(game_dir, op.staged);
    // A backup is only ever given up once it is back in place.
    if (!target && at_backup) return std::unexpected(target.error());
    if (!staged && at_backup) return std::unexpected(staged.error());
    if (!target || !staged) continue;
    bool moved_back = false;
    // What stands at the target is the new file unless its staged copy is still there, or the old file
    // was never moved aside; the swap moves no folder in.
    const auto at_target = posix::entry_kind(*target);
    const bool file_at_target =
        !at_target || (*at_target != posix::EntryKind::None && *at_target != posix::EntryKind::Dir);
    if (file_at_target && !posix::something_at(*staged) && !(op.had_old && !at_backup)) {
      if (auto made = posix::make_dirs(staged->parent_path()); !made)
        return std::unexpected(CoreError::io(made.error()));
      if (auto moved = posix::rename_over(*target, *staged); !moved)
        return std::unexpected(CoreError::io(moved.error()));
      moved_back = true;
      changed.add_parents(tarvel, op.staged);
    }
    if (at_backup) {
      if (auto moved = posix::rename_over(backup, *target); !moved)
        return std::unexpected(CoreError::io(moved.error()));
    } else if (moved_back) {
      prune_empty_parents(game_dir, op.path);
    }
    if (at_backup || moved_back) changed.add_parents(game_dir, op.path);
  }
  for (std::size_t j = journal->removes.size(); j-- > 0;) {
    if (stop.stop_requested()) return std::unexpected(CoreError::paused());
    const fs::path backup = backup_file(game_dir, 'r', j);
    if (!posix::something_at(backup)) continue;
    const auto target = prepared_target(game_dir, journal->removes[j]);
    if (!target) return std::unexpected(target.error());
    // Folders the swap made there for a new build's files, which have gone back to staging.
    (void)posix::remove_empty_folders(*target);
    if (auto moved = posix::rename_over(backup, *target); !moved)
      return std::unexpected(CoreError::io(moved.error()));
    changed.add_parents(game_dir, journal->removes[j]);
  }
  // Folders of the old build the swap took away, parents first; failures are left, as they cost no file.
  for (auto dir = journal->old_dirs.rbegin(); dir != journal->old_dirs.rend(); ++dir) {
    const auto path = checked_target(game_dir, *dir);
    if (path && !posix::something_at(*path) && safe_path::create_dir_inside(game_dir, *dir))
      changed.add_parents(game_dir, *dir);
  }
  // Folders made for a target the swap never moved a file into are pruned by nothing above; a first
  // install would then find its game folder not empty.
  for (auto dir = journal->new_dirs.rbegin(); dir != journal->new_dirs.rend(); ++dir) {
    const auto path = checked_target(game_dir, *dir);
    if (path && is_real_dir(*path) && posix::remove_empty_dir(*path)) changed.add_parents(game_dir, *dir);
  }
  if (auto flushed = changed.flush(); !flushed) return std::unexpected(flushed.error());
  finish_swap(game_dir);
  return RecoveryOutcome::RolledBack;
}

void finish_swap(const fs::path& game_dir) {
  if (!is_real_dir(game_dir / kTarvelDir)) return;
  (void)posix::remove_tree(backup_dir(game_dir));
  (void)posix::remove_tree(journal_path(game_dir));
}

void prune_empty_parents(const fs::path& game_dir, std::string_view relative) {
  for (auto slash = relative.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = relative.rfind('/', slash - 1)) {
    const auto parent = relative.substr(0, slash);
    // Never through a link: the folder must be reached inside the game folder and be a real one.
    const auto dir = safe_path::check_inside(game_dir, parent);
    if (!dir || !is_real_dir(*dir) || !posix::remove_empty_dir(*dir)) return;
  }
}

}  // namespace tarvel::install::swap

namespace tarvel::install {

namespace {

constexpr std::string_view kDiscardMark = "discard-staging";

// The game folder of a job that stages a download; none for an uninstall, or for a slug that could
// reach outside the library.
std::optional<std::filesystem::path> staging_game_dir(const frontend::Job& job) {
  if (job.kind == frontend::JobKind::Uninstall || !contracts::encoding::is_slug(job.game_slug))
    return std::nullopt;
  return job.library / job.game_slug;
}

void discard_staging_at(const std::filesystem::path& game_dir) {
  if (!safe_path::check_real_dir(game_dir)) return;
  // Another process working on the folder owns its staging and its swap; a folder that can't be locked
  // is left as it is.
  const auto lock = try_lock_game_folder(game_dir, false);
  if (!lock || !*lock) return;
  (void)swap::recover_swap(game_dir);
  const auto tarvel = game_dir / kTarvelDir;
  const auto kind = posix::entry_kind(tarvel);
  if (!kind || *kind == posix::EntryKind::None) return;
  if (*kind == posix::EntryKind::Dir) {
    // The mark goes last, and only once the staging's removal is on the disk: a kill or a power cut
    // before it leaves the rest of the staging for the next start.
    if (posix::remove_tree(tarvel / "staging") && posix::sync_dir(tarvel))
      (void)posix::remove_tree(tarvel / std::string(kDiscardMark));
  }
  // What an uninstall kept in a folder where the game was installed before stays told.
  if (!state_file_exists(game_dir) && !read_kept_files(game_dir)) {
    // remove_tree unlinks a link without entering it.
    (void)posix::remove_tree(tarvel);
    (void)posix::remove_empty_dir(game_dir);
  }
}

bool marked_for_discard(const std::filesystem::path& game_dir) {
  const auto kind = posix::entry_kind(game_dir / kTarvelDir / std::string(kDiscardMark));
  return kind && *kind == posix::EntryKind::File;
}

}  // namespace

void discard_staging(const frontend::Job& job) {
  if (const auto game_dir = staging_game_dir(job)) discard_staging_at(*game_dir);
}

Result<void> mark_staging_for_discard(const frontend::Job& job) {
  const auto game_dir = staging_game_dir(job);
  if (!game_dir) return {};
  const auto tarvel = *game_dir / kTarvelDir;
  if (!safe_path::check_real_dir(*game_dir) || !safe_path::check_real_dir(tarvel) ||
      !swap::is_real_dir(tarvel / "staging"))
    return {};
  // The cancel is saved only after this: the mark must already be on the disk for a start after a kill
  // or a power cut to find it.
  if (auto written = folders::write_file_atomic(tarvel / std::string(kDiscardMark), std::string_view(),
                                                folders::FolderLink::Refuse);
      !written)
    return std::unexpected(errors::CoreError::io(written.error()));
  if (auto synced = posix::sync_dir(tarvel); !synced)
    return std::unexpected(errors::CoreError::io(synced.error()));
  return {};
}

void recover_library(std::span<const std::filesystem::path> libraries, std::stop_token stop,
                     const download::RecoveryWatch& watch) {
  // The folders to put back are all known before the first is: a big one takes seconds, and the page
  // says meanwhile which games wait for it.
  std::vector<std::filesystem::path> interrupted;
  // Games whose job was cancelled while a start's recovery ran, and that recovery was stopped first.
  std::vector<std::filesystem::path> marked;
  for (const auto& library : libraries) {
    if (stop.stop_requested()) return;
    const auto names = posix::list_names(library);
    if (!names) continue;
    for (const auto& name : *names) {
      if (stop.stop_requested()) return;
      auto game_dir = library / name;
      const auto kind = posix::entry_kind(game_dir);
      if (!kind || *kind != posix::EntryKind::Dir) continue;
      folders::remove_ended_temporaries(game_dir / kTarvelDir, folders::FolderLink::Refuse);
      if (marked_for_discard(game_dir)) marked.push_back(game_dir);
      if (posix::something_at(swap::journal_path(game_dir)) ||
          posix::something_at(swap::backup_dir(game_dir)))
        interrupted.push_back(std::move(game_dir));
    }
  }
  if (watch.found) watch.found(interrupted);
  for (const auto& game_dir : interrupted) {
    if (stop.stop_requested()) return;
    // A swap that another launcher process is running is not interrupted; it is not ours to settle.
    if (const auto lock = try_lock_game_folder(game_dir, false); lock && *lock)
      (void)swap::recover_swap(game_dir, stop);
    if (stop.stop_requested()) return;
    if (watch.passed) watch.passed(game_dir);
  }
  for (const auto& game_dir : marked) {
    if (stop.stop_requested()) return;
    discard_staging_at(game_dir);
  }
}

}  // namespace tarvel::install
