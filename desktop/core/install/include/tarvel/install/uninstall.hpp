#pragma once
// Removing an installed game: what the verified build put in its folder, then ".tarvel", then the folder
// when nothing is left. Files the game or the user added stay, are reported and recorded. Runs on the
// uninstall job's thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tarvel/contracts/trusted_keys.hpp"
#include "tarvel/download/progress.hpp"
#include "tarvel/download/queue_file.hpp"
#include "tarvel/install/installed_state.hpp"
#include "tarvel/json/record.hpp"

namespace tarvel::install {

/// At most this many leftovers are listed.
inline constexpr std::size_t kMaxLeftovers = 200;

/// The job's report. As a JSON value (`json::to_json_value`) its keys come in byte order.
struct UninstallReport {
  std::uint64_t files_removed = 0;     ///< manifest files this run deleted
  std::vector<std::string> leftovers;  ///< what stays, relative, "/" separated; an empty folder as "x/"
  bool folder_removed = false;         ///< the game folder itself is gone
  bool state_trusted = false;          ///< the verified manifest chose what was deleted
  bool operator==(const UninstallReport&) const = default;
};

constexpr auto describe(json::Tag<UninstallReport>) {
  using json::field;
  using R = UninstallReport;
  return json::record<R>("UninstallReport", field<&R::files_removed>("filesRemoved"),
                         field<&R::leftovers>("leftovers"), field<&R::folder_removed>("folderRemoved"),
                         field<&R::state_trusted>("stateTrusted"));
}

/// Settles an interrupted swap, then with a verified state checks that every file of the manifest
/// standing there can be deleted (io "cannot remove <path>: ..." otherwise, nothing deleted), deletes
/// them and the emptied folders (never through a link), flushes those folders, deletes ".tarvel" and
/// lists what is left. When the state does not verify only ".tarvel" goes. With leftovers ".tarvel"
/// keeps only their record (`kept_files.hpp`), which names them all. Everything is flushed before the answer.
/// A missing game folder is an empty success. Errors: unsafe-path (the game folder is a link or not a
/// folder), not-installed (no state and no ".tarvel"), io, paused, cancelled, or the recovery's error; what
/// was deleted before an error stays deleted.
Result<UninstallReport> uninstall_game(const std::filesystem::path& game_dir,
                                       const contracts::TrustedKeyMap& keys,
                                       const download::JobControl& control,
                                       download::ProgressTracker& tracker);

}  // namespace tarvel::install
