#include "tarvel/app/commands/downloads.hpp"

#include <algorithm>

#include "tarvel/app/app_state.hpp"
#include "tarvel/app/cells.hpp"
#include "tarvel/app/commands/account.hpp"
#include "tarvel/app/commands/play.hpp"
#include "tarvel/app/plugin_reply.hpp"
#include "tarvel/contracts/json_value.hpp"
#include "tarvel/download/queue.hpp"
#include "tarvel/folders/data_folders.hpp"
#include "tarvel/frontend/folder_key.hpp"
#include "tarvel/install/job.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/json/enumeration.hpp"
#include "tarvel/library_dirs/installed_cache.hpp"
#include "tarvel/library_dirs/library_dirs.hpp"
#include "tarvel/offline/account.hpp"
#include "tarvel/play/service.hpp"
#include "tarvel/trust/launcher_keys.hpp"

namespace tarvel::app {

std::expected<std::shared_ptr<download::DownloadQueue>, errors::CommandError> Downloads::ensure_queue(
    const host::AppHandle& app) {
  if (auto open = queue.get()) return *open;
  const auto state = app.try_state<AppState>();
  if (!state) {
    return std::unexpected(errors::CommandError::from_texts("starting", "the launcher is still starting"));
  }
  return queue.get_or_try_fill(
      [&]() -> std::expected<std::shared_ptr<download::DownloadQueue>, errors::CommandError> {
        // Read inside the fill: `close` either sees this fill running and waits for it, or has set the
        // flag before the fill began.
        if (closing.load()) {
          return std::unexpected(errors::CommandError::from_texts("closing", "the launcher is closing"));
        }
        return commands::downloads::open_queue(app, *state, *this);
      });
}

std::optional<std::shared_ptr<download::DownloadQueue>> Downloads::close() {
  closing.store(true);
  return queue.settled();
}

}  // namespace tarvel::app

namespace tarvel::app::commands::downloads {
namespace {

namespace fs = std::filesystem;
using errors::CommandError;
using errors::CoreError;

// The arguments of one invocation; a missing or malformed one is the layer's argument refusal.
class Args {
 public:
  explicit Args(const host::Invocation& call) : command_(call.command) {
    auto parsed = contracts::parse_json_value(call.args);
    if (parsed && parsed->is_object()) object_ = std::move(*parsed);
  }

  std::expected<std::string, host::Reply> string(std::string_view name) const {
    auto v = optional_string(name);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return std::unexpected(refuse(name, "missing required key " + std::string(name)));
    return std::move(**v);
  }
  /// Absent or null reads as none.
  std::expected<std::optional<std::string>, host::Reply> optional_string(std::string_view name) const {
    const auto v = find(name);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v || (*v)->is_null()) return std::nullopt;
    if (!(*v)->is_string()) return std::unexpected(refuse(name, "expected a string"));
    return (*v)->get<std::string>();
  }
  std::expected<std::uint64_t, host::Reply> integer(std::string_view name, std::uint64_t max) const {
    auto v = optional_integer(name, max);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return std::unexpected(refuse(name, "missing required key " + std::string(name)));
    return **v;
  }
  std::expected<std::optional<std::uint64_t>, host::Reply> optional_integer(std::string_view name,
                                                                            std::uint64_t max) const {
    const auto v = find(name);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v || (*v)->is_null()) return std::nullopt;
    if (!(*v)->is_number_unsigned() || (*v)->get<std::uint64_t>() > max) {
      return std::unexpected(refuse(name, "expected an integer from 0 to " + std::to_string(max)));
    }
    return (*v)->get<std::uint64_t>();
  }
  std::expected<std::optional<records::GameChannel>, host::Reply> channel(std::string_view name) const {
    const auto v = find(name);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v || (*v)->is_null()) return std::nullopt;
    auto channel = json::enum_from_json_value<records::GameChannel>(**v);
    if (!channel) return std::unexpected(refuse(name, channel.error().text()));
    return *channel;
  }

 private:
  std::expected<const nlohmann::json*, host::Reply> find(std::string_view name) const {
    if (!object_) return std::unexpected(refuse(name, "expected a JSON object of arguments"));
    const auto it = object_->find(name);
    return it == object_->end() ? nullptr : &*it;
  }
  host::Reply refuse(std::string_view name, std::string_view why) const {
    return invalid_argument(command_, name, why);
  }

  std::string command_;
  std::optional<nlohmann::json> object_;
};

