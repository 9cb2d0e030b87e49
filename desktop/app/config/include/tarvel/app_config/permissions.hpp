#pragma once
// The permission manifests of the own plugins and the layer's event commands, the capability "default",
// and the access list they resolve to.

#include <string_view>
#include <vector>

#include "tarvel/host/access.hpp"

namespace tarvel::app_config {

struct PluginCommands {
  std::string_view plugin;
  std::vector<std::string_view> commands;  // in the order of the plugin's "default" set
};

/// "account", "downloads", "play", "settings", "update" with every command each offers the page.
const std::vector<PluginCommands>& own_plugin_commands();

/// One manifest per own plugin (an "allow-" and a "deny-" permission per command, the default set
/// allowing all), plus "core" and "core:event" (listen and unlisten only).
std::vector<host::PermissionManifest> permission_manifests();

/// Window "main", local pages only: every own plugin's default set and "core:default".
host::Capability default_capability();

}  // namespace tarvel::app_config
