#pragma once
// The few POSIX file operations the swap, the plan and uninstall share. Nothing here follows a link at
// the end of a path, and deleting a tree never enters one. Any thread; no state.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tarvel/folders/entries.hpp"
#include "tarvel/folders/write_all.hpp"

namespace tarvel::install::posix {

namespace fs = std::filesystem;

using folders::entry_kind;
using folders::EntryKind;

/// True when something (anything) stands at `path`; an unreadable entry counts as something.
bool something_at(const fs::path& path);

/// rename(2): atomically replaces a file at `to`.
std::expected<void, std::error_code> rename_over(const fs::path& from, const fs::path& to);

/// Deletes the entry itself: a link is unlinked, a folder deleted with everything inside it through an
/// openat/unlinkat walk that never enters a link. A missing entry is fine.
std::expected<void, std::error_code> remove_tree(const fs::path& path);

/// rmdir(2): succeeds only for an empty folder.
std::expected<void, std::error_code> remove_empty_dir(const fs::path& path);

/// Removes a folder that holds nothing but empty folders, deepest first, links never entered; false, with
/// whatever it could remove gone, when it meets anything else or fails.
bool remove_empty_folders(const fs::path& path);

/// Creates `dir` and its missing parents (mode 0755); an existing folder is fine.
std::expected<void, std::error_code> make_dirs(const fs::path& dir);

using folders::sync_dir;

/// The names in a folder in the order the system lists them ("." and ".." left out).
std::expected<std::vector<std::string>, std::error_code> list_names(const fs::path& dir);

using folders::last_error;

}  // namespace tarvel::install::posix
