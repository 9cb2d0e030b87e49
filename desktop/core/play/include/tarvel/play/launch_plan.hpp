#pragma once
// The prepared start of a game: program and working folder confined to the install folder, the
// manifest's arguments followed by the player's, and the player's environment variables.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvel/contracts/build_manifest.hpp"
#include "tarvel/errors/command_error.hpp"
#include "tarvel/play/options.hpp"

namespace tarvel::play {

struct LaunchPlan {
  std::filesystem::path program;                         ///< canonical, inside the canonical install folder
  std::vector<std::string> args;                         ///< manifest arguments, then the extra arguments
  std::filesystem::path working_dir;                     ///< canonical, inside the canonical install folder
  std::vector<std::pair<std::string, std::string>> env;  ///< by name
  bool operator==(const LaunchPlan&) const = default;
};

/// Checks the paths before the options, so a broken install is reported first. Blocks on the file system.
std::expected<LaunchPlan, errors::CommandError> launch_plan(const std::filesystem::path& install_folder,
                                                            const contracts::LaunchSpec& launch,
                                                            const options::LaunchOptions& options);

/// The canonical path of the manifest path `rel` ("/" between parts) inside the canonical folder `root`;
/// "unsafe-launch-path" for anything but plain names, or a link leading out. `what` is named in messages.
std::expected<std::filesystem::path, errors::CommandError> resolve_in_install_folder(
    const std::filesystem::path& root, std::string_view rel, std::string_view what);

}  // namespace tarvel::play
