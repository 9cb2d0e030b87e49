/*
 * Answers the "play" plugin's commands: starting and stopping games, playtime, save backups and
 * conflicts, news and launch options. A command made by `task_command` checks its arguments, takes
 * the shared play service from `play_cell` and runs a body that returns JSON text or an error;
 * `launch`, `play_now` and the launch-option commands are handlers of their own. The service lives
 * in `PlayCell`, placed empty at set-up and filled on demand by a command or the ready event; the
 * exit event shuts it down. The download queue is consulted before a launch, and in turn gets its
 * chunk clients from here, each bound to one person.
 */
#include "tarvel/app/commands/play.hpp"

#include "tarvel/app/app_play_event_sink.hpp"
#include "tarvel/app/app_state.hpp"
#include "tarvel/app/cells.hpp"
#include "tarvel/app/commands/account.hpp"
#include "tarvel/app/commands/play_news.hpp"
#include "tarvel/app/plugin_reply.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/contracts/json_value.hpp"
#include "tarvel/device/device_identity.hpp"
#include "tarvel/download/queue.hpp"
#include "tarvel/folders/data_folders.hpp"
#include "tarvel/install/journal.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/json/text_writer.hpp"
#include "tarvel/library_dirs/installed_cache.hpp"
#include "tarvel/library_dirs/library_dirs.hpp"
#include "tarvel/play/background.hpp"
#include "tarvel/play/launch.hpp"
#include "tarvel/play/options.hpp"
#include "tarvel/play/playtime.hpp"
#include "tarvel/play/save_commands.hpp"
#include "tarvel/play/service.hpp"
#include "tarvel/trust/launcher_keys.hpp"

