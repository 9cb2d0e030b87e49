#include "tarvel/install/uninstall.hpp"

#include <unistd.h>

#include <algorithm>

#include "posix_fs.hpp"
#include "targets.hpp"
#include "tarvel/contracts/utf8.hpp"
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

// Deletes the manifest's files and then every folder the build made (its empty folders and the folders
// above them and above its files) once emptied, deepest first. A file's place holding a folder or a
// link, or a way down that crosses a link, is left alone.
Result<std::uint64_t> remove_build(const fs::path& game_dir, const contracts::BuildManifest& manifest,
                                   const download::JobControl& control, download::ProgressTracker& tracker) {
  std::uint64_t removed = 0;
  std::vector<std::string_view> folders;
  for (const auto& folder : manifest.empty_dirs) {
    folders.push_back(folder);
    add_parents(folder, folders);
  }
  for (const auto& file : manifest.files) {
    if (auto stop = control.stop_error()) return std::unexpected(*stop);
    if (const auto target = safe_path::check_inside(game_dir, file.path)) {
      const auto kind = posix::entry_kind(*target);
      if (kind && *kind != EntryKind::None && *kind != EntryKind::Dir && *kind != EntryKind::Link) {
        if (::unlink(target->c_str()) != 0) return std::unexpected(CoreError::io(posix::last_error()));
        ++removed;
      }
      add_parents(file.path, folders);
    }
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
      (void)posix::remove_empty_dir(*dir);
    }
  }
  tracker.flush();
  return removed;
}

// What is left in the folder, in listing order, never entering a link; at most kMaxLeftovers in all.
// Answers whether the folder was listed and held nothing at all.
bool walk_leftovers(const fs::path& dir, const std::string& relative, std::vector<std::string>& out) {
  const auto names = posix::list_names(dir);
  if (!names) return false;
  for (const auto& raw : *names) {
    if (out.size() >= kMaxLeftovers) break;
    const std::string name = contracts::utf8_lossy(raw);
    std::string path = relative.empty() ? name : relative + "/" + name;
    const auto kind = posix::entry_kind(dir / raw);
    if (kind && *kind == EntryKind::Dir) {
      if (walk_leftovers(dir / raw, path, out)) out.push_back(path + "/");
    } else {
      out.push_back(std::move(path));
    }
  }
  return names->empty();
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
  if (*kind != EntryKind::None) {
    if (auto removed = posix::remove_tree(tarvel); !removed)
      return std::unexpected(CoreError::io(removed.error()));
  }

  (void)walk_leftovers(game_dir, {}, report.leftovers);
  std::erase(report.leftovers, std::string(safe_path::kLauncherFolder));
  if (report.leftovers.empty()) report.folder_removed = posix::remove_empty_dir(game_dir).has_value();
  return report;
}

}  // namespace tarvel::install
