#pragma once
// One entry of a library folder as an installed game, when its state verifies and names that folder.

#include <filesystem>
#include <optional>
#include <string>

#include "tarvel/contracts/build_manifest.hpp"
#include "tarvel/contracts/trusted_keys.hpp"
#include "tarvel/frontend/download_records.hpp"
#include "tarvel/install/installed_state.hpp"

namespace tarvel::install {

/// An installed game, the key id its state's envelope verified with, and what a launch reads besides.
struct VerifiedGame {
  frontend::InstalledGame game;
  std::string kid;
  std::string game_id;
  contracts::LaunchSpec launch;
};

/// The game in `game_dir` (a folder of `library`) as its state lists it, the state's manifest being
/// `manifest`, already verified.
VerifiedGame listed_game(const std::filesystem::path& library, const std::filesystem::path& game_dir,
                         const InstalledState& state, const contracts::BuildManifest& manifest);

/// The game in `entry` (a folder of `library`): its name is a UTF-8 slug, its state reads and verifies
/// with `keys` and names the same slug; none otherwise (the reason is dropped).
std::optional<VerifiedGame> verify_installed_game(const std::filesystem::path& library,
                                                  const std::filesystem::path& entry,
                                                  const contracts::TrustedKeyMap& keys);

/// `verify_installed_game` without the key id.
std::optional<frontend::InstalledGame> read_installed_game(const std::filesystem::path& library,
                                                           const std::filesystem::path& entry,
                                                           const contracts::TrustedKeyMap& keys);

/// The folder's name is one a game folder may have: valid UTF-8 and a slug.
bool is_game_folder_name(const std::string& name);

}  // namespace tarvel::install