namespace tarvel::app::commands::play {
namespace {

namespace core = tarvel::play;
using errors::CommandError;

host::Reply error_reply(const CommandError& error) {
  return host::ErrorReply{error.code, error.message};
}

// The account side: a managed PlayBackendSource when a set-up placed one (tests), else the account service.
std::expected<std::shared_ptr<core::PlayBackend>, CommandError> account_backend(const host::AppHandle& app) {
  // A managed source whose `get` is empty counts as none, and the account service is used.
  if (const auto source = app.try_state<PlayBackendSource>(); source && source->get) return source->get(app);
  auto account = account::account_service(app);
  if (!account)
    return std::unexpected(CommandError{std::move(account.error().code), std::move(account.error().message)});
  // The account service is itself the backend: only the pointer type changes, and ownership stays
  // shared.
  return std::shared_ptr<core::PlayBackend>(std::move(*account));
}

// --- Bodies --------------------------------------------------------------------------------------------

BodyResult running(const host::Invocation&, const Args&, core::PlayService& service) {
  return json::to_compact_text(service.running_games());
}

// The keys installed manifests are verified with: the launcher's build keys unless the set-up handed others.
contracts::TrustedKeyMap build_keys(const host::AppHandle& app) {
  if (const auto keys = app.try_state<contracts::TrustedKeyMap>()) return *keys;
  return trust::launcher_keys(contracts::Purpose::BuildManifest);
}

// Opening the queue settles the swaps a stopped launcher left half done, beside the commands: a game must
// not start from a folder still being put back, and the others need not wait for it. False when the
// close stopped that roll-back (before or during the wait): the folder is left half put back.
bool wait_for_roll_back(const host::AppHandle& app, const AppState& state, const std::string& slug) {
  const auto downloads = app.try_state<Downloads>();
  if (!downloads) return true;
  const auto queue = downloads->ensure_queue(app);
  // The slug becomes part of a path below, so a name that isn't a slug leaves here; the install
  // lookup in `launch` then answers for it. A queue that can't open doesn't block the launch
  // either.
  if (!queue || !contracts::encoding::is_slug(slug)) return true;
  // Returns early only when the roll-back has ended and ended fully. While it still runs, or when
  // the close cut it short, the disk below decides whether this one game is touched by it, so a
  // game without an interrupted swap starts in both cases.
  if (!download::queue::recovering(**queue) && download::queue::wait_recovered(**queue)) return true;
  const auto library_dir = state.settings->snapshot().library_dir;
  // Used only to list the library folders; nothing is verified through it, so it gets no keys.
  const library_dirs::LibraryDirs dirs(state.data_dir / "downloads",
                                       library_dirs::default_library(library_dir, folders::folder_env()), {});
  // Looks at the entry itself without following links, so a dangling link counts as present. An
  // error other than "not found" yields another file type and counts as present too, which leads
  // to waiting rather than to starting early.
  const auto something_at = [](const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
  };
  for (const auto& library : dirs.list()) {
    const auto game_dir = library / slug;
    // Either trace alone marks an interrupted swap. The wait is for the queue's whole roll-back,
    // not just this game's part, and its result says whether that ran to its end.
    if (something_at(install::swap::journal_path(game_dir)) ||
        something_at(install::swap::backup_dir(game_dir))) {
      return download::queue::wait_recovered(**queue);
    }
  }
  return true;
}

// A queued, running or paused job of the game: its files may be going.
bool files_changing(const host::AppHandle& app, const std::string& slug) {
  const auto downloads = app.try_state<Downloads>();
  if (!downloads) return false;
  const auto queue = downloads->ensure_queue(app);
  // A queue that can't be opened counts as no job, so it does not by itself stop a launch.
  return queue && download::queue::game_busy(**queue, slug);
}

// The install lookup and the options come before the service, so a game that isn't there is answered
// as such whatever state the account is in.
host::Reply launch(const host::Invocation& call) {
  const Args args(call);
  auto slug = args.string("gameSlug");
  if (!slug) return slug.error();
  const auto state = call.app.try_state<AppState>();
  if (!state) return state_not_managed(call.command);
  // Comes before the install lookup: a folder caught halfway through its roll-back could otherwise
  // be read in its unfinished state.
  if (!wait_for_roll_back(call.app, *state, *slug)) {
    return error_reply(CommandError::from_texts(
        "closing",
        "The game can't start: the launcher is closing before its interrupted update was put back."));
  }
  // One key map serves both the lookup and the verification below, so both judge the install by
  // the same keys.
  const auto keys = build_keys(call.app);
  // Only the folder is kept from this lookup. Build, executable and arguments are read again in
  // `read_install`, after a job may have changed them.
  auto dir = installed_game_dir(*state, *slug, keys);
  if (!dir) return error_reply(dir.error());
  const auto options = core::options::load_launch_options(state->settings->snapshot(), *slug);
  auto service = play_cell(call.app);
  if (!service) return error_reply(service.error());
  // The state is verified once per version of its file, as the lists verify it: a big game's state is
  // megabytes, and Play would otherwise wait for all of it every time.
  auto read_install = [&]() -> std::expected<core::InstalledLaunch, CommandError> {
    // Asked once the game is taken: a job queued from now on is refused, one queued before is seen here.
    if (files_changing(call.app, *slug)) {
      return std::unexpected(CommandError::from_texts(
          "game-busy", "Its files are being changed (see Downloads); it can start once that has ended."));
    }
    // Reads the same cache file that the download jobs write their committed state to, so a launch
    // just after an install can find the entry already there.
    auto verified = library_dirs::verified_entry(
        library_dirs::installed_cache_file(state->data_dir / "downloads"), *dir, keys);
    if (!verified) {
      // Every verification failure is answered with the code "not-installed"; the actual reason
      // survives only in the message.
      return std::unexpected(CommandError::make(
          "not-installed", "The game isn't installed properly: " + verified.error().display()));
    }
    // The bindings refer into the local `verified`, so the launch strings can be moved out of it;
    // the game's fields are copied.
    auto& [game, launch] = *verified;
    return core::InstalledLaunch{game.dir,
                                 game.game_slug,
                                 std::move(launch.game_id),
                                 game.channel,
                                 game.platform,
                                 {game.launch_exe, std::move(launch.args), std::move(launch.working_dir)}};
  };
  // `read_install` holds references to this function's locals, so it may be called only during
  // this call and must not be stored for later.
  auto result = core::launch(**service, *slug, read_install, options);
  // Gives up this command's share of the service before the reply is built. The expected still has
  // a value afterwards, but it is a null pointer, so nothing below may use `service`.
  service->reset();
  if (!result) return error_reply(result.error());
  return host::JsonReply{core::launch_result_json(*result)};
}

// On the window's thread and quick: the launch it hurries holds a command thread of its own, and a store
// that holds requests may be holding the others. No play service means no launch under way.
host::Reply play_now(const host::Invocation& call) {
  const Args args(call);
  auto slug = args.string("gameSlug");
  if (!slug) return slug.error();
  bool told = false;
  if (const auto cell = call.app.try_state<PlayCell>()) {
    // `get` only looks into the cell, whereas `play_cell` would build the service, which has no
    // place on the window's thread. Without a service the answer stays false.
    if (const auto service = cell->service.get()) told = (*service)->play_now(*slug);
  }
  return host::JsonReply{told ? "true" : "false"};
}

// This body and those below dereference their arguments without looking for an error. That holds
// because the check registered beside each one in `init` has already read the same `Args` and
// refused bad ones; a body that reads a further argument needs it added to its check.
BodyResult playtime(const host::Invocation&, const Args& args, core::PlayService& service) {
  auto view = core::playtime(service, *args.string("gameSlug"));
  if (!view) return std::unexpected(std::move(view.error()));
  return json::to_compact_text(*view);
}

// The check only makes sure that "confirm" is a boolean: false is not refused here but handed to
// `stop_game` like true.
BodyResult force_stop(const host::Invocation&, const Args& args, core::PlayService& service) {
  auto stopped = service.stop_game(*args.string("gameSlug"), *args.boolean("confirm"));
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  // The string is sent as the reply's JSON text, so this is the JSON value null, for a command
  // with nothing to report.
  return std::string("null");
}

BodyResult saves_status(const host::Invocation&, const Args& args, core::PlayService& service) {
  auto status = core::status_for_game(service, *args.string("gameSlug"));
  if (!status) return std::unexpected(std::move(status.error()));
  return json::to_compact_text(*status);
}

BodyResult save_backups(const host::Invocation&, const Args& args, core::PlayService& service) {
  auto backups = core::backups_for_game(service, *args.string("gameSlug"));
  if (!backups) return std::unexpected(std::move(backups.error()));
  return json::to_compact_text(*backups);
}

BodyResult restore_backup(const host::Invocation&, const Args& args, core::PlayService& service) {
  auto made = core::restore_save_backup(service, *args.string("gameSlug"), *args.string("backupId"));
  if (!made) return std::unexpected(std::move(made.error()));
  return json::to_compact_text(*made);
}

BodyResult give_up_restore(const host::Invocation&, const Args& args, core::PlayService& service) {
  if (auto given_up = core::give_up_restore(service, *args.string("gameSlug")); !given_up)
    return std::unexpected(std::move(given_up.error()));
  return std::string("null");
}

// Turns the value back into text because the typed decoder reads JSON text. The command name is
// written out, so a second command using this helper would be refused under the wrong name.
std::expected<frontend::Resolution, host::Reply> resolution_argument(const Args& args) {
  auto value = args.value("resolution");
  if (!value) return std::unexpected(std::move(value.error()));
  auto resolution = json::from_json_text<frontend::Resolution>(json::value_to_text(*value));
  if (!resolution)
    return std::unexpected(invalid_argument("resolve_conflict", "resolution", resolution.error().text()));
  return *resolution;
}

BodyResult resolve_conflict(const host::Invocation&, const Args& args, core::PlayService& service) {
  // Decodes the resolution a second time: the check only reports whether it is valid and can't
  // pass the value on. `Args` is not changed in between, so the result is the same.
  auto result = core::resolve_save_conflict(service, *args.string("gameSlug"), *resolution_argument(args));
  if (!result) return std::unexpected(std::move(result.error()));
  std::string out;
  json::TextWriter w(out, json::TextWriter::Layout::Compact);
  frontend::write_sync_outcome(w, *result);
  return out;
}

BodyResult news(const host::Invocation&, const Args& args, core::PlayService& service) {
  return game_news(service.news(), *service.clock(), *service.backend(), *args.string("gameSlug"));
}

// "ids" absent or null marks every stored post.
std::expected<std::optional<std::vector<std::string>>, host::Reply> news_ids(const Args& args) {
  auto value = args.value("ids");
  // A missing key arrives here as an error from `value` and is deliberately read as none.
  // Arguments that aren't an object would look the same, but the "gameSlug" check runs first and
  // has refused them by then.
  if (!value || value->is_null()) return std::nullopt;
  const auto refused = invalid_argument("mark_news_read", "ids", "expected an array of strings");
  if (!value->is_array()) return std::unexpected(refused);
  std::vector<std::string> ids;
  for (const auto& id : *value) {
    // One wrong element refuses the whole list: ["a", 3] marks nothing, not just "a".
    if (!id.is_string()) return std::unexpected(refused);
    ids.push_back(id.get<std::string>());
  }
  // An empty array is not the same as none: {"ids": []} gives a list without entries, while
  // {"ids": null} gives nullopt, which stands for every stored post.
  return ids;
}

// The inner optional from `news_ids` is passed on as it is, so the difference between no list and
// an empty one reaches `mark_news_read`.
BodyResult mark_read(const host::Invocation&, const Args& args, core::PlayService& service) {
  return mark_news_read(service.news(), *service.clock(), *args.string("gameSlug"), *news_ids(args));
}

// Needs only the settings: neither the install nor the play service is consulted, so it also
// answers for a game that isn't installed.
host::Reply get_launch_options(const host::Invocation& call) {
  const Args args(call);
  auto slug = args.string("gameSlug");
  if (!slug) return slug.error();
  const auto state = call.app.try_state<AppState>();
  if (!state) return state_not_managed(call.command);
  const auto settings = state->settings->snapshot();
  return host::JsonReply{
      core::options::launch_options_json(core::options::load_launch_options(settings, *slug))};
}

host::Reply set_launch_options(const host::Invocation& call) {
  const Args args(call);
  auto slug = args.string("gameSlug");
  if (!slug) return slug.error();
  auto value = args.value("options");
  if (!value) return value.error();
  // Decoded in full before the settings are locked, so malformed options never hold up other users
  // of the settings.
  auto options = json::from_json_text<core::options::LaunchOptions>(json::value_to_text(*value));
  if (!options) return invalid_argument(call.command, "options", options.error().text());
  const auto state = call.app.try_state<AppState>();
  if (!state) return state_not_managed(call.command);
  // Only the form of the slug is checked, not whether such a game is installed; it keeps other
  // text from being stored as a game's name.
  if (!contracts::encoding::is_slug(*slug)) return host::ErrorReply{"not-found", "There is no such game."};
  {
    // The lock is held from reading the live settings until the save, so a change made elsewhere
    // can't slip in between and be overwritten. The edit is made on a copy: if storing the options
    // fails, the live settings have not been touched.
    auto guard = state->settings->lock();
    auto next = guard.live();
    if (auto stored = core::options::store_launch_options(next, *slug, *options); !stored) {
      return error_reply(stored.error());
    }
    if (auto saved = guard.save(next); !saved) return host::ErrorReply{"io", saved.error().text()};
  }
  // Sent after the block has released the lock, so a listener that reads the settings in response
  // doesn't run into it. A failed save returns earlier and sends no event.
  state->events->emit(frontend::SettingsChangedEvent{});
  return host::JsonReply{core::options::launch_options_json(*options)};
}

}  // namespace

// Compares the slug exactly and returns the first match, so if two libraries hold the same game,
// the order of `installed_games` decides.
std::expected<std::filesystem::path, CommandError> installed_game_dir(const AppState& state,
                                                                      std::string_view slug,
                                                                      const contracts::TrustedKeyMap& keys) {
  const auto library_dir = state.settings->snapshot().library_dir;
  const library_dirs::LibraryDirs dirs(
      state.data_dir / "downloads", library_dirs::default_library(library_dir, folders::folder_env()), keys);
  for (const auto& game : dirs.installed_games()) {
    if (game.game_slug == slug) return game.dir;
  }
  return std::unexpected(CommandError::from_texts("not-installed", "This game isn't installed."));
}

// Text that doesn't parse, or parses to something other than an object, leaves `object_` empty.
// That is reported only once an argument is read, so a command that reads none, such as "running",
// accepts it.
Args::Args(const host::Invocation& call) : command_(call.command) {
  auto parsed = contracts::parse_json_value(call.args);
  if (parsed && parsed->is_object()) object_ = std::move(*parsed);
}

// A key that is present with null is found and returned as null. `string` and `boolean` then
// refuse it for its type, not as a missing key.
std::expected<nlohmann::json, host::Reply> Args::value(std::string_view name) const {
  if (!object_)
    return std::unexpected(invalid_argument(command_, name, "expected a JSON object of arguments"));
  const auto it = object_->find(name);
  if (it == object_->end()) {
    return std::unexpected(invalid_argument(command_, name, "missing required key " + std::string(name)));
  }
  return *it;
}

std::expected<std::string, host::Reply> Args::string(std::string_view name) const {
  auto v = value(name);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!v->is_string()) return std::unexpected(invalid_argument(command_, name, "expected a string"));
  return v->get<std::string>();
}

