#pragma once
// One entry of a library folder as an installed game, when its state verifies and names that folder.

#include <filesystem>
#include <optional>

#include "tarvel/contracts/trusted_keys.hpp"
#include "tarvel/frontend/download_records.hpp"

namespace tarvel::install {

/// The game in `entry` (a folder of `library`): its name is a UTF-8 slug, its state reads and verifies
/// with `keys` and names the same slug; none otherwise (the reason is dropped).
std::optional<frontend::InstalledGame> read_installed_game(const std::filesystem::path& library,
                                                           const std::filesystem::path& entry,
                                                           const contracts::TrustedKeyMap& keys);

}  // namespace tarvel::install
