#pragma once
// Launching an installed game: the checks against the install and the library, the plan, the process
// start, the running session and its watcher.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarvel/contracts/build_manifest.hpp"
#include "tarvel/contracts/platform.hpp"
#include "tarvel/errors/command_error.hpp"
#include "tarvel/frontend/save_sync.hpp"
#include "tarvel/play/options.hpp"
#include "tarvel/records/enumerations.hpp"
#include "tarvel/records/library.hpp"

namespace tarvel::play {

class PlayService;

/// What a launch reads of a verified install.
struct InstalledLaunch {
  std::filesystem::path dir;  ///< the install folder
  std::string game_slug;
  std::string game_id;
  records::GameChannel channel = records::GameChannel::Stable;
  contracts::Platform platform = contracts::Platform::LinuxX64;
  contracts::LaunchSpec launch;
};

struct LaunchResult {
  std::string session_id;
  bool offline = false;  ///< the library answer came from the offline cache or could not be had offline
  std::optional<frontend::SyncOutcome> saves;
  std::optional<errors::CommandError> saves_error;
};
/// {"sessionId","offline","saves","savesError"}, compact.
std::string launch_result_json(const LaunchResult& result);

/// "not-found" for a text that is no game slug.
std::expected<void, errors::CommandError> check_game_slug(std::string_view slug);
std::string_view platform_text(contracts::Platform platform);
/// Stable is always allowed; another channel only when the entry lists it for the platform.
bool channel_allowed(const records::LibraryEntry& entry, std::string_view platform,
                     records::GameChannel channel);

/// Launches the game whose verified install is `installed` (already reserved by the caller under `slug`).
/// On success the reservation has become the running entry and the watcher runs. Blocks.
std::expected<LaunchResult, errors::CommandError> launch_game(PlayService& service, std::string_view slug,
                                                              const InstalledLaunch& installed,
                                                              const options::LaunchOptions& options);

/// The whole launch after the install lookup: slug check, reservation, "launching", `read_install` (the
/// caller's reading of the install folder), `launch_game`, and on failure the reservation freed and
/// "failed" sent.
using ReadInstall = std::function<std::expected<InstalledLaunch, errors::CommandError>()>;
std::expected<LaunchResult, errors::CommandError> launch(PlayService& service, std::string_view slug,
                                                         const ReadInstall& read_install,
                                                         const options::LaunchOptions& options);

}  // namespace tarvel::play