std::expected<bool, host::Reply> Args::boolean(std::string_view name) const {
  auto v = value(name);
  if (!v) return std::unexpected(std::move(v.error()));
  // No conversion is attempted: 1 and "true" are refused, only JSON true and false pass.
  if (!v->is_boolean()) return std::unexpected(invalid_argument(command_, name, "expected a boolean"));
  return v->get<bool>();
}

std::expected<void, std::string> manage_play_cell(const host::AppHandle& app) {
  // The cell starts empty. Until it is managed, `play_cell` answers "not-ready".
  app.emplace<PlayCell>();
  return {};
}

namespace {

std::shared_ptr<offline::OfflineAccount> account_service_of(const host::AppHandle& app) {
  // Null covers both an account side that isn't managed and a service that can't be had; the error
  // is dropped because the callers can only go on without a client.
  if (!app.try_state<AccountCell>() || !app.try_state<AppState>()) return nullptr;
  auto account = account::account_service(app);
  return account ? *account : nullptr;
}

}  // namespace

// A run's links are the business of the person it runs for (the queue names them; else whoever is signed
// in at its start): their client alone, so while they are not signed in its calls fail signed out,
// whoever else is.
tarvel::play::chunks::ClientGetter client_getter(const host::AppHandle& app,
                                                 const std::optional<std::string>& for_person) {
  std::string sub;  // nobody: a client that sends no token
  if (for_person) {
    // A person named by the queue is taken as given, even if someone else is signed in now.
    sub = *for_person;
  } else if (const auto account = account_service_of(app)) {
    if (auto person = offline::account::signed_in_person(*account)) sub = std::move(*person);
  }
  // The person is fixed when the getter is made, but the account service is looked up at each
  // call. If a run starts for A and B then signs in, the getter still asks for A's client; if the
  // service is gone or unavailable, it returns null.
  return [app, sub = std::move(sub)]() -> std::shared_ptr<const api::ApiClient> {
    const auto account = account_service_of(app);
    return account ? account->client_as(sub) : nullptr;
  };
}

