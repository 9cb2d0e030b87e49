#pragma once
// The "play" plugin: launching games, play sessions, news and cloud saves.

#include <expected>
#include <string>

#include "tarvel/host/plugin.hpp"

namespace tarvel::app::commands::play {

/// Places an empty `PlayCell` (one placed earlier stays). Runs while the application is built.
std::expected<void, std::string> manage_play_cell(const host::AppHandle& app);

/// The plugin: name "play", set-up `manage_play_cell`, and its commands ("ping" answers
/// {"area":"play","version":"0.1.0"}). Fails only for a reserved name.
host::Result<host::Plugin> init();

}  // namespace tarvel::app::commands::play