host::Reply error_reply(const CommandError& error) {
  return host::ErrorReply{error.code, error.message};
}

host::Reply core_reply(const CoreError& error) {
  return error_reply(core_error_to_command_error(error));
}

// The keys installed manifests are verified with: the launcher's build keys (those play verifies with
// too) unless the set-up handed others.
contracts::TrustedKeyMap build_keys(const host::AppHandle& app) {
  if (const auto keys = app.try_state<contracts::TrustedKeyMap>()) return *keys;
  return trust::launcher_keys(contracts::Purpose::BuildManifest);
}

template <class T>
host::Reply json_reply(const T& value) {
  return host::JsonReply{json::to_compact_text(value)};
}

std::expected<std::shared_ptr<download::DownloadQueue>, CommandError> queue_of(const host::AppHandle& app) {
  const auto downloads = app.try_state<Downloads>();
  if (!downloads) {
    return std::unexpected(CommandError::from_texts("starting", "the launcher is still starting"));
  }
  return downloads->ensure_queue(app);
}

host::Reply list_libraries(const host::Invocation& call) {
  const auto state = call.app.try_state<AppState>();
  if (!state) return state_not_managed(call.command);
  return json_reply(library_dirs(call.app, *state).describe());
}

host::Reply add_library(const host::Invocation& call) {
  const Args args(call);
  auto path = args.string("path");
  if (!path) return path.error();
  const auto state = call.app.try_state<AppState>();
  if (!state) return state_not_managed(call.command);
  const auto dirs = library_dirs(call.app, *state);
  if (auto added = dirs.add(*path); !added) return core_reply(added.error());
  return json_reply(dirs.describe());
}

host::Reply remove_library(const host::Invocation& call) {
  const Args args(call);
  auto path = args.string("path");
  if (!path) return path.error();
  const auto state = call.app.try_state<AppState>();
  if (!state) return state_not_managed(call.command);
  auto queue = queue_of(call.app);
  if (!queue) return error_reply(queue.error());
  const auto dirs = library_dirs(call.app, *state);
  const auto has_jobs = [&](const fs::path& library) {
    return download::queue::library_has_jobs(**queue, library);
  };
  const auto named = frontend::folder_from_key(*path);
  if (!named) return core_reply(CoreError::library("not a library"));
  if (auto removed = dirs.remove(named->native(), has_jobs); !removed) return core_reply(removed.error());
  return json_reply(dirs.describe());
}

host::Reply installed_games(const host::Invocation& call) {
  const auto state = call.app.try_state<AppState>();
  if (!state) return state_not_managed(call.command);
  return json_reply(library_dirs(call.app, *state).installed_games());
}

// What the person signed in may see and act on: their own jobs and those without an owner. Another
// person's job is none of theirs, waiting or finished.
std::vector<frontend::Job> jobs_for_person(const host::AppHandle& app, std::vector<frontend::Job> jobs) {
  const std::string person = signed_in_person(app);
  std::erase_if(jobs, [&](const frontend::Job& job) { return !download::job_is_for(job, person); });
  return jobs;
}

host::Reply list_queue(const host::Invocation& call) {
  auto queue = queue_of(call.app);
  if (!queue) return error_reply(queue.error());
  return json_reply(jobs_for_person(call.app, download::queue::list_jobs(**queue)));
}

// The games the start is still putting back: a page loaded after the roll-back began learns them here,
// the changes then come as events.
host::Reply rolling_back(const host::Invocation& call) {
  auto queue = queue_of(call.app);
  if (!queue) return error_reply(queue.error());
  return json_reply(download::queue::rolling_back(**queue));
}

host::Reply job_reply(std::expected<frontend::Job, CommandError> job) {
  if (!job) return error_reply(job.error());
  return json_reply(*job);
}

