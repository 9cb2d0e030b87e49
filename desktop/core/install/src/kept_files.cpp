/*
 * Records what an uninstall left in a game folder, so that a later install can tell those entries
 * from foreign ones. One walk produces the listing used for the record and for the later
 * comparison, so both spell entries alike. An install reads the record, checks that the folder
 * holds nothing beyond it, and then asks whether the new build would collide with what is present.
 */
#include "tarvel/install/kept_files.hpp"

#include "posix_fs.hpp"
#include "targets.hpp"
#include "tarvel/contracts/utf8.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/install/safe_path.hpp"
#include "tarvel/json/codec.hpp"

namespace tarvel::install {
namespace {

namespace fs = std::filesystem;
using errors::CoreError;
using posix::EntryKind;

// Answers whether the folder was listed and held nothing at all.
bool walk(const fs::path& dir, const std::string& relative, std::size_t limit,
          std::vector<std::string>& out) {
  const auto names = posix::list_names(dir);
  if (!names) return false;
  for (const auto& raw : *names) {
    if (out.size() >= limit) break;
    // Skipped at the top level only; a folder of the same name deeper down is listed like any
    // other.
    if (relative.empty() && raw == safe_path::kLauncherFolder) continue;
    const std::string name = contracts::utf8_lossy(raw);
    std::string path = relative.empty() ? name : relative + "/" + name;
    // The disk is asked with the raw name, since the lossy UTF-8 form used in the listing may not
    // lead to the entry.
    const auto kind = posix::entry_kind(dir / raw);
    if (kind && *kind == EntryKind::Dir) {
      // Only an empty folder gets an entry of its own, marked by the slash: "saves/" when empty,
      // but just "saves/a.dat" when it holds that file.
      if (walk(dir / raw, path, limit, out) && out.size() < limit) out.push_back(path + "/");
    } else {
      out.push_back(std::move(path));
    }
  }
  return names->empty();
}

}  // namespace

fs::path kept_files_path(const fs::path& game_dir) {
  return game_dir / kTarvelDir / "kept.json";
}

std::vector<std::string> list_leftovers(const fs::path& game_dir, std::size_t limit) {
  std::vector<std::string> out;
  (void)walk(game_dir, {}, limit, out);
  return out;
}

Result<void> write_kept_files(const fs::path& game_dir, const std::vector<std::string>& kept) {
  if (auto written = folders::write_file_atomic(
          kept_files_path(game_dir), json::to_indented_text(KeptFiles{kept}), folders::FolderLink::Refuse);
      !written)
    return std::unexpected(CoreError::io(written.error()));
  // Syncing the folder after the write makes the record's name in it last through a crash.
  if (auto synced = posix::sync_dir(game_dir / kTarvelDir); !synced)
    return std::unexpected(CoreError::io(synced.error()));
  return {};
}

std::optional<std::set<std::string>> read_kept_files(const fs::path& game_dir) {
  if (const auto kind = posix::entry_kind(game_dir / kTarvelDir); !kind || *kind != EntryKind::Dir)
    return std::nullopt;
  if (const auto kind = posix::entry_kind(kept_files_path(game_dir)); !kind || *kind != EntryKind::File)
    return std::nullopt;
  // The record names every entry an uninstall left, however many: it is bounded as the state is.
  const auto text = folders::read_file(kept_files_path(game_dir), kMaxStateFileBytes);
  if (!text) return std::nullopt;
  auto record = json::from_json_text<KeptFiles>(*text);
  if (!record) return std::nullopt;
  return std::set<std::string>(record->kept.begin(), record->kept.end());
}

std::optional<std::set<std::string>> kept_present(const fs::path& game_dir,
                                                  const std::set<std::string>& record) {
  std::set<std::string> present;
  // One entry more than the record holds already answers.
  for (auto& entry : list_leftovers(game_dir, record.size() + 1)) {
    // Recorded entries may have gone since, but nothing new may have come: a recorded "saves/"
    // that gained a file is now listed as "saves/a.dat" and fails here.
    if (!record.contains(entry)) return std::nullopt;
    present.insert(std::move(entry));
  }
  return present;
}

// Returns the first colliding entry in set order, or nothing when the build can be placed around
// all of them.
std::optional<std::string> kept_in_the_way(const std::set<std::string>& kept,
                                           const contracts::BuildManifest& manifest) {
  if (kept.empty()) return std::nullopt;
  std::set<std::string_view> files;
  std::set<std::string_view> everything;
  for (const auto& file : manifest.files) {
    files.insert(file.path);
    everything.insert(file.path);
  }
  std::set<std::string_view> empty_dirs(manifest.empty_dirs.begin(), manifest.empty_dirs.end());
  everything.insert(manifest.empty_dirs.begin(), manifest.empty_dirs.end());
  for (const auto& entry : kept) {
    const bool folder = entry.ends_with('/');
    const std::string_view path = folder ? std::string_view(entry).substr(0, entry.size() - 1) : entry;
    // Taken by a file of the build: moved aside by the swap and gone with its backups.
    if (files.contains(path) || (!folder && empty_dirs.contains(path))) return entry;
    // Below a file of the build, or a file where the build needs a folder.
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      // For "saves/a/b.dat" this tests "saves" and then "saves/a".
      if (files.contains(path.substr(0, slash))) return entry;
    }
    if (!folder) {
      // The slash keeps "data" from matching "data2/x", and the first path not below "data/" in
      // sort order shows whether the build has anything under it. Kept empty folders skip this, as
      // the build can put files inside them.
      const std::string below = std::string(path) + "/";
      if (const auto it = everything.lower_bound(below); it != everything.end() && it->starts_with(below))
        return entry;
    }
  }
  return std::nullopt;
}

}  // namespace tarvel::install