std::shared_ptr<download::ChunkSource> chunk_source_provider(const host::AppHandle& app) {
  // Looks nothing up yet: the downloads plugin calls this during its set-up, and the account is
  // only asked when a run's getter is made.
  return tarvel::play::chunks::ClientChunkSource::per_run(
      [app](const std::optional<std::string>& person) { return client_getter(app, person); });
}

std::expected<std::shared_ptr<core::PlayService>, CommandError> play_cell(const host::AppHandle& app) {
  const auto cell = app.try_state<PlayCell>();
  const auto state = app.try_state<AppState>();
  if (!cell || !state) {
    return std::unexpected(
        CommandError::from_texts("not-ready", "The launcher is still starting; try again."));
  }
  return cell->service.get_or_try_fill(
      [&]() -> std::expected<std::shared_ptr<core::PlayService>, CommandError> {
        auto backend = account_backend(app);
        if (!backend) return std::unexpected(std::move(backend.error()));
        // A managed PlayConfig (set-ups and tests) gives the intervals and the storage rule; the computer's
        // name and the save roots come from this computer unless it names them.
        const auto given = app.try_state<core::PlayConfig>();
        // A copy, so the defaults filled in below don't alter the managed config.
        core::PlayConfig config = given ? *given : core::PlayConfig{};
        if (config.device_name.empty()) config.device_name = device::device_name();
        if (!config.root_folders) config.root_folders = saves::roots::documents_folder();
        auto service = core::PlayService::create(
            {state->data_dir, std::move(*backend), std::make_shared<AppPlayEventSink>(app, state->events),
             clock::system_clock(), std::move(config), app.try_state<Activity>()});
        // Started inside the fill so that it accompanies the building of the service; after the
        // fill it would start again at every `play_cell` call.
        core::start_background_task(service);
        return service;
      });
}

