// The journal and its versions: its path and names, how it is read back and checked against the save
// folder as it is now, the mark that ties it to its folder, and setting one aside that can't be used.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "dir_closer.hpp"
#include "relative_path.hpp"
#include "restore_run.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/errors/io_error.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/unique_fd.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/saves/glob.hpp"

namespace tarvel::saves {
namespace restoring {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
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

}  // namespace

// A journal read back is outside input: every path it names must stay at or below its root, and its own
// file names must be ones a restore makes.
bool sane(const RestoreJournal& j) {
  if (j.id < 0 || j.mark_number < 0) return false;
  const fs::path root = j.root;
  if (!root.is_absolute() || root.lexically_normal() != root) return false;
  for (const RestoreWrite& w : j.writes) {
    if (!detail::plain_relative(w.path)) return false;
  }
  for (const std::string& r : j.removes) {
    if (!detail::plain_relative(r)) return false;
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

// A journal a newer launcher wrote may stage its files in ways this one doesn't know: it waits for that
// launcher, never settled or set aside here.
errors::CommandError newer_restore() {
  return errors::CommandError::make(
      "io",
      "The launcher's record of a save restore it didn't finish was written by a newer version of the "
      "launcher, which finishes it; the game's cloud saves wait until then.");
}

namespace {

// Moves the journal at `path` beside itself as "<name>.bad-<ms>", whatever it is (never followed, never
// over another kept one), and says `words` on the game's card.
std::expected<RestoreRecovery, errors::CommandError> move_aside(const SaveSync& sync,
                                                                std::string_view game_slug,
                                                                const fs::path& path,
                                                                const std::string& words) {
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
  state.last_error = words;
  (void)sync::store_sync_state(sync, game_slug, state);  // the saves are as the answer says either way
  return RestoreRecovery::SetAside;
}

}  // namespace

// A journal that can't be used is set aside unused. The saves are left as they are.
std::expected<RestoreRecovery, errors::CommandError> set_aside(const SaveSync& sync,
                                                               std::string_view game_slug,
                                                               const fs::path& path, const std::string& why) {
  return move_aside(sync, game_slug, path,
                    "The launcher's record of a save restore it didn't finish " + why +
                        ", so it was set aside unused and the saves were left as they are");
}

std::expected<RestoreRecovery, errors::CommandError> end_journal(const SaveSync& sync,
                                                                 std::string_view game_slug,
                                                                 const fs::path& path,
                                                                 const RestoreJournal& journal,
                                                                 const std::string& words) {
  if (auto written = folders::write_file_atomic(path, json::to_indented_text(journal)); !written)
    return std::unexpected(errors::io_error(written.error()));
  return move_aside(sync, game_slug, path, words);
}

std::vector<fs::path> set_aside_journals(const fs::path& play_folder, std::string_view game_slug) {
  const fs::path folder = play_folder / "restores";
  std::vector<fs::path> found;
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return found;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    const std::size_t cut = name.find(".json.bad-");
    if (cut == std::string_view::npos || !all_digits(name.substr(cut + 10))) continue;
    const std::string_view slug = name.substr(0, cut);
    if (game_slug.empty() ? contracts::encoding::is_slug(slug) : slug == game_slug)
      found.push_back(folder / name);
  }
  std::ranges::sort(found);
  return found;
}

// The folder was moved (to another drive, a link left at its path): the restore's own files went with it,
// and it is settled where they are now. `root` is the location's root as a scan resolves it.
void follow_move(const SaveSync& sync, std::string_view game_slug, RestoreJournal& journal,
                 const fs::path& root) {
  if (!sane(journal) || fs::path(journal.root) == root) return;
  RestoreJournal moved = moved_to(journal, root);
  if (Restore(sync, game_slug, moved).carries_own_files()) journal = std::move(moved);
}

// The journal, and the folders that hold it, are on the disk before anything it names changes.
Done Restore::write_journal() {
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
std::vector<fs::path> Restore::root_chain() const {
  std::vector<fs::path> chain;
  for (const std::string& made : j_.made_dirs) {
    if (below_or_at(root_, made)) chain.emplace_back(made);
  }
  return chain;
}

// The root, made if missing, gets the restore's mark, flushed before the journal that names it is
// written: a journal then stands only with its mark in its folder.
Done Restore::mark() {
  const auto fail = [&](const fs::path& dir, const std::error_code& error) -> Done {
    unmark(true);
    return std::unexpected(left_as_they_were(failed_at(dir, error)));
  };
  if (auto failed = step_error(); failed) return fail(root_, failed);
  for (const fs::path& dir : root_chain()) {
    if (mkdir(dir.c_str(), 0755) != 0 && !(errno == EEXIST && entry_kind(dir) == Kind::Dir))
      return fail(dir.parent_path(), last_error());
  }
  for (const std::string& stray : stray_marks(sync_.folder(), root_)) (void)unlink((root_ / stray).c_str());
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

// Once the journal is gone: the mark goes, and after an undo the root folders the restore made.
void Restore::unmark(bool undone) {
  if (!j_.marked) return;
  // Offered to the observer too: a stop here leaves a mark no journal names, taken away at the next
  // settling.
  if (!step_error() && unlink(marker().c_str()) == 0) (void)sync_dir(root_);
  if (!undone) return;
  const std::vector<fs::path> chain = root_chain();
  for (auto made = chain.rbegin(); made != chain.rend(); ++made) {
    if (below_or_at(*made, root_)) (void)rmdir(made->c_str());
  }
}

Done Restore::remove_journal() {
  if (auto failed = step_error(); failed) return std::unexpected(errors::io_error(failed));
  const fs::path path = journal_path();
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errors::io_error(last_error()));
  if (auto synced = sync_dir(path.parent_path()); !synced)
    return std::unexpected(errors::io_error(synced.error()));
  return {};
}

}  // namespace restoring

using namespace restoring;

std::filesystem::path restore_journal_path(const std::filesystem::path& play_folder,
                                           std::string_view game_slug) {
  return play_folder / "restores" / (std::string(game_slug) + ".json");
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

}  // namespace tarvel::saves
