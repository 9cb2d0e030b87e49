/*
 * Turns a folder in a library into a listed game when its name is a slug and its saved state
 * verifies under the given keys and names that same folder; a failure at any step gives an empty
 * optional.
 */
#include "tarvel/install/installed_game.hpp"

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/contracts/utf8.hpp"
#include "tarvel/install/installed_state.hpp"

namespace tarvel::install {

bool is_game_folder_name(const std::string& name) {
  return contracts::is_valid_utf8(name) && contracts::encoding::is_slug(name);
}

// Checks nothing itself: the size and launch data come from the manifest and the rest from the
// state, so the caller must pass a pair that belongs to one build.
VerifiedGame listed_game(const std::filesystem::path& library, const std::filesystem::path& game_dir,
                         const InstalledState& state, const contracts::BuildManifest& manifest) {
  return VerifiedGame{frontend::InstalledGame{state.game_slug, library, game_dir, state.build_id,
                                              state.version, state.channel, state.platform,
                                              state.installed_at, manifest.total_size, manifest.launch.exe},
                      state.envelope.kid, state.game_id, manifest.launch};
}

std::optional<VerifiedGame> verify_installed_game(const std::filesystem::path& library,
                                                  const std::filesystem::path& entry,
                                                  const contracts::TrustedKeyMap& keys) {
  const std::string name = entry.filename().native();
  if (!is_game_folder_name(name)) return std::nullopt;
  auto verified = read_installed_state(entry, keys);
  // A game folder renamed or copied to another slug still carries a state that verifies, so a
  // folder "b" holding the state of "a" is left out here.
  if (!verified || verified->state.game_slug != name) return std::nullopt;
  return listed_game(library, entry, verified->state, verified->manifest);
}

std::optional<frontend::InstalledGame> read_installed_game(const std::filesystem::path& library,
                                                           const std::filesystem::path& entry,
                                                           const contracts::TrustedKeyMap& keys) {
  auto verified = verify_installed_game(library, entry, keys);
  if (!verified) return std::nullopt;
  return std::move(verified->game);
}

}  // namespace tarvel::install
