#pragma once
// The swap journal, ".tarvel/journal.json": everything a later run needs to undo or finish a swap that
// was cut short. Written before the swap touches the game folder; read back as outside input.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/install/installed_state.hpp"
#include "tarvel/json/record.hpp"

namespace tarvel::install::swap {

/// One file to put in place.
struct SwapOp {
  std::string path;      ///< the target, relative to the game folder ("/" separators)
  std::string staged;    ///< the staged copy, relative to the game's ".tarvel" folder
  bool had_old = false;  ///< something stood at the target when the journal was built
  bool operator==(const SwapOp&) const = default;
};

constexpr auto describe(json::Tag<SwapOp>) {
  using json::field;
  using R = SwapOp;
  return json::record<R>("SwapOp", field<&R::path>("path"), field<&R::staged>("staged"),
                         field<&R::had_old>("hadOld"));
}

/// The swap in progress. `new_state.swap_id` carries the same text as `swap_id`.
struct Journal {
  std::string swap_id;
  std::vector<SwapOp> ops;           ///< in order of application; op i backs up to "backup/o<i>"
  std::vector<std::string> removes;  ///< old files to delete; remove j backs up to "backup/r<j>"
  InstalledState new_state;          ///< becomes "installed.json" at the commit point
  /// Folders the ops' targets need that did not exist when the journal was written, parents first; a
  /// roll back removes them again when they are empty. Filled in by the swap itself.
  std::vector<std::string> new_dirs = {};
  /// Folders the new build has no place for, deepest first: once the removes are done the swap takes
  /// away each that is then empty, so a file may take its place; a roll back makes them again. The swap
  /// writes only those that stood as folders.
  std::vector<std::string> old_dirs = {};
  bool operator==(const Journal&) const = default;
};

constexpr auto describe(json::Tag<Journal>) {
  using json::field;
  using R = Journal;
  return json::record<R>("Journal", field<&R::swap_id>("swapId"), field<&R::ops>("ops"),
                         field<&R::removes>("removes"), field<&R::new_state>("newState"),
                         field<&R::new_dirs>("newDirs", json::kDefaulted | json::kMayBeLeftOff),
                         field<&R::old_dirs>("oldDirs", json::kDefaulted | json::kMayBeLeftOff));
}

/// <game folder>/.tarvel/journal.json
std::filesystem::path journal_path(const std::filesystem::path& game_dir);
/// <game folder>/.tarvel/backup
std::filesystem::path backup_dir(const std::filesystem::path& game_dir);

/// Indented by two spaces, keys in declaration order, no final line break.
std::string journal_text(const Journal& journal);

/// Every key but "newDirs" and "oldDirs" (absent from journals of earlier versions) required, none twice,
/// unknown keys ignored, the array form accepted; the reader's error text ("missing field `ops` at line 1
/// column 20") otherwise.
std::expected<Journal, std::string> parse_journal(std::string_view text);

/// R + 2·O + 2: a move aside per remove, a move aside and a move in per op, the commit and the clean-up.
std::uint64_t swap_step_count(const Journal& journal);

}  // namespace tarvel::install::swap
