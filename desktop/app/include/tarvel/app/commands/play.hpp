#pragma once
// The "play" plugin: launching games, play sessions, news and cloud saves.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarvel/contracts/trusted_keys.hpp"
#include "tarvel/download/chunk_source.hpp"
#include "tarvel/errors/command_error.hpp"
#include "tarvel/host/plugin.hpp"
#include "tarvel/play/chunks.hpp"

namespace tarvel::play {
class PlayBackend;
class PlayService;
}  // namespace tarvel::play

namespace tarvel::app {
struct AppState;
}  // namespace tarvel::app

namespace tarvel::app::commands::play {

/// Where `play_cell` gets the account side from, placed only by tests; without one the account service
/// (`account::account_service`) is asked.
struct PlayBackendSource {
  std::function<std::expected<std::shared_ptr<tarvel::play::PlayBackend>, errors::CommandError>(
      const host::AppHandle&)>
      get;
};

/// The folder of the first installed game with this slug across the library folders (the default library
/// first); "not-installed" when there is none. `keys` verify the installed states.
std::expected<std::filesystem::path, errors::CommandError> installed_game_dir(
    const AppState& state, std::string_view slug, const contracts::TrustedKeyMap& keys);

/// Places an empty `PlayCell` (one placed earlier stays). Runs while the application is built.
std::expected<void, std::string> manage_play_cell(const host::AppHandle& app);

/// The shared play service, built on first use (concurrent callers wait for one build; a failed build
/// leaves the cell empty for the next call). The first build starts the background task. Blocks.
std::expected<std::shared_ptr<tarvel::play::PlayService>, errors::CommandError> play_cell(
    const host::AppHandle& app);

/// The arguments of one invocation, read in the order the command lists them; a missing or malformed one
/// is the layer's argument error.
class Args {
 public:
  Args(const host::Invocation& call);
  std::expected<std::string, host::Reply> string(std::string_view name) const;
  std::expected<bool, host::Reply> boolean(std::string_view name) const;
  /// Any JSON value, for arguments read by a record's own rules.
  std::expected<nlohmann::json, host::Reply> value(std::string_view name) const;

 private:
  std::string command_;
  std::optional<nlohmann::json> object_;
};

/// The answer of a task command's body: JSON text, or {code, message}.
using BodyResult = std::expected<std::string, errors::CommandError>;
/// A body: runs after its arguments were read and the service was had.
using TaskBody = std::function<BodyResult(const host::Invocation&, const Args&, tarvel::play::PlayService&)>;
/// A task body's argument check, run before the service is built; an empty answer lets the body run.
using ArgCheck = std::function<std::optional<host::Reply>(const Args&)>;

/// The handler of a task command: reads the arguments (`check`), gets the service with `play_cell`, runs
/// `body` and answers its JSON or its {code, message}.
host::CommandHandler task_command(ArgCheck check, TaskBody body);

/// The plugin's run-event hook: at Ready builds the service when a game was left running; at Exit aborts
/// the watchers.
void on_event(const host::AppHandle& app, host::RunEvent event);

/// The getter of one job run, made at its start (building the account service on first use): the account
/// service's client for `person`, or when none for the person signed in then (`client_as`), asked for
/// anew at each call; it carries no one else's token and is not-signed-in while they are not signed in.
/// None when the service can't be had (every chunk-source call is then not-signed-in).
tarvel::play::chunks::ClientGetter client_getter(const host::AppHandle& app,
                                                 const std::optional<std::string>& person = std::nullopt);

/// The application's chunk source for the download queue: a `ClientChunkSource` that gives each job run
/// the `client_getter` made at its start.
std::shared_ptr<download::ChunkSource> chunk_source_provider(const host::AppHandle& app);

/// The plugin: name "play", set-up `manage_play_cell`, the run-event hook and its commands ("ping"
/// answers {"area":"play","version":"0.1.0"}). Fails only for a reserved name.
host::Result<host::Plugin> init();

}  // namespace tarvel::app::commands::play
