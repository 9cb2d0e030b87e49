#pragma once
// Turning a journal's relative paths into paths inside the game folder, under the safe-path rules.

#include <filesystem>
#include <string_view>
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

}  // namespace tarvel::install