host::Reply enqueue_install(const host::Invocation& call) {
  const Args args(call);
  auto slug = args.string("gameSlug");
  if (!slug) return slug.error();
  auto library = args.optional_string("library");
  if (!library) return library.error();
  auto channel = args.channel("channel");
  if (!channel) return channel.error();
  const auto state = call.app.try_state<AppState>();
  if (!state) return state_not_managed(call.command);
  const auto dirs = library_dirs(call.app, *state);
  const auto installed = find_installed(dirs, *slug);
  fs::path folder;
  if (*library) {
    const auto named = frontend::folder_from_key(**library);
    const auto resolved = named ? dirs.resolve(named->native()) : std::nullopt;
    if (!resolved) return core_reply(CoreError::library(**library + " is not a library"));
    folder = *resolved;
  } else if (installed) {
    folder = installed->library;
  } else if (dirs.default_dir()) {
    folder = *dirs.default_dir();
  } else {
    return core_reply(CoreError::library("no library folder; add one first"));
  }
  return job_reply(enqueue(call.app, *state, frontend::JobKind::Install, *slug, folder,
                           channel->value_or(records::GameChannel::Stable)));
}

host::CommandHandler enqueue_installed(frontend::JobKind kind) {
  return [kind](const host::Invocation& call) -> host::Reply {
    const Args args(call);
    auto slug = args.string("gameSlug");
    if (!slug) return slug.error();
    std::optional<records::GameChannel> wanted;
    if (kind == frontend::JobKind::Update) {
      auto channel = args.channel("channel");
      if (!channel) return channel.error();
      wanted = *channel;
    }
    const auto state = call.app.try_state<AppState>();
    if (!state) return state_not_managed(call.command);
    const auto installed = find_installed(library_dirs(call.app, *state), *slug);
    if (!installed) return core_reply(installed.error());
    return job_reply(
        enqueue(call.app, *state, kind, *slug, installed->library, wanted.value_or(installed->channel)));
  };
}

using JobOperation = std::expected<void, CoreError> (*)(download::DownloadQueue&, std::uint64_t);

host::CommandHandler job_command(JobOperation operation) {
  return [operation](const host::Invocation& call) -> host::Reply {
    const Args args(call);
    auto id = args.integer("id", UINT64_MAX);
    if (!id) return id.error();
    auto queue = queue_of(call.app);
    if (!queue) return error_reply(queue.error());
    // Another person's job is not in this person's list: it is not found.
    const auto all = download::queue::list_jobs(**queue);
    const auto job = std::ranges::find(all, *id, &frontend::Job::id);
    if (job != all.end() && !download::job_is_for(*job, signed_in_person(call.app)))
      return core_reply(CoreError::job_not_found());
    if (auto done = operation(**queue, *id); !done) return core_reply(done.error());
    return host::JsonReply{"null"};
  };
}

host::Reply move_job(const host::Invocation& call) {
  const Args args(call);
  auto id = args.integer("id", UINT64_MAX);
  if (!id) return id.error();
  auto position = args.integer("position", UINT64_MAX);
  if (!position) return position.error();
  auto queue = queue_of(call.app);
  if (!queue) return error_reply(queue.error());
  // The position is one in this person's list; the queue's own list holds other people's jobs too, so it
  // becomes the place of the job that stands there in theirs.
  const auto all = download::queue::list_jobs(**queue);
  const auto theirs = jobs_for_person(call.app, all);
  if (std::ranges::find(theirs, *id, &frontend::Job::id) == theirs.end() &&
      std::ranges::find(all, *id, &frontend::Job::id) != all.end())
    return core_reply(CoreError::job_not_found());
  std::size_t at = all.size();
  if (*position < theirs.size()) {
    const auto there =
        std::ranges::find(all, theirs[static_cast<std::size_t>(*position)].id, &frontend::Job::id);
    at = static_cast<std::size_t>(there - all.begin());
  }
  if (auto moved = download::queue::move_job(**queue, *id, at); !moved) return core_reply(moved.error());
  return host::JsonReply{"null"};
}

host::Reply set_bandwidth_limit(const host::Invocation& call) {
  const Args args(call);
  auto kib = args.optional_integer("kibPerSecond", UINT32_MAX);
  if (!kib) return kib.error();
  const auto state = call.app.try_state<AppState>();
  if (!state) return state_not_managed(call.command);
  auto queue = queue_of(call.app);
  if (!queue) return error_reply(queue.error());
  const bool limited = *kib && **kib != 0;
  (*queue)->limiter().set_rate(limited ? **kib * 1024 : 0);
  const std::optional<std::uint32_t> keep =
      limited ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(**kib)) : std::nullopt;
  {
    auto guard = state->settings->lock();
    if (guard.live().download_limit_kib == keep) return host::JsonReply{"null"};
    auto next = guard.live();
    next.download_limit_kib = keep;
    if (auto saved = guard.save(next); !saved) return core_reply(CoreError::io(saved.error().text()));
  }
  state->events->emit(frontend::SettingsChangedEvent{});
  return host::JsonReply{"null"};
}