host::CommandHandler task_command(ArgCheck check, TaskBody body) {
  return [check = std::move(check), body = std::move(body)](const host::Invocation& call) -> host::Reply {
    const Args args(call);
    // An empty check means the command takes no arguments, as with "running". Otherwise the check
    // comes before the service, so a malformed call is refused without building it, and the body
    // can rely on its arguments.
    if (check) {
      if (auto refused = check(args)) return std::move(*refused);
    }
    auto service = play_cell(call.app);
    if (!service) return error_reply(service.error());
    auto answer = body(call, args, **service);
    // As in `launch`: the share is given up once the body is done, and `service` must not be used
    // after this.
    service->reset();
    if (!answer) return error_reply(answer.error());
    return host::JsonReply{std::move(*answer)};
  };
}

void on_event(const host::AppHandle& app, host::RunEvent event) {
  if (event == host::RunEvent::ready) {
    // Without the app's state there is no data folder to look in, so no task is started.
    if (!app.try_state<AppState>()) return;
    // Reading "sessions.json" waits on the disk, which must not hold the window.
    core::spawn_task([app] {
      const auto state = app.try_state<AppState>();
      // The service is built at start only when an earlier play is left to finish; otherwise the
      // first command that needs it builds it. The result is dropped because there is nobody to
      // answer.
      if (state && core::any_play_to_finish(state->data_dir)) (void)play_cell(app);
    });
  } else if (event == host::RunEvent::exit) {
    const auto cell = app.try_state<PlayCell>();
    if (!cell) return;
    // Uses `get` rather than `play_cell`, so closing the launcher never builds a service just to
    // shut it down.
    if (auto service = cell->service.get()) (*service)->shutdown();
  }
}

