#pragma once
// The "update" plugin: the launcher's self-update.

#include <expected>
#include <string>

#include "tarvel/host/plugin.hpp"

namespace tarvel::app::commands::update {

/// Places an empty `Hub`, then `Activity` with both counts at zero (cells placed earlier stay). Runs while
/// the application is built.
std::expected<void, std::string> manage_hub(const host::AppHandle& app);

/// The plugin: name "update", set-up `manage_hub`, and its commands ("ping" answers
/// {"area":"update","version":"0.1.0"}). Fails only for a reserved name.
host::Result<host::Plugin> init();

}  // namespace tarvel::app::commands::update
