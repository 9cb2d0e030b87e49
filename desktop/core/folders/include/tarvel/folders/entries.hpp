#pragma once
// What stands at a name, and flushing a folder's entries: the file-system steps that the install swap,
// uninstall and the save restore share. Any thread; no state.

#include <expected>
#include <filesystem>
#include <system_error>

namespace tarvel::folders {

enum class EntryKind { None, File, Dir, Link, Other };

/// What stands at `path` itself (lstat). A missing entry is None, not an error.
std::expected<EntryKind, std::error_code> entry_kind(const std::filesystem::path& path);

/// Flushes a folder's entries to disk.
std::expected<void, std::error_code> sync_dir(const std::filesystem::path& dir);

}  // namespace tarvel::folders
