#pragma once
// The save files of a save folder and their fingerprint; replacing them is `restore.hpp`'s.
// Blocking file work on the calling thread; no locks of its own (callers hold the save sync's lock).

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

/// The save files below `root` that the patterns pick, sorted, with their fingerprint. A root that is
/// missing, unreadable, a file or a link that leads to no folder scans empty. Links, special files, a
/// restore's own hidden files and names that are not UTF-8 inside the folder are skipped, and so is a
/// file or folder that went between the listing and its reading. Fails with "io" (the system's text) when
/// a folder cannot be listed or a file cannot be read.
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

/// The fingerprint of `files`, sorted as a scan sorts them, whose contents have the SHA-256 digests
/// `contents` (one each, in the same order): what a scan that found them answers.
std::string save_fingerprint(std::span<const LocalSaveFile> files,
                             std::span<const std::array<std::uint8_t, 32>> contents);

/// Appends two lower-case hex digits per byte, high nibble first.
void append_hex(std::span<const std::uint8_t> bytes, std::string& text);

/// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace tarvel::saves
