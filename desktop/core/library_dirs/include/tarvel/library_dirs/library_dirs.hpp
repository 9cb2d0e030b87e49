#pragma once
// The library folders games are installed into: the default folder and the ones the user added, kept in
// "libraries.json" of the downloads folder. Synchronous file work on the caller's thread, never the
// window's; no lock on "libraries.json" (each write replaces the file whole).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarvel/contracts/trusted_keys.hpp"
#include "tarvel/errors/core_error.hpp"
#include "tarvel/folders/data_folders.hpp"
#include "tarvel/frontend/download_records.hpp"

namespace tarvel::library_dirs {

template <class T>
using Result = std::expected<T, errors::CoreError>;

/// "libraries.json": the added folders in the order they were added, canonical form.
struct LibrariesFile {
  std::vector<std::string> extra;
  bool operator==(const LibrariesFile&) const = default;
};

/// Whether an unfinished download job names a library folder (the queue answers under its lock).
using HasJobsFn = std::function<bool(const std::filesystem::path& library)>;

class LibraryDirs {
 public:
  /// `downloads` holds "libraries.json"; `default_dir` is the default folder when there is one; `keys`
  /// verify the installed states of the games found.
  LibraryDirs(const std::filesystem::path& downloads, std::optional<std::filesystem::path> default_dir,
              contracts::TrustedKeyMap keys);

  /// The file's content; missing, unreadable or invalid gives an empty list.
  LibrariesFile read_file() const;
  Result<void> write_file(const LibrariesFile& file) const;

  /// The default as configured, then the added folders as stored, none equal to an earlier one.
  std::vector<std::filesystem::path> list() const;
  /// Creates and checks the folder; answers the listed folder when it is one already, else appends
  /// its canonical form. Refuses a relative path and a folder overlapping a library.
  Result<std::filesystem::path> add(std::string_view path) const;
  /// Takes an added folder out of the list (nothing on disk changes besides "libraries.json").
  Result<void> remove(std::string_view path, const HasJobsFn& has_jobs) const;
  /// The listed folder `path` names, or none.
  std::optional<std::filesystem::path> resolve(std::string_view path) const;
  /// Every listed folder for the page, in list order.
  std::vector<frontend::LibraryInfo> describe() const;
  /// The installed games of every folder, folder by folder in list order. This, `describe` and `remove`
  /// verify a game's state once per version of its file, keeping what they learnt in `cache_file`
  /// (installed_cache.hpp).
  std::vector<frontend::InstalledGame> installed_games() const;
  /// Appends `folder` (canonical form) unless it is listed already; for a default folder being replaced,
  /// so its games stay installed. A folder that does not exist is left out.
  Result<void> keep_folder(const std::filesystem::path& folder) const;

  const std::filesystem::path& file() const { return file_; }
  /// "installed-games.json" beside "libraries.json".
  std::filesystem::path cache_file() const;
  const std::optional<std::filesystem::path>& default_dir() const { return default_; }

 private:
  std::filesystem::path file_;
  std::optional<std::filesystem::path> default_;
  contracts::TrustedKeyMap keys_;
};

/// The default library folder for the settings' `libraryDir`: an absolute path as it is, a relative or
/// empty one none (never a library relative to the working folder), absent the per-user default folder.
std::optional<std::filesystem::path> default_library(const std::optional<std::filesystem::path>& library_dir,
                                                     const folders::FolderEnv& env);

/// The game folders of one library folder: its entries that are real folders (never a link), in the order
/// the folder lists them; none when it can't be read.
std::vector<std::filesystem::path> game_folders(const std::filesystem::path& library);

/// The installed games of one folder, sorted by slug in byte order; unreadable entries are left out.
/// Verifies every state it reads, with no cache.
std::vector<frontend::InstalledGame> installed_games_in(const std::filesystem::path& library,
                                                        const contracts::TrustedKeyMap& keys);

struct DiskSpace {
  std::optional<std::uint64_t> available;
  std::optional<std::uint64_t> total;
};

/// The space of the volume holding the path's nearest existing ancestor; unknown values are none.
DiskSpace disk_space(const std::filesystem::path& path);
/// `disk_space`'s available bytes alone (the download jobs' free-space function).
std::optional<std::uint64_t> free_space_fn(const std::filesystem::path& path);
/// The path with links resolved by the system, or the path unchanged when that fails.
std::filesystem::path canonical_or_same(const std::filesystem::path& path);
/// Equal components ("/"-separated, trailing "/" ignored, case-sensitive).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
/// `inner`'s components start with all of `outer`'s (and are not equal to them).
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace tarvel::library_dirs
