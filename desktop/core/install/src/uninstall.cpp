#include "tarvel/install/uninstall.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "posix_fs.hpp"
#include "targets.hpp"
#include "tarvel/errors/io_error.hpp"
#include "tarvel/install/kept_files.hpp"
#include "tarvel/install/safe_path.hpp"
#include "tarvel/install/swap.hpp"

namespace tarvel::install {
namespace {

namespace fs = std::filesystem;
using errors::CoreError;
using posix::EntryKind;

std::size_t depth_of(std::string_view relative) {
  return static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/'));
}

// Adds every folder above `path` (not `path` itself) to `folders`.
void add_parents(std::string_view path, std::vector<std::string_view>& folders) {
  for (auto slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    folders.push_back(path.substr(0, slash));
  }
}

// Why the entry at `path` could not be unlinked whatever its folder allows: immutable or append-only.
std::error_code entry_blocked(const fs::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0)
    return posix::last_error();
  const auto fixed = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  if ((stx.stx_attributes & stx.stx_attributes_mask & fixed) != 0)
    return std::make_error_code(std::errc::operation_not_permitted);
  return {};
}

// Why nothing could be unlinked from `dir`: no write or search permission for this process (a read-only
// folder, a read-only file system), or the folder is immutable or append-only.
std::error_code folder_blocked(const fs::path& dir) {
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return posix::last_error();
  return entry_blocked(dir);
}

// A sticky folder lets only the owner of an entry, or of the folder, unlink it.
bool sticky_blocks(const fs::path& dir, const fs::path& path) {
  const auto euid = ::geteuid();
  if (euid == 0) return false;
  struct stat dir_st {};
  struct stat st {};
  if (::lstat(dir.c_str(), &dir_st) != 0 || (dir_st.st_mode & S_ISVTX) == 0) return false;
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid != euid && dir_st.st_uid != euid;
}

CoreError cannot_remove(const fs::path& path, const std::error_code& error) {
  return CoreError::io("cannot remove " + path.string() + ": " + errors::io_error_text(error));
}

// The manifest's files that stand in the game folder, each as the walk from the game folder reaches it.
struct Present {
  std::string_view relative;
  fs::path path;
};

// Checks, before a file is deleted, that every file of the build that stands there can be: a game that
// fails half-way would stay listed and no longer start.
Result<std::vector<Present>> removable_files(const fs::path& game_dir,
                                             const contracts::BuildManifest& manifest,
                                             const download::JobControl& control) {
  std::vector<Present> present;
  std::map<fs::path, std::error_code> folders;
  for (const auto& file : manifest.files) {
    if (auto stop = control.stop_error()) return std::unexpected(*stop);
    auto target = safe_path::check_inside(game_dir, file.path);
    if (!target) continue;
    const auto kind = posix::entry_kind(*target);
    if (!kind || *kind == EntryKind::None || *kind == EntryKind::Dir || *kind == EntryKind::Link) continue;
    const auto dir = target->parent_path();
    auto [known, fresh] = folders.try_emplace(dir);
    if (fresh) known->second = folder_blocked(dir);
    if (known->second) return std::unexpected(cannot_remove(*target, known->second));
    if (const auto blocked = entry_blocked(*target)) return std::unexpected(cannot_remove(*target, blocked));
    if (sticky_blocks(dir, *target))
      return std::unexpected(
          cannot_remove(*target, std::make_error_code(std::errc::operation_not_permitted)));
    present.push_back({file.path, std::move(*target)});
  }
  return present;
}

// Flushes each folder once; a folder gone since has nothing left to flush.
Result<void> flush_folders(const std::set<fs::path>& dirs) {
  for (const auto& dir : dirs) {
    if (auto synced = posix::sync_dir(dir); !synced && synced.error() != std::errc::no_such_file_or_directory)
      return std::unexpected(CoreError::io(synced.error()));
  }
  return {};
}

// Deletes the manifest's files and then every folder the build made (its empty folders and the folders
// above them and above its files) once emptied, deepest first. A file's place holding a folder or a
// link, or a way down that crosses a link, is left alone. Every folder changed is flushed before it
// returns: the state goes after it, and must never reach the disk before the files' removal does.
Result<std::uint64_t> remove_build(const fs::path& game_dir, const contracts::BuildManifest& manifest,
                                   const download::JobControl& control, download::ProgressTracker& tracker) {
  auto present = removable_files(game_dir, manifest, control);
  if (!present) return std::unexpected(present.error());
  std::uint64_t removed = 0;
  std::set<fs::path> changed;
  std::vector<std::string_view> folders;
  for (const auto& folder : manifest.empty_dirs) {
    folders.push_back(folder);
    add_parents(folder, folders);
  }
  auto next = present->begin();
  for (const auto& file : manifest.files) {
    if (auto stop = control.stop_error()) {
      // What was deleted stays deleted, and is on the disk before the pause or cancel is told.
      (void)flush_folders(changed);
      return std::unexpected(*stop);
    }
    if (next != present->end() && next->relative.data() == file.path.data()) {
      if (::unlink(next->path.c_str()) == 0) {
        changed.insert(next->path.parent_path());
        ++removed;
      } else if (errno != ENOENT) {
        const auto error = posix::last_error();
        (void)flush_folders(changed);
        return std::unexpected(cannot_remove(next->path, error));
      }
      ++next;
    }
    if (safe_path::check_inside(game_dir, file.path)) add_parents(file.path, folders);
    tracker.add_done(file.size);
    tracker.emit();
  }
  // Deepest first; equal paths side by side so each is tried once.
  std::sort(folders.begin(), folders.end(), [](std::string_view a, std::string_view b) {
    const auto da = depth_of(a);
    const auto db = depth_of(b);
    return da != db ? da > db : a < b;
  });
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const auto folder : folders) {
    const auto dir = safe_path::check_inside(game_dir, folder);
    if (!dir) continue;
    if (const auto kind = posix::entry_kind(*dir); kind && *kind == EntryKind::Dir) {
      if (posix::remove_empty_dir(*dir)) {
        changed.erase(*dir);
        changed.insert(dir->parent_path());
      }
    }
  }
  tracker.flush();
  if (auto flushed = flush_folders(changed); !flushed) return std::unexpected(flushed.error());
  return removed;
}

