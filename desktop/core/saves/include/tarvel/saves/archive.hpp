#pragma once
// Save archives: the ZIP form in which saves travel to the cloud and sit in local backups. Built and
// read in memory; blocking work on the calling thread; nothing kept between calls.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/errors/command_error.hpp"
#include "tarvel/saves/scan.hpp"

namespace tarvel::saves {

/// The largest archive packed or downloaded: 256 MiB.
inline constexpr std::uint64_t kMaxArchiveBytes = 268'435'456;
/// The most an archive may unpack to: 2 GiB of declared sizes.
inline constexpr std::uint64_t kMaxUnpackedBytes = 2'147'483'648;
/// The longest entry name taken, in bytes.
inline constexpr std::size_t kMaxEntryName = 1024;

/// What an archive is packed for: a local backup, or the cloud, where only what restore takes may go.
enum class PackFor { Backup, Upload };

/// The scanned files as one archive, in scan order, byte for byte the same for the same files. Fails
/// with "save-too-large" past 256 MiB (checked while copying too), "io" with the system's text when a
/// file cannot be read, "io" with the writer's text when the ZIP format cannot hold it. For an upload
/// also with "save-not-restorable" when `unpack_saves` would refuse the archive for a file's name or
/// for unpacking to more than 2 GiB (by the scan's sizes before packing, and by the packed ones).
std::expected<std::string, errors::CommandError> pack_saves(const LocalSaveScan& scan,
                                                            PackFor use = PackFor::Backup);

/// The files of `archive` that the patterns pick, in archive order. Every entry is checked first:
/// unsafe names and link entries are refused whether picked or not. Fails with "save-archive-invalid",
/// "The cloud save can't be unpacked: {reason}.".
std::expected<std::vector<UnpackedSaveFile>, errors::CommandError> unpack_saves(
    std::string_view archive, std::span<const std::string> include, std::span<const std::string> exclude);

/// An entry name as stored: UTF-8 (bad sequences as U+FFFD) when `utf8` is set, else code page 437.
std::string decode_entry_name(std::string_view raw, bool utf8);

}  // namespace tarvel::saves