// A game that runs, or whose launch is under way, keeps its files: no job may change them meanwhile.
// Before the play service is built nothing is being launched, and a game an earlier run left going is
// known from its stored session.
std::optional<CoreError> files_in_use(const host::AppHandle& app, std::string_view slug) {
  bool running = false;
  const auto cell = app.try_state<PlayCell>();
  if (const auto service = cell ? cell->service.get() : std::nullopt) {
    if (!(*service)->is_running(slug)) return std::nullopt;
    running = (*service)->running_entry(slug).has_value();
  } else if (const auto state = app.try_state<AppState>()) {
    const tarvel::play::sessions::SessionStore sessions(state->data_dir / "play", clock::system_clock());
    const auto stored = sessions.running_sessions();
    running = stored && std::ranges::any_of(*stored, [&](const auto& s) { return s.game_slug == slug; });
    if (!running) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return CoreError::game_in_use(running
                                    ? "Close the game first: its files can't be changed while it runs."
                                    : "The game is starting: its files can't be changed until it has ended.");
}

}  // namespace

fs::path downloads_dir(const AppState& state) {
  return state.data_dir / "downloads";
}

std::expected<std::shared_ptr<download::DownloadQueue>, CommandError> open_queue(const host::AppHandle& app,
                                                                                 const AppState& state,
                                                                                 Downloads& downloads) {
  const auto settings = state.settings->snapshot();
  download::JobConfig config;
  config.retry = download::RetryPolicy{std::chrono::milliseconds(500), std::chrono::milliseconds(15000), 6};
  config.free_space = library_dirs::free_space_fn;
  config.max_running_jobs = 1;
  config.connections = std::max<std::uint32_t>(settings.download_connections, 1);
  config.platform = contracts::Platform::LinuxX64;

  download::QueueOptions options;
  options.downloads_dir = downloads_dir(state);
  // Not owning: the slot lives in `Downloads`, which also holds the queue and so outlives it.
  options.chunk_source =
      std::shared_ptr<const download::ChunkSourceSlot>(std::shared_ptr<void>(), &downloads.chunk_source);
  options.events = state.events;
  options.config = std::move(config);
  options.rate = settings.download_limit_kib ? std::uint64_t{*settings.download_limit_kib} * 1024 : 0;
  const auto dirs = library_dirs(app, state);
  install::apply::JobEnvironment environment{build_keys(app)};
  // A job's new state goes into the installed-games cache as the job verified it: the list after a job
  // does not read and verify the whole state again.
  environment.committed = [cache = dirs.cache_file(),
                           keys = environment.keys](const install::VerifiedGame& game) {
    library_dirs::remember_installed(
        cache, game.game, game.kid, keys,
        library_dirs::CachedLaunch{game.game_id, game.launch.args, game.launch.working_dir});
  };
  // A new job names the installed build from that cache too, not by verifying the whole state under the
  // queue's lock.
  auto installed_build_id = [cache = dirs.cache_file(), keys = environment.keys](const fs::path& game_dir) {
    auto game = library_dirs::verified_entry(cache, game_dir, keys);
    return game ? game->game.build_id : std::string();
  };
  options.hooks = install::queue_hooks(std::move(environment));
  options.hooks.installed_build_id = std::move(installed_build_id);
  options.hooks.files_in_use = [app](std::string_view slug) { return files_in_use(app, slug); };
  if (const auto seams = app.try_state<DownloadsSeams>(); seams && seams->recover_library)
    options.hooks.recover_library = seams->recover_library;
  options.activity = app.try_state<Activity>();
  // A job is its asker's: where there are accounts, the queue knows who is signed in.
  if (app.try_state<AccountCell>()) options.person = [app] { return signed_in_person(app); };
  auto queue = download::queue::load_queue(std::move(options));
  // Settling interrupted swaps takes seconds with a big game: it runs beside the commands, and the
  // queue's jobs start once it has ended.
  download::queue::start_queue_in_background(*queue, dirs.list());
  return queue;
}

library_dirs::LibraryDirs library_dirs(const host::AppHandle& app, const AppState& state) {
  const auto library_dir = state.settings->snapshot().library_dir;
  return library_dirs::LibraryDirs(downloads_dir(state),
                                   library_dirs::default_library(library_dir, folders::folder_env()),
                                   build_keys(app));
}

