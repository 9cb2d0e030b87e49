#include "tarvel/app/launcher.hpp"

#include "tarvel/app/app_event_sink.hpp"
#include "tarvel/app/app_state.hpp"
#include "tarvel/app/commands/account.hpp"
#include "tarvel/app/commands/downloads.hpp"
#include "tarvel/app/commands/play.hpp"
#include "tarvel/app/commands/settings.hpp"
#include "tarvel/app/commands/update.hpp"
#include "tarvel/app/second_launch.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/host/app.hpp"
#include "tarvel/host/deep_link.hpp"
#include "tarvel/host/origin.hpp"
#include "tarvel/host/single_instance.hpp"
#include "tarvel/host/user_folders.hpp"
#include "tarvel/host/window_state.hpp"
#include "tarvel/json/record.hpp"
#include "tarvel/net/url.hpp"

namespace tarvel::app {
namespace {

constexpr std::string_view kNoDataFolder = "no folder for the launcher's data";
// Held by the running launcher; two launchers on one data folder would overwrite each other's files.
constexpr std::string_view kInstanceLockFile = "launcher.lock";
constexpr std::string_view kAlreadyRunning = "Tarvel Launcher is already running.";
// Said, with the file and the system's reason, when no lock can be taken there at all.
constexpr std::string_view kNoInstanceLock =
    "Tarvel Launcher can't start: it can't lock its data folder, so another launcher could be using the "
    "same files. Make sure the folder can be written to and that \"launcher.lock\" in it is a plain file "
    "(remove it if it isn't), then start the launcher again.";
// Said where the data folder's file system takes no locks (a network home without a lock service) and no
// session bus can keep a second launcher away instead.
constexpr std::string_view kNoLocksHere =
    "Tarvel Launcher can't start: the disk that holds its data folder doesn't support file locks, and "
    "without a desktop session bus nothing else can stop a second launcher from using the same files. "
    "Start the launcher from your desktop session, or keep its data on a local disk (set XDG_DATA_HOME to "
    "a folder there), then start it again.";
// Logged when the launcher runs anyway, the session bus keeping it the only one in this session.
constexpr std::string_view kRunsUnlocked =
    "Tarvel Launcher: the data folder can't be locked (its disk doesn't support file locks); the session "
    "bus keeps this the only launcher in this session, but one started in another session could use the "
    "same files.";

// The development server the page is served from in development builds.
constexpr std::string_view kDevHost = "localhost";
constexpr std::uint16_t kDevPort = 1420;

// The deep-link facility's part of the configuration: {"desktop":{"schemes":[...]}}.
struct DesktopSchemes {
  std::vector<std::string> schemes;
};
struct DeepLinkSettings {
  DesktopSchemes desktop;
};
constexpr auto describe(json::Tag<DesktopSchemes>) {
  return json::record<DesktopSchemes>("DesktopSchemes", json::field<&DesktopSchemes::schemes>("schemes"));
}
constexpr auto describe(json::Tag<DeepLinkSettings>) {
  return json::record<DeepLinkSettings>("DeepLinkSettings",
                                        json::field<&DeepLinkSettings::desktop>("desktop"));
}

// Said, with the folder and the system's reason, when the data folder can't be made: the words name the
// variable the folder came from, which is the one to set right.
std::string no_data_folder_message(const folders::FolderEnv& env) {
  constexpr std::string_view kStart = "Tarvel Launcher can't start: it can't make its data folder";
  if (env.xdg_data_home && env.xdg_data_home->is_absolute()) {
    return std::string(kStart) +
           " in XDG_DATA_HOME. Set XDG_DATA_HOME to a folder you can write to (or unset it to use "
           ".local/share in your home folder), then start the launcher again.";
  }
  if (env.home) {
    return std::string(kStart) +
           " in .local/share in your home folder (HOME). Make sure that folder can be written to, or set "
           "XDG_DATA_HOME to a folder you can write to, then start the launcher again.";
  }
  return std::string(kStart) +
         ": HOME isn't set, and the home folder the system names for you can't hold it. Set HOME to your "
         "home folder, or XDG_DATA_HOME to a folder you can write to, then start the launcher again.";
}

std::optional<std::filesystem::path> instance_lock_file() {
  const auto data = resolve_data_folder(folders::folder_env());
  if (!data) return std::nullopt;
  return *data / kInstanceLockFile;
}

}  // namespace

host::Result<std::vector<host::Plugin>> launcher_plugins(LaunchOptions options) {
  const std::shared_ptr<host::LinkOpener> opener =
      options.opener ? options.opener : host::system_link_opener();
  host::Result<host::Plugin> built[] = {
      host::single_instance_plugin(
          options.identifier, options.argv, on_second_instance,
          host::InstanceLock{.file = instance_lock_file,
                             .taken_message = std::string(kAlreadyRunning),
                             .unusable_message = std::string(kNoInstanceLock),
                             .no_folder_message = no_data_folder_message(folders::folder_env()),
                             .no_locks_message = std::string(kNoLocksHere),
                             .unlocked_notice = std::string(kRunsUnlocked),
                             .refusal_title = std::string(kWindowTitle)}),
      host::deep_link_plugin(
          host::DeepLinkConfig{options.identifier, std::string(kWindowTitle), options.deep_link_schemes},
          options.argv),
      host::window_state_plugin([] { return resolve_data_folder(folders::folder_env()); },
                                {std::string(kWindowLabel)}),
      host::opener_plugin(opener),
      commands::downloads::init(),
      commands::account::init(),
      commands::play::init(),
      commands::update::init(),
      commands::settings::init(),
  };
  std::vector<host::Plugin> plugins;
  for (auto& plugin : built) {
    if (!plugin) return std::unexpected(std::move(plugin.error()));
    plugins.push_back(std::move(*plugin));
  }
  return plugins;
}

// A data folder that is itself a link (moved elsewhere by its user) is resolved once here. Its sub-folders
// may be links of the user's too; they are followed where they stand (create_private_folders).
std::optional<std::filesystem::path> resolve_data_folder(const folders::FolderEnv& env) {
  auto folder = folders::launcher_data_folder(folders::HostOs::Linux, env);
  if (!folder) folder = host::local_data_folder(folders::kAppIdentifier);
  if (!folder) return std::nullopt;
  std::error_code unresolved;
  auto resolved = std::filesystem::weakly_canonical(*folder, unresolved);
  return unresolved ? folder : resolved;
}

std::expected<void, std::string> setup_app(const host::AppHandle& app) {
  const auto data_dir = resolve_data_folder(folders::folder_env());
  if (!data_dir) return std::unexpected(std::string(kNoDataFolder));
  // A launcher killed while it wrote one of its files leaves the writer's temporary file behind.
  folders::remove_ended_temporaries_below(*data_dir);

  auto state = std::make_shared<AppState>();
  state->data_dir = *data_dir;
  state->settings = settings::SettingsStore::open(*data_dir);
  state->events = std::make_shared<AppEventSink>(app);
  app.manage(std::move(state));

  if (const auto links = app.try_state<host::DeepLinks>()) {
    (void)links->register_schemes();  // links may then not start the program; everything else works
    links->subscribe([app](const std::string& payload) { on_deep_link_event(app, payload); });
  }

  host::WindowOptions window;
  window.label = std::string(kWindowLabel);
  window.page = "index.html";
  window.title = std::string(kWindowTitle);
  window.inner = {1100, 720};
  window.min_inner = host::Size{640, 480};
  window.on_navigation = [](std::string_view url) { return navigation_allowed(url, false); };
  if (auto created = app.create_window(window); !created) return std::unexpected(created.error().describe());
  return {};
}

bool navigation_allowed(std::string_view url, bool development) {
  if (url == "about:blank") return true;
  const auto parsed = net::parse_url(url);
  if (!parsed) return false;
  if (parsed->scheme == host::kScheme && parsed->host == host::kHost) return true;
  return development && parsed->scheme == "http" && parsed->host == kDevHost && parsed->port == kDevPort;
}

std::vector<std::string> deep_link_schemes(const std::map<std::string, std::string>& component_settings) {
  const auto it = component_settings.find("deep-link");
  if (it == component_settings.end()) return {};
  auto settings = json::from_json_text<DeepLinkSettings>(it->second);
  if (!settings) return {};
  return std::move(settings->desktop.schemes);
}

}  // namespace tarvel::app
