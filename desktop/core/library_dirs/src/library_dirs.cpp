/*
 * Turns the default folder and the entries of "libraries.json" into one ordered list of library
 * folders, and answers from it which folder a path names, how much space it has and which games it
 * holds. No list stays in memory: `list` reads the file afresh, and `add`, `remove` and
 * `keep_folder` read it, change its entries and write it back whole. Folders are compared in their
 * resolved form, component by component, but handed back as configured or stored. Game lookups of
 * the class go through the cache in "installed-games.json", while `installed_games_in` verifies
 * directly.
 */
#include "tarvel/library_dirs/library_dirs.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/frontend/folder_key.hpp"
#include "tarvel/install/installed_game.hpp"
#include "tarvel/install/safe_path.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/json/record.hpp"
#include "tarvel/library_dirs/installed_cache.hpp"

namespace tarvel::library_dirs {

constexpr auto describe(json::Tag<LibrariesFile>) {
  return json::record<LibrariesFile>("LibrariesFile",
                                     json::field<&LibrariesFile::extra>("extra", json::kDefaulted));
}

namespace {

namespace fs = std::filesystem;
using errors::CoreError;

// Empty pieces are dropped and a leading "/" counts as a component, so "/a//b/" gives "/", "a",
// "b" and differs from the relative "a/b". "." and ".." are not resolved here. The views point
// into `text`, which must outlive them.
std::vector<std::string_view> components(const std::string& text) {
  std::vector<std::string_view> out;
  std::string_view rest(text);
  if (rest.starts_with('/')) out.emplace_back("/");
  std::size_t start = 0;
  while (start <= rest.size()) {
    const auto slash = rest.find('/', start);
    const auto end = slash == std::string_view::npos ? rest.size() : slash;
    if (end > start) out.push_back(rest.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// An entry of "libraries.json" as the folder it names. The file is UTF-8 text: a folder whose path is not
// is kept as its key (folder_key.hpp), every other one as its path's text.
std::optional<fs::path> stored_folder(const std::string& entry) {
  return frontend::folder_from_key(entry);
}

// An overflowing product becomes UINT64_MAX, as a wrapped one could report a huge volume as nearly
// full.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return UINT64_MAX;
  return out;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  return components(a.native()) == components(b.native());
}

bool lies_inside(const fs::path& inner, const fs::path& outer) {
  const auto in = components(inner.native());
  const auto out = components(outer.native());
  // The size test comes first: it rules out equal paths and keeps `std::equal` from reading past
  // the end of `in`. Whole components are compared, so "/x/gamesX" does not lie inside "/x/games".
  return in.size() > out.size() && std::equal(out.begin(), out.end(), in.begin());
}

// `realpath` fails for a folder that does not exist, so such a path is compared by its text as
// given.
fs::path canonical_or_same(const fs::path& path) {
  // With a null buffer `realpath` allocates the result, which has to be released with `free`.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

DiskSpace disk_space(const fs::path& path) {
  fs::path probe = path;
  for (;;) {
    std::error_code ec;
    if (fs::exists(probe, ec) && !ec) break;
    const auto parent = probe.parent_path();
    // The climb ends at "/", which is its own parent, or when a relative path has no parent left;
    // both values are then none.
    if (parent.empty() || parent == probe) return {};
    probe = parent;
  }
  struct statvfs vfs {};
  if (::statvfs(probe.c_str(), &vfs) != 0) return {};
  // `statvfs` counts these blocks in units of `f_frsize`; `f_bavail` leaves out the blocks
  // reserved for privileged users.
  return {saturating_product(vfs.f_bavail, vfs.f_frsize), saturating_product(vfs.f_blocks, vfs.f_frsize)};
}

std::optional<std::uint64_t> free_space_fn(const fs::path& path) {
  return disk_space(path).available;
}

std::vector<fs::path> game_folders(const fs::path& library) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(library, ec);
  if (ec) return out;
  // A read error partway ends the walk, and the folders found before it are still returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // `symlink_status` looks at the entry itself, so a link to a folder is skipped rather than
    // followed.
    if (it->symlink_status(entry_ec).type() != fs::file_type::directory || entry_ec) continue;
    out.push_back(it->path());
  }
  return out;
}

std::vector<frontend::InstalledGame> installed_games_in(const fs::path& library,
                                                        const contracts::TrustedKeyMap& keys) {
  std::vector<frontend::InstalledGame> games;
  for (const auto& folder : game_folders(library)) {
    if (auto game = install::read_installed_game(library, folder, keys)) games.push_back(std::move(*game));
  }
  std::sort(games.begin(), games.end(),
            [](const auto& a, const auto& b) { return a.game_slug < b.game_slug; });
  return games;
}

std::optional<fs::path> default_library(const std::optional<fs::path>& library_dir,
                                        const folders::FolderEnv& env) {
  if (!library_dir) return folders::default_library_folder(folders::HostOs::Linux, env);
  // An empty path fails this test too: "" and "games" both give no default, while only an absent
  // setting takes the per-user folder.
  if (!library_dir->native().starts_with('/')) return std::nullopt;
  return *library_dir;
}

LibraryDirs::LibraryDirs(const fs::path& downloads, std::optional<fs::path> default_dir,
                         contracts::TrustedKeyMap keys)
    : file_(downloads / "libraries.json"), default_(std::move(default_dir)), keys_(std::move(keys)) {}

fs::path LibraryDirs::cache_file() const {
  return installed_cache_file(file_.parent_path());
}

LibrariesFile LibraryDirs::read_file() const {
  const auto bytes = folders::read_file(file_);
  if (!bytes) return {};
  auto file = json::from_json_text<LibrariesFile>(*bytes);
  if (!file) return {};
  return std::move(*file);
}

Result<void> LibraryDirs::write_file(const LibrariesFile& file) const {
  if (auto written = folders::write_file_atomic(file_, json::to_indented_text(file)); !written) {
    return std::unexpected(CoreError::io(written.error()));
  }
  return {};
}

std::vector<fs::path> LibraryDirs::list() const {
  std::vector<fs::path> out;
  // Runs parallel to `out`: the resolved forms used to spot repeats. With the default "/x/games"
  // and the entries "/x/games/", "/a", "/a", the list is "/x/games", "/a".
  std::vector<fs::path> canonical;
  if (default_) {
    out.push_back(*default_);
    canonical.push_back(canonical_or_same(*default_));
  }
  for (const auto& entry : read_file().extra) {
    auto folder = stored_folder(entry);
    if (!folder) continue;
    const auto form = canonical_or_same(*folder);
    if (std::any_of(canonical.begin(), canonical.end(),
                    [&](const fs::path& c) { return same_path(c, form); })) {
      continue;
    }
    out.push_back(std::move(*folder));
    canonical.push_back(form);
  }
  return out;
}

Result<fs::path> LibraryDirs::add(std::string_view text) const {
  const fs::path path(text);
  // Tested before anything is created, or a relative path would make folders under the working
  // folder.
  if (!text.starts_with('/'))
    return std::unexpected(CoreError::library("the library folder must be an absolute path"));
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(CoreError::io(ec));
  // Has to look at the path as given: `canonical` below resolves links, after which a linked
  // folder could no longer be told apart.
  if (auto ok = safe_path::check_real_dir(path); !ok) return std::unexpected(ok.error());
  const auto canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(CoreError::io(ec));
  for (const auto& listed : list()) {
    const auto form = canonical_or_same(listed);
    if (same_path(form, canonical)) return listed;
    // Both directions are refused: with "/x/games" listed, neither "/x/games/sub" nor "/x" can be
    // added.
    if (lies_inside(canonical, form) || lies_inside(form, canonical)) {
      return std::unexpected(
          CoreError::library(canonical.string() + " overlaps the library " + listed.string()));
    }
  }
  // Appends to the stored entries rather than to `list()`, which would bring in the default and
  // lose entries that `list` skips.
  auto file = read_file();
  file.extra.push_back(frontend::folder_key(canonical));
  if (auto written = write_file(file); !written) return std::unexpected(written.error());
  return canonical;
}

Result<void> LibraryDirs::remove(std::string_view text, const HasJobsFn& has_jobs) const {
  const auto wanted = canonical_or_same(fs::path(text));
  if (default_ && same_path(canonical_or_same(*default_), wanted)) {
    return std::unexpected(CoreError::library("the default library cannot be removed"));
  }
  auto file = read_file();
  // Matches by resolved form, yet finds the stored entry itself so that it can be erased. A folder
  // gone from disk still matches by its text.
  const auto found = std::find_if(file.extra.begin(), file.extra.end(), [&](const std::string& entry) {
    const auto folder = stored_folder(entry);
    return folder && same_path(canonical_or_same(*folder), wanted);
  });
  if (found == file.extra.end()) return std::unexpected(CoreError::library("not a library"));
  // Dereferencing is sound because the search accepts only entries that decode to a folder.
  const fs::path folder = *stored_folder(*found);
  // Counts verified games only, so a leftover folder without a valid state does not block the
  // removal.
  if (!cached_games_in(cache_file(), folder, keys_).empty()) {
    return std::unexpected(CoreError::library("games are installed there; uninstall them first"));
  }
  if (has_jobs && has_jobs(folder)) return std::unexpected(CoreError::library("a download is queued there"));
  file.extra.erase(found);
  return write_file(file);
}

std::optional<fs::path> LibraryDirs::resolve(std::string_view text) const {
  const auto wanted = canonical_or_same(fs::path(text));
  // Gives back the listed spelling, so "/a/" and a link to "/a" both answer "/a" when that is what
  // is listed.
  for (const auto& listed : list()) {
    if (same_path(canonical_or_same(listed), wanted)) return listed;
  }
  return std::nullopt;
}

std::vector<frontend::LibraryInfo> LibraryDirs::describe() const {
  // Stays none without a default folder, and then no listed folder is marked as the default.
  const auto default_form = default_ ? std::optional(canonical_or_same(*default_)) : std::nullopt;
  std::vector<frontend::LibraryInfo> out;
  for (const auto& listed : list()) {
    const auto space = disk_space(listed);
    out.push_back({listed, default_form && same_path(canonical_or_same(listed), *default_form),
                   space.available, space.total, cached_games_in(cache_file(), listed, keys_).size(),
                   frontend::folder_key(listed)});
  }
  return out;
}

// Games are sorted by slug within each folder, not across folders, and a slug installed in two
// libraries appears twice.
std::vector<frontend::InstalledGame> LibraryDirs::installed_games() const {
  std::vector<frontend::InstalledGame> out;
  for (const auto& listed : list()) {
    auto games = cached_games_in(cache_file(), listed, keys_);
    std::move(games.begin(), games.end(), std::back_inserter(out));
  }
  return out;
}

// Unlike `add`, this makes no folder and does not refuse an overlap, so an old default inside or
// around the new one is still kept.
Result<void> LibraryDirs::keep_folder(const fs::path& folder) const {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};
  const auto form = canonical_or_same(folder);
  for (const auto& listed : list()) {
    if (same_path(canonical_or_same(listed), form)) return {};
  }
  auto file = read_file();
  file.extra.push_back(frontend::folder_key(form));
  return write_file(file);
}

}  // namespace tarvel::library_dirs
