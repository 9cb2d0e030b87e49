#pragma once
// The "downloads" plugin: library folders, the download queue and its jobs.

#include <expected>
#include <string>

#include "tarvel/host/plugin.hpp"

namespace tarvel::app::commands::downloads {

/// Places `Downloads` with an empty chunk-source slot and an empty queue (a `Downloads` placed earlier
/// stays). Runs while the application is built.
std::expected<void, std::string> manage_downloads(const host::AppHandle& app);

/// The plugin: name "downloads", set-up `manage_downloads`, and its commands ("ping" answers
/// {"area":"downloads","version":"0.1.0"}). Fails only for a reserved name.
host::Result<host::Plugin> init();

}  // namespace tarvel::app::commands::downloads