// Everything in ".tarvel" but the kept record.
Result<void> clear_launcher_folder(const fs::path& tarvel) {
  const auto names = posix::list_names(tarvel);
  if (!names) return std::unexpected(CoreError::io(names.error()));
  for (const auto& name : *names) {
    if (name == kept_files_path({}).filename()) continue;
    if (auto removed = posix::remove_tree(tarvel / name); !removed)
      return std::unexpected(CoreError::io(removed.error()));
  }
  return {};
}

}  // namespace

Result<UninstallReport> uninstall_game(const fs::path& game_dir, const contracts::TrustedKeyMap& keys,
                                       const download::JobControl& control,
                                       download::ProgressTracker& tracker) {
  if (auto real = safe_path::check_real_dir(game_dir); !real) return std::unexpected(real.error());
  UninstallReport report;
  if (const auto kind = posix::entry_kind(game_dir); !kind || *kind == EntryKind::None) return report;
  if (auto recovered = swap::recover_swap(game_dir); !recovered) return std::unexpected(recovered.error());

  const fs::path tarvel = game_dir / kTarvelDir;
  auto state = read_installed_state(game_dir, keys);
  if (state) {
    const auto& manifest = state->manifest;
    tracker.set_build_id(state->state.build_id);
    tracker.set_phase(frontend::ProgressPhase::Uninstalling, 0, manifest.total_size);
    auto removed = remove_build(game_dir, manifest, control, tracker);
    if (!removed) return std::unexpected(removed.error());
    report.files_removed = *removed;
    report.state_trusted = true;
  } else if (state.error().kind() == errors::CoreErrorKind::NotInstalled) {
    const auto kind = posix::entry_kind(tarvel);
    if (!kind || *kind != EntryKind::Dir) return std::unexpected(CoreError::not_installed());
  } else if (state.error().kind() != errors::CoreErrorKind::StateUnreadable) {
    return std::unexpected(state.error());
  }

  const auto kind = posix::entry_kind(tarvel);
  if (!kind) return std::unexpected(CoreError::io(kind.error()));
  if (*kind == EntryKind::File || *kind == EntryKind::Other) {
    // Deleting a folder tree: a plain file in its place is not ours to delete.
    return std::unexpected(CoreError::io(std::make_error_code(std::errc::not_a_directory)));
  }
  // The record a later install reads holds every entry; the report lists the first of them.
  auto left = list_leftovers(game_dir, std::numeric_limits<std::size_t>::max());
  report.leftovers.assign(left.begin(),
                          left.begin() + static_cast<std::ptrdiff_t>(std::min(left.size(), kMaxLeftovers)));
  if (left.empty()) {
    if (auto removed = posix::remove_tree(tarvel); !removed)
      return std::unexpected(CoreError::io(removed.error()));
    report.folder_removed = posix::remove_empty_dir(game_dir).has_value();
    if (auto flushed = flush_folders({report.folder_removed ? game_dir.parent_path() : game_dir}); !flushed)
      return std::unexpected(flushed.error());
    return report;
  }
  // What stays is told to a later install into this folder, which would otherwise refuse it as not
  // empty: the record is on the disk before the state goes, so no kill leaves the one without the other.
  if (*kind == EntryKind::Link) {
    if (auto removed = posix::remove_tree(tarvel); !removed)
      return std::unexpected(CoreError::io(removed.error()));
  }
  if (auto made = posix::make_dirs(tarvel); !made) return std::unexpected(CoreError::io(made.error()));
  if (auto written = write_kept_files(game_dir, left); !written) return std::unexpected(written.error());
  if (auto removed = posix::remove_tree(installed_state_path(game_dir)); !removed)
    return std::unexpected(CoreError::io(removed.error()));
  if (auto cleared = clear_launcher_folder(tarvel); !cleared) return std::unexpected(cleared.error());
  if (auto flushed = flush_folders({tarvel, game_dir}); !flushed) return std::unexpected(flushed.error());
  return report;
}

}  // namespace tarvel::install
