#pragma once
// Keeping every file operation inside a game folder: relative paths from a manifest or a journal pass the
// portable path rules and stay out of ".tarvel"; the way down to a target crosses no symbolic link and
// every step above it is a real folder. Nothing is kept open between a check and the caller's later
// operation. Any thread; no state.

#include <expected>
#include <filesystem>
#include <string_view>

#include "tarvel/contracts/build_manifest.hpp"
#include "tarvel/errors/core_error.hpp"

namespace tarvel::safe_path {

template <class T>
using Result = std::expected<T, errors::CoreError>;

/// The launcher's own folder inside a game folder.
inline constexpr std::string_view kLauncherFolder = ".tarvel";

/// The portable path rules, then a first segment that upper-cases (full Unicode rules) to ".TARVEL" is
/// refused: unsafe-path "<path>: <rule>" or "<path>: reserved for the launcher".
Result<void> check_relative(std::string_view relative);

/// A missing path passes; a symbolic link fails "<path> is a symlink", anything but a folder
/// "<path> is not a folder"; other failures to examine it are io.
Result<void> check_real_dir(const std::filesystem::path& dir);

/// The root joined with the relative path's segments, after checking the path, the root, and each
/// existing step of the way (no link, parents are folders). Stops looking at the first missing step.
Result<std::filesystem::path> check_inside(const std::filesystem::path& root, std::string_view relative);

/// `check_inside` passes and the target exists (any kind of entry, not followed); every failure is no.
bool exists_inside(const std::filesystem::path& root, std::string_view relative);

/// `check_inside`, then creates every missing folder above the target one by one, each checked to be a
/// real folder ("a parent is not a real folder"). Folders already created stay on failure.
Result<std::filesystem::path> create_parents_inside(const std::filesystem::path& root,
                                                    std::string_view relative);

/// `create_parents_inside`, then the folder itself; an existing real folder is fine, anything else there
/// fails "not a real folder".
Result<std::filesystem::path> create_dir_inside(const std::filesystem::path& root, std::string_view relative);

/// `check_relative` of every file path, every empty folder, the launch executable and a non-empty working
/// folder, in that order; the first failure.
Result<void> check_manifest_paths(const contracts::BuildManifest& manifest);

}  // namespace tarvel::safe_path

namespace tarvel::install {

/// Yes for a missing folder or one whose only entry is exactly ".tarvel"; io when it cannot be listed.
safe_path::Result<bool> folder_is_empty(const std::filesystem::path& game_dir);

/// Creates the manifest's empty folders inside the game folder; answers how many were missing.
safe_path::Result<std::uint64_t> restore_empty_dirs(const std::filesystem::path& game_dir,
                                                    const contracts::BuildManifest& manifest);

}  // namespace tarvel::install
