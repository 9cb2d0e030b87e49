#pragma once
// Local backups of a game's saves, taken before the launcher overwrites them: one archive per backup in
// the game's backups folder, the five newest kept. Blocking file work on the calling thread.
// Creation runs only under the save sync's lock; listing takes no lock (a backup being written has a
// hidden temporary name until it is complete).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/errors/command_error.hpp"
#include "tarvel/frontend/save_sync.hpp"
#include "tarvel/saves/scan.hpp"

namespace tarvel::saves {

using frontend::SaveBackup;

/// Why a backup was made; its text ends the backup's file name.
enum class BackupReason { BeforeDownload, BeforeKeepCloud, BeforeRestore };

/// "before-download", "before-keep-cloud", "before-restore".
std::string_view backup_reason_text(BackupReason reason);

/// How many backups each game keeps.
inline constexpr std::size_t kKeptBackups = 5;

/// `play_folder`/"backups"/`game_slug`. Path arithmetic only.
std::filesystem::path backups_folder(const std::filesystem::path& play_folder, std::string_view game_slug);

/// The backup that the entry `name` of `folder` is: "<13 digits>-<reason of a-z and ->.zip", a file that
/// is neither a folder nor a link. None for anything else.
std::optional<SaveBackup> read_backup_entry(const std::filesystem::path& folder, std::string_view name);

/// The backups of `folder`, greatest id (newest) first; empty when the folder cannot be read.
std::vector<SaveBackup> list_save_backups(const std::filesystem::path& folder);

/// The listed backup `id`, opened for reading (a plain file, not through a link); the caller closes it.
/// Fails with "not-found" "There is no such backup." or "io" with the system's text.
std::expected<int, errors::CommandError> open_save_backup(const std::filesystem::path& folder,
                                                          std::string_view id);

/// The bytes of the listed backup `id`. Only listed backups are opened. Fails with "not-found" "There is
/// no such backup." or "io" with the system's text.
std::expected<std::string, errors::CommandError> find_save_backup(const std::filesystem::path& folder,
                                                                  std::string_view id);

/// Packs the scanned files into a new backup named after `now_ms` (0 when negative), raised past the
/// greatest id of the three reasons above (so the names keep the order the backups were made in when the
/// clock went back) and past names in use, then prunes the folder's backups of those reasons to the five
/// greatest ids, never deleting `spare_id` (a backup of another reason is listed but neither counted nor
/// deleted). When the newest backup holds the same bytes, it is the answer and nothing is written or
/// pruned. None only when the scan holds no files (nothing is written). Packing errors pass through;
/// folder and write failures, and a new backup that is not listed afterwards, are "backup-failed" "The
/// local saves couldn't be backed up: {system text}".
std::expected<std::optional<SaveBackup>, errors::CommandError> create_save_backup(
    const std::filesystem::path& folder, const LocalSaveScan& scan, BackupReason reason, std::int64_t now_ms,
    const std::optional<std::string>& spare_id = std::nullopt);

}  // namespace tarvel::saves
