/*
 * Derives the permission manifests and the default capability from one table of plugin commands,
 * so a command added to the table gets its permissions, joins its plugin's default set and is
 * granted to the window without another edit. The pieces refer to each other by name only: the
 * capability lists "<plugin>:default", and host::resolve_access later matches such names to the
 * manifests.
 */
#include "tarvel/app_config/permissions.hpp"

#include <string>

namespace tarvel::app_config {
namespace {

// "set_offline_mode" -> "set-offline-mode"
std::string permission_stem(std::string_view command) {
  std::string stem(command);
  for (char& c : stem) {
    if (c == '_') c = '-';
  }
  return stem;
}

// Permission names use the hyphenated stem, while the permission itself keeps the command's own
// spelling: "sign_in" yields "allow-sign-in", which allows "sign_in", and "deny-sign-in", which
// denies it.
host::PermissionManifest manifest_for(std::string_view name, const std::vector<std::string_view>& commands,
                                      bool default_allows_all) {
  host::PermissionManifest m;
  m.name = std::string(name);
  m.default_set.identifier = "default";
  for (const auto command : commands) {
    const std::string stem = permission_stem(command);
    // emplace keeps the first entry for a name, so two commands that differ only in '_' and '-'
    // would share one permission.
    m.permissions.emplace("allow-" + stem,
                          host::CommandPermission{"allow-" + stem, {std::string(command)}, {}});
    m.permissions.emplace("deny-" + stem,
                          host::CommandPermission{"deny-" + stem, {}, {std::string(command)}});
    if (default_allows_all) m.default_set.permissions.push_back("allow-" + stem);
  }
  return m;
}

}  // namespace

const std::vector<PluginCommands>& own_plugin_commands() {
  // Built on the first call and kept until the program ends, so callers may hold the reference;
  // the views point at string literals.
  static const std::vector<PluginCommands> kPlugins = {
      {"account",
       {"ping", "sign_in", "cancel_sign_in", "sign_out", "status", "set_offline_mode", "me", "store_games",
        "game", "news", "library", "claim", "reconnect"}},
      {"downloads",
       {"ping", "list_libraries", "add_library", "remove_library", "queue", "enqueue_install",
        "enqueue_update", "enqueue_repair", "enqueue_uninstall", "pause", "resume", "cancel", "move_job",
        "set_bandwidth_limit", "installed_games", "rolling_back"}},
      {"play",
       {"ping", "launch", "play_now", "running", "force_stop", "get_launch_options", "set_launch_options",
        "playtime", "saves_status", "resolve_conflict", "save_backups", "restore_backup", "give_up_restore",
        "news", "mark_news_read"}},
      {"settings", {"ping", "get_settings", "set_settings", "library_dir", "open_external"}},
      {"update",
       {"ping", "update_status", "check_update", "download_update", "cancel_update_download",
        "install_and_restart", "get_update_settings", "set_update_settings"}},
  };
  return kPlugins;
}

std::vector<host::PermissionManifest> permission_manifests() {
  std::vector<host::PermissionManifest> manifests;
  for (const auto& plugin : own_plugin_commands()) {
    manifests.push_back(manifest_for(plugin.plugin, plugin.commands, true));
  }
  // The page subscribes to events through the layer's own commands; nothing else of the layer is granted.
  manifests.push_back(manifest_for("core:event", {"listen", "unlisten"}, true));
  // Has no commands of its own: "core:default" leads to "core:event:default", and that to
  // "allow-listen" and "allow-unlisten".
  host::PermissionManifest core;
  core.name = "core";
  core.default_set = {"default", "", {"core:event:default"}};
  manifests.push_back(std::move(core));
  return manifests;
}

host::Capability default_capability() {
  host::Capability capability;
  capability.identifier = "default";
  capability.windows = {"main"};
  capability.context = host::ExecutionContext::local;
  // Uses the same table as permission_manifests(), so each set named here has a manifest.
  for (const auto& plugin : own_plugin_commands()) {
    capability.permissions.push_back(std::string(plugin.plugin) + ":default");
  }
  capability.permissions.emplace_back("core:default");
  return capability;
}

}  // namespace tarvel::app_config
