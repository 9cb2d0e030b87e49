#pragma once
// Turning a journal's relative paths into paths inside the game folder, under the safe-path rules.

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tarvel/install/installed_state.hpp"
#include "tarvel/install/safe_path.hpp"

namespace tarvel::install {

inline const std::filesystem::path kTarvelDir{std::string(safe_path::kLauncherFolder)};

/// The "/"-separated segments of `relative`.
std::vector<std::string_view> split_relative(std::string_view relative);

/// The target of a journal path without creating anything: the whole path passes the path rules, and
/// its parent passes `check_inside` (or, for a top-level name, the game folder is a real folder).
Result<std::filesystem::path> checked_target(const std::filesystem::path& game_dir,
                                             std::string_view relative);

/// `checked_target` after creating the parent folders one by one, each checked to be a real folder.
Result<std::filesystem::path> prepared_target(const std::filesystem::path& game_dir,
                                              std::string_view relative);

/// A staged copy named relative to ".tarvel", reached without crossing a link.
Result<std::filesystem::path> staged_target(const std::filesystem::path& game_dir, std::string_view staged);

/// `checked_target` and `prepared_target` for many paths below one folder: each folder on the way is
/// walked, checked (or made) once, then remembered as a real folder, so a build's thousands of files in
/// a few folders cost a walk per folder, not per file. The caller holds the game folder's lock for the
/// cache's life and calls `forget` after anything that may remove a folder.
class CheckedFolders {
 public:
  /// A target reached through its folder, open: `dir` (owned by the cache, valid until the next call) is
  /// -1 when the folder does not exist.
  struct Place {
    int dir = -1;
    std::string name;
  };

  explicit CheckedFolders(std::filesystem::path root) : root_(std::move(root)) {}
  CheckedFolders(const CheckedFolders&) = delete;
  CheckedFolders& operator=(const CheckedFolders&) = delete;
  ~CheckedFolders() { close_all(); }

  Result<std::filesystem::path> checked(std::string_view relative) { return target(relative, false); }
  Result<std::filesystem::path> prepared(std::string_view relative) { return target(relative, true); }
  /// As `safe_path::check_inside`: the entry itself may not be a link either.
  Result<std::filesystem::path> inside(std::string_view relative);
  /// As `checked` or `prepared`, then the target's folder opened once from the root one name at a time,
  /// never through a link, and kept open: a link put in for a folder later is never followed.
  Result<Place> place(std::string_view relative, bool create);
  void forget() {
    real_.clear();
    close_all();
  }

 private:
  Result<std::filesystem::path> target(std::string_view relative, bool create);
  Result<int> open_dir(std::string_view relative_dir, std::string_view relative);
  void close_all();

  std::filesystem::path root_;
  std::unordered_set<std::string> real_;       ///< folders below the root, relative, found real
  std::unordered_map<std::string, int> open_;  ///< folders open, relative ("" the root)
};

}  // namespace tarvel::install
