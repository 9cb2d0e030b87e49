#include "tarvel/saves/restore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include "dir_closer.hpp"
#include "tarvel/clock/time_text.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/errors/io_error.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/entries.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/folders/unique_fd.hpp"
#include "tarvel/folders/write_all.hpp"
#include "tarvel/json/codec.hpp"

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

bool stands_at(const fs::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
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

// A journal read back is outside input: every path it names must stay at or below its root.
bool sane(const RestoreJournal& j) {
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

// One restore, run or settled from its journal. Every step that changes the disk is counted and first
// offered to the sync's observer.
class Restore {
 public:
  Restore(const SaveSync& sync, std::string_view game_slug, RestoreJournal journal)
      : sync_(sync), slug_(game_slug), j_(std::move(journal)), root_(j_.root) {}

  Done run(std::span<const UnpackedSaveFile> files, const std::vector<std::size_t>& picked, SyncState* then) {
    if (auto written = write_journal(); !written) return written;
    if (auto staged = stage(files, picked); !staged) return undo_after(staged.error());
    j_.committed = true;
    if (auto committed = step_error(); committed) {
      j_.committed = false;
      return undo_after(errors::io_error(committed));
    }
    if (auto written = write_journal(); !written) {
      j_.committed = false;
      return undo_after(written.error());
    }
    if (auto moved = forward(); !moved) return undo_after(moved.error());
    if (auto finished = finish(then); !finished) return finished;
    // Done: a journal that stays is finished again, to the same end, by the next run.
    (void)remove_journal();
    return {};
  }

  // Finishes a committed restore, undoes any other.
  std::expected<RestoreRecovery, errors::CommandError> settle() {
    if (j_.committed) {
      if (auto moved = forward(); moved) {
        if (auto finished = finish(nullptr); !finished) return std::unexpected(finished.error());
        if (auto removed = remove_journal(); !removed) return std::unexpected(removed.error());
        return RestoreRecovery::Finished;
      }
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
    return RestoreRecovery::Undone;
  }

 private:
  std::error_code step_error() {
    const auto& observer = sync_.restore_observer();
    const std::uint64_t done = steps_++;
    return observer ? observer(done) : std::error_code();
  }

  [[nodiscard]] std::string own_name(char letter, std::size_t index) const {
    return std::string(kOwnPrefix) + std::to_string(j_.id) + "-" + letter + std::to_string(index);
  }
  [[nodiscard]] fs::path target(std::size_t i) const { return root_ / j_.writes[i].path; }
  [[nodiscard]] fs::path staged(std::size_t i) const { return target(i).parent_path() / own_name('n', i); }
  [[nodiscard]] fs::path aside(std::size_t i) const { return target(i).parent_path() / own_name('o', i); }
  [[nodiscard]] fs::path removed(std::size_t r) const { return root_ / j_.removes[r]; }
  [[nodiscard]] fs::path removed_aside(std::size_t r) const {
    return removed(r).parent_path() / own_name('r', r);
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

  // Every folder whose entries the restore changes.
  [[nodiscard]] std::set<fs::path> changed_dirs() const {
    std::set<fs::path> dirs;
    for (std::size_t i = 0; i < j_.writes.size(); ++i) dirs.insert(target(i).parent_path());
    for (std::size_t r = 0; r < j_.removes.size(); ++r) dirs.insert(removed(r).parent_path());
    for (const std::string& made : j_.made_dirs) dirs.insert(fs::path(made).parent_path());
    return dirs;
  }

  Done flush() {
    if (auto failed = step_error(); failed) return std::unexpected(errors::io_error(failed));
    for (const fs::path& dir : changed_dirs()) {
      if (auto synced = sync_dir(dir); !synced && synced.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(errors::io_error(synced.error()));
      }
    }
    return {};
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

  Done remove_journal() {
    if (auto failed = step_error(); failed) return std::unexpected(errors::io_error(failed));
    const fs::path path = journal_path();
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errors::io_error(last_error()));
    if (auto synced = sync_dir(path.parent_path()); !synced)
      return std::unexpected(errors::io_error(synced.error()));
    return {};
  }

  // The new files under their hidden names, flushed; the player's files are not touched yet.
  Done stage(std::span<const UnpackedSaveFile> files, const std::vector<std::size_t>& picked) {
    for (const std::string& dir : j_.made_dirs) {
      const auto failed = step_error();
      if (failed || (mkdir(dir.c_str(), 0755) != 0 && !(errno == EEXIST && entry_kind(dir) == Kind::Dir))) {
        return std::unexpected(
            left_as_they_were(failed_at(fs::path(dir).parent_path(), failed ? failed : last_error())));
      }
    }
    for (std::size_t i = 0; i < j_.writes.size(); ++i) {
      const fs::path path = staged(i);
      std::error_code failed = step_error();
      if (!failed) {
        const folders::UniqueFd fd(
            open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
          failed = last_error();
        } else if (auto written = folders::write_all(fd.get(), files[picked[i]].bytes); !written) {
          failed = written.error();
        } else if (fsync(fd.get()) != 0) {
          failed = last_error();
        }
      }
      if (failed) return std::unexpected(left_as_they_were(failed_at(path.parent_path(), failed)));
    }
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
    for (std::size_t i = 0; i < j_.writes.size(); ++i) {
      if (!stands_at(staged(i))) continue;
      if (j_.writes[i].replaces && stands_at(target(i)) && !stands_at(aside(i))) {
        const auto failed = step_error();
        if (failed || rename(target(i).c_str(), aside(i).c_str()) != 0)
          return std::unexpected(left_as_they_were(failed_at(target(i), failed ? failed : last_error())));
      }
      const auto failed = step_error();
      if (failed || rename(staged(i).c_str(), target(i).c_str()) != 0)
        return std::unexpected(left_as_they_were(failed_at(target(i), failed ? failed : last_error())));
    }
    for (std::size_t r = 0; r < j_.removes.size(); ++r) {
      if (!stands_at(removed(r)) || stands_at(removed_aside(r))) continue;
      const auto failed = step_error();
      if (failed || rename(removed(r).c_str(), removed_aside(r).c_str()) != 0)
        return std::unexpected(left_as_they_were(failed_at(removed(r), failed ? failed : last_error())));
    }
    return flush();
  }

  // Puts back what `forward` moved and takes away what `stage` made, latest first. Every step is tried;
  // the first failure is answered and the journal stays for the next try.
  Done undo() {
    std::optional<errors::CommandError> first;
    const auto note = [&] {
      if (!first) first = errors::io_error(last_error());
    };
    for (std::size_t r = j_.removes.size(); r-- > 0;) {
      if (stands_at(removed_aside(r)) && rename(removed_aside(r).c_str(), removed(r).c_str()) != 0) note();
    }
    for (std::size_t i = j_.writes.size(); i-- > 0;) {
      if (stands_at(aside(i))) {
        if (rename(aside(i).c_str(), target(i).c_str()) != 0) note();
      } else if (j_.committed && !j_.writes[i].replaces && !stands_at(staged(i))) {
        // Moved in where no file stood before.
        if (unlink(target(i).c_str()) != 0 && errno != ENOENT) note();
      }
      if (unlink(staged(i).c_str()) != 0 && errno != ENOENT) note();
    }
    for (const fs::path& dir : probe_dirs()) (void)unlink((dir / own_name('p', 0)).c_str());
    for (auto made = j_.made_dirs.rbegin(); made != j_.made_dirs.rend(); ++made) (void)rmdir(made->c_str());
    for (const fs::path& dir : changed_dirs()) (void)sync_dir(dir);
    if (first) return std::unexpected(*first);
    return {};
  }

  // After a failure while it ran: the saves back as they were, then the journal away.
  // When the undo fails too, the journal stays and the next start tries again.
  Done undo_after(const errors::CommandError& error) {
    if (undo()) (void)remove_journal();
    return std::unexpected(error);
  }

  Done finish(SyncState* then) {
    for (std::size_t i = 0; i < j_.writes.size(); ++i) {
      if (!j_.writes[i].replaces) continue;
      if (auto failed = step_error(); failed) return std::unexpected(errors::io_error(failed));
      (void)unlink(aside(i).c_str());
    }
    for (std::size_t r = 0; r < j_.removes.size(); ++r) {
      if (auto failed = step_error(); failed) return std::unexpected(errors::io_error(failed));
      (void)unlink(removed_aside(r).c_str());
    }
    if (auto flushed = flush(); !flushed) return flushed;
    if (j_.then) {
      auto rescan = scan_save_folder(root_, j_.include, j_.exclude);
      if (!rescan) return std::unexpected(rescan.error());
      SyncState state = *j_.then;
      state.synced_fingerprint = rescan->fingerprint;
      if (auto failed = step_error(); failed) return std::unexpected(errors::io_error(failed));
      if (auto stored = sync::store_sync_state(sync_, slug_, state); !stored) return stored;
      // On the disk before the journal goes, or a power cut could keep the files and lose their state.
      if (auto synced = sync_dir(sync::sync_state_path(sync_.folder(), slug_).parent_path()); !synced)
        return std::unexpected(errors::io_error(synced.error()));
      if (then) *then = std::move(state);
    }
    return {};
  }

  const SaveSync& sync_;
  std::string slug_;
  RestoreJournal j_;
  fs::path root_;
  std::uint64_t steps_ = 0;
};

// Plans the restore into `j` and answers which of `files` it writes (the last of each name), checking
// every folder and target on the way; nothing is changed.
std::expected<std::vector<std::size_t>, errors::CommandError> plan(RestoreJournal& j,
                                                                   const LocalSaveScan& scan,
                                                                   std::span<const UnpackedSaveFile> files) {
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
  for (std::size_t i = 0; i < files.size(); ++i) last[files[i].name] = i;
  std::vector<std::size_t> picked;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (last[files[i].name] != i) continue;
    const std::string& name = files[i].name;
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
  RestoreJournal journal;
  journal.id = std::max<std::int64_t>(sync.clock().now_ms(), 0);
  journal.root = scan.root.lexically_normal().string();
  journal.include = location.include;
  journal.exclude = location.exclude;
  if (then) journal.then = *then;
  auto picked = plan(journal, scan, files);
  if (!picked) return std::unexpected(std::move(picked.error()));
  Restore restore(sync, game_slug, std::move(journal));
  return restore.run(files, *picked, then);
}

std::expected<RestoreRecovery, errors::CommandError> recover_restore(const SaveSync& sync,
                                                                     std::string_view game_slug) {
  const fs::path path = restore_journal_path(sync.folder(), game_slug);
  auto text = folders::read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return RestoreRecovery::Nothing;
    return std::unexpected(errors::io_error(text.error()));
  }
  auto journal = json::from_json_text<RestoreJournal>(*text);
  if (!journal || !sane(*journal)) {
    // Nothing can be settled by a journal that can't be read; the saves' backup stays.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errors::io_error(last_error()));
    return RestoreRecovery::Nothing;
  }
  Restore restore(sync, game_slug, std::move(*journal));
  return restore.settle();
}

void recover_restores(const SaveSync& sync) {
  const fs::path folder = sync.folder() / "restores";
  std::vector<std::string> slugs;
  {
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir) return;
    while (const dirent* entry = readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      // Only a game's journal: the folder may be its user's link, and what isn't ours is never read or
      // deleted.
      if (name.size() > 5 && name.ends_with(".json") &&
          contracts::encoding::is_slug(name.substr(0, name.size() - 5)))
        slugs.emplace_back(name.substr(0, name.size() - 5));
    }
  }
  std::sort(slugs.begin(), slugs.end());
  for (const std::string& slug : slugs) (void)recover_restore(sync, slug);
}

}  // namespace tarvel::saves
