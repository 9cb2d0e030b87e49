#pragma once
// Start-up: the plugins in their order, the setup step that places the application state and opens the
// window "main", and the guard that keeps the window on the launcher's own page.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/folders/data_folders.hpp"
#include "tarvel/host/app_handle.hpp"
#include "tarvel/host/opener.hpp"
#include "tarvel/host/plugin.hpp"

namespace tarvel::app {

inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Tarvel Launcher";

/// What differs between the real launcher and a test of it.
struct LaunchOptions {
  /// This process's arguments, program path first; only the single-instance and deep-link facilities
  /// read them.
  std::vector<std::string> argv;
  std::string identifier{folders::kAppIdentifier};
  std::vector<std::string> deep_link_schemes{"tarvel-launcher"};
  std::shared_ptr<host::LinkOpener> opener;  ///< none: the desktop's default handler
};

/// The nine plugins in their order: single instance, deep links, window state, link opener, then
/// "downloads", "account", "play", "update", "settings". Fails with the first plugin that cannot be built.
host::Result<std::vector<host::Plugin>> launcher_plugins(LaunchOptions options);

/// The launcher data folder: the folder rules on `env`, else the desktop's per-user data folder of the
/// application, else none.
std::optional<std::filesystem::path> resolve_data_folder(const folders::FolderEnv& env);

/// The setup step: data folder ("no folder for the launcher's data" when there is none), settings,
/// the application state with its event sink, scheme registration (failure ignored), the deep-link
/// subscription, and the window "main". Window thread, once.
std::expected<void, std::string> setup_app(const host::AppHandle& app);

/// True for the launcher's own page origin ("tarvel://localhost"), for "about:blank" exactly, and, when
/// `development` is set, for the development server "http://localhost:1420". Schemes and hosts are
/// compared on the parsed URL, byte for byte.
bool navigation_allowed(std::string_view url, bool development);

/// The schemes of the deep-link facility's configuration text {"desktop":{"schemes":[...]}}; none when
/// it is missing or unreadable.
std::vector<std::string> deep_link_schemes(const std::map<std::string, std::string>& component_settings);

/// Builds and runs the launcher; returns the process's exit code. Fatal start-up failures end the process
/// with a line on standard error (exit code 101 when the configuration cannot be made).
int run(std::vector<std::string> argv);

}  // namespace tarvel::app