std::expected<frontend::InstalledGame, CoreError> find_installed(const library_dirs::LibraryDirs& dirs,
                                                                 std::string_view game_slug) {
  for (auto& game : dirs.installed_games()) {
    if (game.game_slug == game_slug) return std::move(game);
  }
  return std::unexpected(CoreError::not_installed());
}

std::expected<frontend::Job, CommandError> enqueue(const host::AppHandle& app, const AppState& state,
                                                   frontend::JobKind kind, std::string_view game_slug,
                                                   const fs::path& library, records::GameChannel channel) {
  auto queue = queue_of(app);
  if (!queue) return std::unexpected(queue.error());
  const auto connections = state.settings->snapshot().download_connections;
  download::queue::set_connections(**queue, std::max<std::uint32_t>(connections, 1));
  auto job = download::queue::enqueue_job(**queue, kind, game_slug, library, channel);
  if (!job) return std::unexpected(core_error_to_command_error(job.error()));
  return std::move(*job);
}

CommandError core_error_to_command_error(const CoreError& error) {
  return CommandError{std::string(error.code_word()), error.display()};
}

std::string signed_in_person(const host::AppHandle& app) {
  auto account = account::account_service(app);
  if (!account) return {};
  auto person = offline::account::signed_in_person(**account);
  return person ? std::move(*person) : std::string();
}

void person_leaving(const host::AppHandle& app, std::string_view person) {
  const auto downloads = app.try_state<Downloads>();
  if (!downloads) return;
  if (const auto queue = downloads->queue.get()) download::queue::person_leaving(**queue, person);
}

void person_changed(const host::AppHandle& app) {
  const auto downloads = app.try_state<Downloads>();
  if (!downloads) return;
  if (const auto queue = downloads->queue.get()) download::queue::person_changed(**queue);
}

std::expected<void, std::string> manage_downloads(const host::AppHandle& app) {
  app.emplace<Downloads>();
  if (const auto downloads = app.try_state<Downloads>()) {
    download::set_chunk_source(downloads->chunk_source, commands::play::chunk_source_provider(app));
  }
  return {};
}

void on_event(const host::AppHandle& app, host::RunEvent event) {
  const auto downloads = app.try_state<Downloads>();
  if (!downloads) return;
  if (event == host::RunEvent::ready) {
    // Opening reads "queue.json" and starts settling every interrupted swap in the libraries, which must
    // not hold the window. On the ordered lane the plugin's commands sent after it find the queue open;
    // one that runs while it opens waits in the cell for it.
    (void)app.spawn_ordered([](const host::AppHandle& handle) {
      if (const auto cell = handle.try_state<Downloads>()) (void)cell->ensure_queue(handle);
    });
  } else if (event == host::RunEvent::exit) {
    // A queue still opening is waited for, so its jobs are stopped too; one not yet begun never opens. A
    // roll-back still running stops between two files; its journal is settled at the next start.
    if (const auto queue = downloads->close()) download::queue::shutdown_queue(**queue);
  }
}

host::Result<host::Plugin> init() {
  auto builder = own_plugin("downloads");
  builder.setup(manage_downloads).on_event(on_event);
  // Every command reads or writes files (the library folders, the games' states, "queue.json", the
  // settings): none runs on the window thread. Those that change something keep the order they were
  // sent in; the lists only read.
  builder.task("list_libraries", list_libraries);
  builder.ordered("add_library", add_library);
  builder.ordered("remove_library", remove_library);
  builder.task("installed_games", installed_games);
  builder.ordered("queue", list_queue);
  builder.task("rolling_back", rolling_back);
  builder.ordered("enqueue_install", enqueue_install);
  builder.ordered("enqueue_update", enqueue_installed(frontend::JobKind::Update));
  builder.ordered("enqueue_repair", enqueue_installed(frontend::JobKind::Repair));
  builder.ordered("enqueue_uninstall", enqueue_installed(frontend::JobKind::Uninstall));
  builder.ordered("pause", job_command(&download::queue::pause_job));
  builder.ordered("resume", job_command(&download::queue::resume_job));
  builder.ordered("cancel", job_command(&download::queue::cancel_job));
  builder.ordered("move_job", move_job);
  builder.ordered("set_bandwidth_limit", set_bandwidth_limit);
  return builder.build();
}

}  // namespace tarvel::app::commands::downloads
