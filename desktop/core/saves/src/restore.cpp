#include "tarvel/saves/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "restore_run.hpp"
#include "tarvel/errors/io_error.hpp"

namespace tarvel::saves {
namespace restoring {

errors::CommandError left_as_they_were(const std::string& reason) {
  return errors::CommandError::make("io", "The saves weren't replaced and are as they were: " + reason + ".");
}

std::string failed_at(const fs::path& path, const std::error_code& error) {
  return path.string() + " can't be written to (" + errors::io_error_text(error) + ")";
}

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

bool is_dir_following(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool below_or_at(const fs::path& path, const fs::path& top) {
  const auto [end, _] = std::mismatch(top.begin(), top.end(), path.begin(), path.end());
  return end == top.end();
}

Done Restore::run(const NewSaveFiles& files, const std::vector<std::size_t>& picked, SyncState* then) {
  if (auto marked = mark(); !marked) return marked;
  j_.folder = folder_identity(root_);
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

std::error_code Restore::step_error() {
  const auto& observer = sync_.restore_observer();
  const std::uint64_t done = steps_++;
  return observer ? observer(done) : std::error_code();
}

// Every folder whose entries the restore changes, found once: the journal's lists never change.
const std::set<fs::path>& Restore::changed_dirs() const {
  if (changed_dirs_) return *changed_dirs_;
  std::set<fs::path>& dirs = changed_dirs_.emplace();
  for (std::size_t i = 0; i < j_.writes.size(); ++i) dirs.insert(target(i).parent_path());
  for (std::size_t r = 0; r < j_.removes.size(); ++r) dirs.insert(removed(r).parent_path());
  for (const std::string& made : j_.made_dirs) dirs.insert(fs::path(made).parent_path());
  return dirs;
}

Done Restore::flush() {
  if (auto failed = step_error(); failed) return std::unexpected(errors::io_error(failed));
  if (auto failed = sync_changed_dirs(); failed) return std::unexpected(errors::io_error(failed));
  return {};
}

// Flushes every folder whose entries the restore changes, where it stands now: a folder staged whole is
// in its hidden place until the commit moves it. The first failure is answered; a folder not there
// (made by a later step, or taken away by an undo) is none.
std::error_code Restore::sync_changed_dirs() const {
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

}  // namespace restoring

using namespace restoring;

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

}  // namespace tarvel::saves