host::Result<host::Plugin> init() {
  auto builder = own_plugin("play");
  builder.setup(manage_play_cell).on_event(on_event);
  // A check returns a reply to refuse the call and nullopt to let it through. This one fits the
  // bodies that read "gameSlug" alone.
  const ArgCheck slug_only = [](const Args& args) -> std::optional<host::Reply> {
    if (auto slug = args.string("gameSlug"); !slug) return slug.error();
    return std::nullopt;
  };
  // Registered without `task_command`, which would ask for the service first: a missing game has
  // to be answered before that.
  builder.task("launch", launch);
  builder.sync("play_now", play_now);
  builder.task("running", task_command({}, running));
  builder.network("playtime", task_command(slug_only, playtime));
  builder.task("force_stop", task_command(
                                 [](const Args& args) -> std::optional<host::Reply> {
                                   if (auto slug = args.string("gameSlug"); !slug) return slug.error();
                                   if (auto confirm = args.boolean("confirm"); !confirm)
                                     return confirm.error();
                                   return std::nullopt;
                                 },
                                 force_stop));
  builder.task("saves_status", task_command(slug_only, saves_status));
  builder.task("save_backups", task_command(slug_only, save_backups));
  builder.task("restore_backup", task_command(
                                     [](const Args& args) -> std::optional<host::Reply> {
                                       if (auto slug = args.string("gameSlug"); !slug) return slug.error();
                                       if (auto id = args.string("backupId"); !id) return id.error();
                                       return std::nullopt;
                                     },
                                     restore_backup));
  builder.task("give_up_restore", task_command(slug_only, give_up_restore));
  builder.network("resolve_conflict", task_command(
                                          [](const Args& args) -> std::optional<host::Reply> {
                                            if (auto slug = args.string("gameSlug"); !slug)
                                              return slug.error();
                                            if (auto r = resolution_argument(args); !r) return r.error();
                                            return std::nullopt;
                                          },
                                          resolve_conflict));
  builder.network("news", task_command(slug_only, news));
  builder.task("mark_news_read", task_command(
                                     [](const Args& args) -> std::optional<host::Reply> {
                                       if (auto slug = args.string("gameSlug"); !slug) return slug.error();
                                       if (auto ids = news_ids(args); !ids) return ids.error();
                                       return std::nullopt;
                                     },
                                     mark_read));
  builder.sync("get_launch_options", get_launch_options);
  // Ordered, so two changes sent quickly one after the other are stored in that order and the
  // later one stands.
  builder.ordered("set_launch_options", set_launch_options);
  return builder.build();
}

}  // namespace tarvel::app::commands::play
