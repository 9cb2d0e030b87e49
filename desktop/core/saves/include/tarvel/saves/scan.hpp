#pragma once
// The save files of a save folder and their fingerprint; replacing them is `restore.hpp`'s.
// Blocking file work on the calling thread; no locks of its own (callers hold the save sync's lock).

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/errors/command_error.hpp"

namespace tarvel::saves {

/// One save file: its path below the root ("/" between parts, UTF-8), its size and its last-write time
/// in milliseconds since 1970 (0 before 1970).
struct LocalSaveFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  bool operator==(const LocalSaveFile&) const = default;
};

/// What a scan found. `root` is the folder actually scanned: a root that is a link to a folder is
/// resolved once here, and backup, replacement and rescan work on the resolved folder.
struct LocalSaveScan {
  std::filesystem::path root;
  std::vector<LocalSaveFile> files;  ///< ascending byte order of `path`
  std::string fingerprint;           ///< 64 lower-case hex digits
  bool operator==(const LocalSaveScan&) const = default;
};

/// A checked archive entry about to become a save file.
struct UnpackedSaveFile {
  std::string name;  ///< relative, "/" between parts, checked safe
  std::string bytes;
  bool operator==(const UnpackedSaveFile&) const = default;
};

/// Folders deeper than this below the root are not read.
inline constexpr int kMaxSaveDepth = 32;

/// A file's last-write time as a scan records it: milliseconds since 1970, 0 for a time before it.
std::uint64_t modified_ms(const struct stat& info);

/// The save files below `root` that the patterns pick, sorted, with their fingerprint. A root that is
/// missing, unreadable, a file or a link that leads to no folder scans empty. Links, special files, a
/// restore's own hidden files, the folder's mark and names that are not UTF-8 inside the folder are
/// skipped. Each file is read as its listing saw it (the same file, size and times before and after its
/// reading) and nothing in the folder may be made, replaced or removed while it is read: otherwise the
/// folder is read again, a few times with short pauses, then the scan fails with "save-changing"
/// (`save_kept_changing`). Fails with "io" naming the file or folder when one cannot be listed or read
/// ("The save file \"slot.sav\" can't be read: permission denied.").
std::expected<LocalSaveScan, errors::CommandError> scan_save_folder(const std::filesystem::path& root,
                                                                    std::span<const std::string> include,
                                                                    std::span<const std::string> exclude);

/// Adds the picked files of `folder` (at `relative`, "" for the root, and `depth`) and of its subfolders
/// to `files`, unsorted. The recursive worker of `scan_save_folder`.
std::expected<void, errors::CommandError> walk_save_folder(const std::filesystem::path& folder,
                                                           const std::string& relative,
                                                           std::span<const std::string> include,
                                                           std::span<const std::string> exclude, int depth,
                                                           std::vector<LocalSaveFile>& files);

/// The fingerprint of `files` (sorted) whose contents have the SHA-256 digests `contents`, in the same
/// order: per file its path, a NUL byte, its size as 8 little-endian bytes and the digest.
std::string save_fingerprint(std::span<const LocalSaveFile> files,
                             std::span<const std::array<std::uint8_t, 32>> contents);

/// {"save-changing", "The save files kept changing while they were read ("path"), so they weren't
/// synced; they're read again once the game leaves them be."}, naming what changed last when known.
errors::CommandError save_kept_changing(std::string_view path);

/// Appends two lower-case hex digits per byte, high nibble first.
void append_hex(std::span<const std::uint8_t> bytes, std::string& text);

/// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace tarvel::saves
