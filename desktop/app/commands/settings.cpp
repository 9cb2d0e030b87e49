#include "tarvel/app/commands/settings.hpp"

#include "tarvel/app/app_state.hpp"
#include "tarvel/app/plugin_reply.hpp"
#include "tarvel/contracts/json_value.hpp"
#include "tarvel/contracts/utf8.hpp"
#include "tarvel/folders/data_folders.hpp"
#include "tarvel/frontend/folder_key.hpp"
#include "tarvel/frontend/page_json.hpp"
#include "tarvel/host/opener.hpp"
#include "tarvel/json/text_writer.hpp"
#include "tarvel/library_dirs/library_dirs.hpp"
#include "tarvel/net/url.hpp"
#include "tarvel/settings/settings_file.hpp"
#include "tarvel/trust/launcher_keys.hpp"

namespace tarvel::app::commands::settings {
namespace {

using tarvel::settings::Settings;
using tarvel::settings::SettingsTextForm;

host::Reply settings_reply(const Settings& live) {
  auto text = tarvel::settings::settings_json_text(live, SettingsTextForm::Page);
  if (!text) return host::TextReply{text.error().text()};
  return host::JsonReply{std::move(*text)};
}

// The named member of the call's argument object, when the arguments are an object that has it.
std::optional<nlohmann::json> argument(const host::Invocation& call, std::string_view name) {
  auto args = contracts::parse_json_value(call.args);
  if (!args || !args->is_object()) return std::nullopt;
  const auto it = args->find(name);
  if (it == args->end()) return std::nullopt;
  return std::move(*it);
}

// A new default library must not orphan the games of the old one: the old default stays listed as an
// added folder, so its games stay installed, playable and removable. Best effort: the save stands.
void keep_old_default(const AppState& state, const std::optional<std::filesystem::path>& old_dir,
                      const std::optional<std::filesystem::path>& new_dir) {
  const auto env = folders::folder_env();
  const auto old_default = library_dirs::default_library(old_dir, env);
  if (!old_default) return;
  const library_dirs::LibraryDirs dirs(state.data_dir / "downloads",
                                       library_dirs::default_library(new_dir, env),
                                       trust::launcher_keys(contracts::Purpose::BuildManifest));
  (void)dirs.keep_folder(*old_default);
}

// "Make default" names the folder by its key (folder_key.hpp), which is the path's text for a UTF-8 path.
// The settings file is UTF-8 text, so a folder whose path is not can be the default only as the per-user
// default folder, which an unset "libraryDir" means; any other such folder can't be kept there.
std::expected<void, host::Reply> settle_library_key(std::string_view command, nlohmann::json& changes) {
  const auto it = changes.find("libraryDir");
  if (it == changes.end() || !it->is_string()) return {};
  const auto named = frontend::folder_from_key(it->get_ref<const std::string&>());
  if (!named) return std::unexpected(invalid_argument(command, "changes", "libraryDir is not a folder key"));
  if (contracts::is_valid_utf8(named->native())) {
    *it = named->native();
    return {};
  }
  const auto per_user = library_dirs::default_library(std::nullopt, folders::folder_env());
  if (per_user && library_dirs::same_path(library_dirs::canonical_or_same(*per_user),
                                          library_dirs::canonical_or_same(*named))) {
    *it = nullptr;
    return {};
  }
  return std::unexpected(host::TextReply{std::string(frontend::kInvalidPathText)});
}

}  // namespace

bool is_https_link(std::string_view url) {
  const auto parsed = net::parse_url(url);
  return parsed && parsed->scheme == "https" && parsed->host && !parsed->host->empty();
}

host::Reply get_settings(const host::Invocation& call) {
  const auto state = call.app.try_state<AppState>();
  if (!state) return state_not_managed(call.command);
  return settings_reply(state->settings->snapshot());
}

// The page sends only what it changed ("changes"), laid over the live record under the writers' lock, so
// a change saved meanwhile by another command (offline mode, the speed limit) stands. A whole record
// ("settings") replaces the live one.
host::Reply set_settings(const host::Invocation& call) {
  auto changes = argument(call, "changes");
  std::optional<Settings> whole;
  if (changes) {
    if (!changes->is_object()) return invalid_argument(call.command, "changes", "expected a JSON object");
    if (auto settled = settle_library_key(call.command, *changes); !settled) return settled.error();
  } else {
    const auto value = argument(call, "settings");
    if (!value) return invalid_argument(call.command, "settings", "missing required key settings");
    if (!value->is_object()) return invalid_argument(call.command, "settings", "expected a JSON object");
    auto read = tarvel::settings::settings_from_value(*value);
    if (!read) return invalid_argument(call.command, "settings", read.error());
    whole = std::move(*read);
  }
  const auto state = call.app.try_state<AppState>();
  if (!state) return state_not_managed(call.command);
  std::optional<std::filesystem::path> old_library_dir;
  Settings next;
  {
    auto guard = state->settings->lock();
    old_library_dir = guard.live().library_dir;
    if (whole) {
      next = std::move(*whole);
    } else {
      auto merged = tarvel::settings::settings_with_changes(guard.live(), *changes);
      if (!merged) return invalid_argument(call.command, "changes", merged.error());
      next = std::move(*merged);
    }
    if (auto saved = guard.save(next); !saved) return host::TextReply{saved.error().text()};
  }
  if (old_library_dir != next.library_dir) keep_old_default(*state, old_library_dir, next.library_dir);
  state->events->emit(frontend::SettingsChangedEvent{});
  return settings_reply(next);
}

host::Reply library_dir(const host::Invocation& call) {
  const auto state = call.app.try_state<AppState>();
  if (!state) return state_not_managed(call.command);
  auto folder = state->settings->snapshot().library_dir;
  if (!folder) folder = folders::default_library_folder(folders::HostOs::Linux, folders::folder_env());
  if (!folder) return host::JsonReply{"null"};
  std::string out;
  json::TextWriter w(out, json::TextWriter::Layout::Compact);
  w.string(contracts::utf8_lossy(folder->native()));
  return host::JsonReply{std::move(out)};
}

host::Reply open_external(const host::Invocation& call) {
  const auto url = argument(call, "url");
  if (!url) return invalid_argument(call.command, "url", "missing required key url");
  if (!url->is_string()) return invalid_argument(call.command, "url", "expected a string");
  const auto& text = url->get_ref<const std::string&>();
  if (!is_https_link(text)) return host::TextReply{std::string(kOnlyHttps)};
  const auto opener = call.app.try_state<host::LinkOpener>();
  if (!opener) return host::TextReply{"no link opener"};
  if (auto opened = opener->open_url(text); !opened) return host::TextReply{std::move(opened.error())};
  return host::JsonReply{"null"};
}

host::Result<host::Plugin> init() {
  return own_plugin("settings")
      .sync("get_settings", get_settings)
      .ordered("set_settings", set_settings)
      .sync("library_dir", library_dir)
      .sync("open_external", open_external)
      .build();
}

}  // namespace tarvel::app::commands::settings
