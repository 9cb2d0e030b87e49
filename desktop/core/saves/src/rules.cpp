#include "tarvel/saves/rules.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "tarvel/contracts/sha256.hpp"
#include "tarvel/folders/unique_fd.hpp"
#include "tarvel/folders/write_all.hpp"
#include "tarvel/saves/glob.hpp"
#include "tarvel/saves/scan.hpp"
#include "tarvel/saves/sync.hpp"

namespace tarvel::saves {
namespace {

// Earlier locations kept at most.
constexpr std::size_t kMostEarlierRules = 4;

constexpr std::size_t kHashBlock = 1 << 16;

// A file's size and the SHA-256 of its content.
using Content = std::pair<std::uint64_t, std::string>;

// The contents of the scan's files, whatever their names, sorted; none when one can't be read.
std::optional<std::vector<Content>> contents_of(const LocalSaveScan& scan) {
  std::vector<Content> contents;
  std::string block(kHashBlock, '\0');
  for (const LocalSaveFile& file : scan.files) {
    const folders::UniqueFd fd(::open((scan.root / file.path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return std::nullopt;
    contracts::Sha256Hasher hasher;
    std::uint64_t at = 0;
    for (;;) {
      auto got = folders::read_all_at(fd.get(), block.data(), block.size(), at);
      if (!got) return std::nullopt;
      hasher.update(std::string_view(block.data(), *got));
      at += *got;
      if (*got < block.size()) break;
    }
    contents.emplace_back(at, hasher.finish_hex());
  }
  std::ranges::sort(contents);
  return contents;
}

// Whether the two scans hold the same files by content: the game moved or renamed them, nothing more.
bool same_contents(const LocalSaveScan& a, const LocalSaveScan& b) {
  if (a.files.size() != b.files.size()) return false;
  auto left = contents_of(a);
  auto right = contents_of(b);
  return left && right && *left == *right;
}

}  // namespace

records::SaveLocation kept_location(const LocalSaveLocation& location) {
  return {location.root.lexically_normal().string(), location.include, location.exclude};
}

LocalSaveLocation kept_location(const records::SaveLocation& kept) {
  return {std::filesystem::path(kept.root), kept.include, kept.exclude};
}

void note_rules_change(SyncState& state, const SaveLocationResult& before, const SaveLocationResult& after) {
  const auto* was = std::get_if<LocalSaveLocation>(&before);
  const auto* now = std::get_if<LocalSaveLocation>(&after);
  if (!was || (now && kept_location(*was) == kept_location(*now))) return;
  const records::SaveLocation kept = kept_location(*was);
  // Rules switched off and on again, or changed twice before a sync: the fingerprint stays judged under
  // the location it was taken under.
  if (state.synced_fingerprint && !state.synced_under) state.synced_under = kept;
  auto& earlier = state.earlier_rules ? *state.earlier_rules : state.earlier_rules.emplace();
  std::erase(earlier, kept);
  earlier.insert(earlier.begin(), kept);
  if (earlier.size() > kMostEarlierRules) earlier.resize(kMostEarlierRules);
}

std::string left_behind_message(const LeftSave& left) {
  return "Saves made before the game changed where it keeps them stayed in \"" + left.root +
         "\", in files it no longer syncs, so they weren't uploaded; they're kept there.";
}

errors::CommandError save_rules_changed() {
  return errors::CommandError::from_texts(
      "save-rules-changed",
      "This save was made before the game changed where it keeps its saves, and none of its files belong "
      "where the game keeps them now, so it wasn't brought back; the save files here were kept.");
}

std::expected<void, errors::CommandError> follow_rules(const SaveSync& sync, std::string_view game_slug,
                                                       SyncState& state, const LocalSaveLocation& location) {
  // Nothing is read while the game may be writing; the run's own check says so.
  if (sync.game_running(game_slug)) return {};
  bool changed = false;
  if (state.left_behind) {
    // Gone from there (moved by the player, or taken along by the game): nothing is left to name.
    const LocalSaveLocation left = kept_location(records::SaveLocation{
        state.left_behind->root, state.left_behind->include, state.left_behind->exclude});
    if (auto there = scan_save_folder(left.root, left.include, left.exclude); there && there->files.empty()) {
      state.left_behind.reset();
      changed = true;
    }
  }
  if (state.synced_under) {
    const LocalSaveLocation before = kept_location(*state.synced_under);
    if (kept_location(before) == kept_location(location) || !state.synced_fingerprint) {
      state.synced_under.reset();
      changed = true;
    } else {
      auto old_files = scan_save_folder(before.root, before.include, before.exclude);
      if (!old_files) return std::unexpected(std::move(old_files.error()));
      auto new_files = scan_save_folder(location.root, location.include, location.exclude);
      if (!new_files) return std::unexpected(std::move(new_files.error()));
      // Neither folder holds saves: a drive away, or the game's new folder not made yet while the old
      // one is gone. The state waits as it is, and the folder's own rules answer.
      if (!old_files->files.empty() || !new_files->files.empty()) {
        if (!old_files->files.empty() && old_files->fingerprint == *state.synced_fingerprint) {
          // Untouched as synced: what the rules in force pick is that save, seen through them.
          state.synced_fingerprint = new_files->fingerprint;
        } else if (!old_files->files.empty() && !same_contents(*old_files, *new_files)) {
          // Progress made under the earlier rules that these don't pick: it stays where it is, named, and
          // this folder starts as on a computer that never synced.
          state.left_behind =
              LeftSave{before.root.string(), before.include, before.exclude, old_files->fingerprint};
          state.last_error = left_behind_message(*state.left_behind);
          state.synced_fingerprint.reset();
          state.queued_at.reset();
        }
        // Otherwise the files these rules pick are the synced saves or their progress, moved or renamed
        // alike: they are judged by the fingerprint as it is, and a waiting upload is known by them.
        else if (state.queued_fingerprint == old_files->fingerprint) {
          state.queued_fingerprint = new_files->fingerprint;
        }
        if (before.root.lexically_normal() != location.root.lexically_normal()) {
          // Both name the earlier folder, not the one the rules in force pick.
          state.folder_mark.reset();
          state.folder_identity.reset();
          state.folder_files.reset();
        }
        state.synced_under.reset();
        changed = true;
      }
    }
  }
  if (!changed) return {};
  return sync::store_sync_state(sync, game_slug, state);
}

std::expected<SaveArchive, errors::CommandError> open_under_rules(
    int fd, const LocalSaveLocation& location, std::span<const records::SaveLocation> earlier) {
  const folders::UniqueFd archive(fd);
  const auto open_with = [&](std::span<const std::string> include, std::span<const std::string> exclude) {
    return SaveArchive::open(::fcntl(archive.get(), F_DUPFD_CLOEXEC, 0), include, exclude);
  };
  auto picked = open_with(location.include, location.exclude);
  if (!picked || picked->count() > 0) return picked;
  const std::vector<std::string> none;
  auto all = open_with(none, none);
  if (!all) return std::unexpected(std::move(all.error()));
  if (all->count() == 0) return picked;  // a save without files, as it was made
  const std::filesystem::path root = location.root.lexically_normal();
  for (const records::SaveLocation& kept : earlier) {
    auto under = open_with(kept.include, kept.exclude);
    if (!under) continue;
    std::vector<std::pair<std::size_t, std::string>> moved;
    for (std::size_t i = 0; i < under->count(); ++i) {
      const std::filesystem::path place =
          (std::filesystem::path(kept.root) / under->name(i)).lexically_normal();
      const std::filesystem::path relative = place.lexically_relative(root);
      if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") continue;
      std::string name = relative.generic_string();
      if (glob::selected(location.include, location.exclude, name)) moved.emplace_back(i, std::move(name));
    }
    if (moved.empty()) continue;
    under->keep_moved(moved);
    return std::move(*under);
  }
  return std::unexpected(save_rules_changed());
}

LocalSaveScan replaced_by(const LocalSaveScan& scan, const NewSaveFiles& files) {
  LocalSaveScan replaced = scan;
  if (!files.leaves_others()) return replaced;
  std::erase_if(replaced.files, [&](const LocalSaveFile& file) {
    for (std::size_t i = 0; i < files.count(); ++i)
      if (files.name(i) == file.path) return false;
    return true;
  });
  return replaced;
}

}  // namespace tarvel::saves
