// What a restore leaves behind: stray marks, the journal writer's temporaries, and after a give-up its
// probes, emptied staging folders and mark.
#include <dirent.h>
#include <unistd.h>

#include <memory>

#include "dir_closer.hpp"
#include "restore_run.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/json/codec.hpp"

namespace tarvel::saves::restoring {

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
// it made that are empty, its mark). Files stay, whatever their names: they may be the player's.
void Restore::drop_empty_leftovers() {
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
bool Restore::carries_own_files() const {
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

// A stop between a mark and its journal's first writing, or between a journal's removal and its mark's,
// leaves an empty mark that no journal names: the next restore into the folder takes it away. A mark
// some game's journal names stays, and so does every mark while a journal can't be read.
void Restore::drop_stray_marks() const {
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

}  // namespace tarvel::saves::restoring
