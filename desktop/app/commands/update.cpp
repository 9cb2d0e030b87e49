/*
 * Runs the launcher's self-update for the page: status, check, download, cancel, install and the
 * update settings. Commands that need an UpdateManager share one, built on first need by manager()
 * and kept in the Hub beside the background check thread and the stop source that is triggered at
 * exit. manage_hub has to run first, since without a Hub manager() answers "not-ready". Time,
 * process start, exit and progress events go through UpdateSeams, where seams() puts a system
 * default for each one not placed.
 */
#include "tarvel/app/commands/update.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "tarvel/app/app_state.hpp"
#include "tarvel/app/cells.hpp"
#include "tarvel/app/plugin_reply.hpp"
#include "tarvel/contracts/json_value.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/settings/settings_store.hpp"
#include "tarvel/trust/launcher_keys.hpp"

namespace tarvel::app::commands::update {
namespace {

namespace core = tarvel::update;

// The least time between two progress reports of an unfinished download, so about four a second at
// most.
constexpr std::chrono::milliseconds kProgressEvery{250};

host::ErrorReply not_ready() {
  return host::ErrorReply{"not-ready", "the launcher is still starting"};
}

host::ErrorReply command_error(const core::UpdateError& error) {
  return host::ErrorReply{std::string(error.code()), error.message()};
}

// The placed seams with every empty member filled from the system.
UpdateSeams seams(const host::AppHandle& app) {
  // The defaults go into a copy, so the placed seams stay as they were. env is settled first
  // because the default keys and install method are worked out from it.
  UpdateSeams s;
  if (auto placed = app.try_state<UpdateSeams>()) s = *placed;
  if (!s.env) s.env = core::process_env();
  if (!s.keys) s.keys = trust::launcher_keys(contracts::Purpose::LauncherUpdate, s.env);
  if (!s.install_method) {
    // env is captured by value because the function outlives this call's local s. A failed read of
    // the link is handed on as an error text, leaving linux_install_method to decide with APPIMAGE
    // also in view.
    s.install_method = [env = s.env] {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      std::expected<std::filesystem::path, std::string> found = std::move(exe);
      if (ec) found = std::unexpected(ec.message());
      return core::linux_install_method(env("APPIMAGE"), found);
    };
  }
  if (!s.spawn) s.spawn = [](const core::RelaunchPlan& plan) { return core::spawn(plan); };
  if (!s.request_exit) s.request_exit = [app](int code) { app.request_exit(code); };
  if (!s.now) s.now = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
  if (!s.emit_progress) {
    s.emit_progress = [app](const UpdateProgress& p) {
      (void)app.emit("update:progress", json::to_compact_text(p));
    };
  }
  if (!s.sleeper) s.sleeper = core::steady_sleeper();
  return s;
}

// Requested when the launcher closes.
std::stop_token stop_token(const host::AppHandle& app) {
  // A default stop_token has no source behind it, so without a Hub the work simply can't be
  // stopped this way.
  const auto hub = app.try_state<Hub>();
  return hub ? hub->stop.get_token() : std::stop_token{};
}

// Only for a result already known to hold an error: calling error() on one that holds a manager is
// undefined.
host::Reply reply(std::expected<std::shared_ptr<core::UpdateManager>, host::ErrorReply>&& failed) {
  return std::move(failed.error());
}

// The call's arguments as an object, repeated members refused.
std::expected<nlohmann::json, std::string> arguments(const host::Invocation& call) {
  // With {"force":false,"force":true} the call is refused instead of one of the two values
  // silently winning.
  contracts::JsonParseOptions options;
  options.reject_duplicate_members = true;
  auto args = contracts::parse_json_value(call.args, options);
  if (!args) return std::unexpected(args.error().message);
  if (!args->is_object()) return std::unexpected(std::string("expected a JSON object"));
  return std::move(*args);
}

}  // namespace

// last_ starts a full second back, more than kProgressEvery, so the first report goes out at once.
// Its initializer calls now_, so now_ must stay declared before last_ in the class, whatever the
// order written here.
ProgressEmitter::ProgressEmitter(MonotonicNow now, std::function<void(const UpdateProgress&)> emit)
    : now_(std::move(now)), emit_(std::move(emit)), last_(now_() - std::chrono::seconds(1)) {}

// Drops reports that come too soon after the last one sent. After one at 1000 ms, a call at 1100
// ms is dropped and one at 1250 ms passes, since 250 is not below the limit. done equal to total
// skips the limit, so the end of a download is reported even right after another report.
void ProgressEmitter::operator()(std::uint64_t done, std::uint64_t total) {
  const auto now = now_();
  if (done != total) {
    // A clock reading at or before last_ counts as no time passed, which drops the report.
    const auto passed = now > last_ ? now - last_ : std::chrono::steady_clock::duration::zero();
    if (passed < kProgressEvery) return;
  }
  last_ = now;
  emit_(UpdateProgress{done, total});
}

std::expected<void, std::string> manage_hub(const host::AppHandle& app) {
  // Only empty state is placed at setup; the manager waits for first use, as it needs AppState.
  app.emplace<Hub>();
  app.emplace<Activity>();
  return {};
}

std::expected<std::shared_ptr<core::UpdateManager>, host::ErrorReply> manager(const host::AppHandle& app) {
  const auto hub = app.try_state<Hub>();
  if (!hub) return std::unexpected(not_ready());
  // Once built, the manager is returned without looking up AppState or filling any seams.
  if (auto built = hub->manager.get()) return *built;
  const auto state = app.try_state<AppState>();
  if (!state) return std::unexpected(not_ready());
  return hub->manager.get_or_try_fill(
      [&]() -> std::expected<std::shared_ptr<core::UpdateManager>, host::ErrorReply> {
        // The channel is read once, at build time; later changes reach the manager through
        // set_channel in set_update_settings.
        const auto channel = state->settings->snapshot().update_channel;
        const UpdateSeams s = seams(app);
        const std::string version(kPluginVersion);
        const std::string user_agent = "tarvel-launcher/" + version;
        auto client = core::agent(
            core::api_base(s.env), user_agent,
            core::AgentOptions{.head_timeout = s.head_timeout, .idle_timeout = s.idle_timeout, .env = s.env});
        core::UpdateConfig config{version, contracts::LauncherArch::X64, channel,
                                  contracts::LauncherPlatform::Linux};
        // seams() has filled keys and install_method, so both are used here without a test.
        return std::make_shared<core::UpdateManager>(std::move(client), *s.keys, std::move(config),
                                                     state->data_dir / "updates", s.install_method(),
                                                     app.try_state<Activity>(), state->events);
      });
}

// The update-check thread, unless the launcher is closing (the exit hook has stopped the checks).
void start_checks(const host::AppHandle& app) {
  const auto hub = app.try_state<Hub>();
  // An early way out that saves building a manager during shutdown; the test under the lock below
  // is the one that decides.
  if (!hub || hub->stop.stop_requested()) return;
  auto got = manager(app);
  if (!got) return;
  const std::lock_guard lock(hub->mu);
  // on_event queues this function for events other than exit, so a thread that already exists ends
  // the call. The stop source is tested again because exit may have come while the manager was
  // being built.
  if (hub->checks || hub->stop.stop_requested()) return;
  // Reads the live settings each time it is asked, so switching checks off needs no new thread.
  auto should_check = [app] {
    const auto state = app.try_state<AppState>();
    return state && state->settings->snapshot().check_for_updates;
  };
  try {
    hub->checks = std::make_shared<core::UpdateCheckThread>(std::move(*got), core::kUpdateCheckInterval,
                                                            std::move(should_check), seams(app).sleeper);
  } catch (const std::system_error&) {
    // No thread can be made: the process is out of a basic resource and cannot go on sensibly.
    std::fputs("start the update check thread\n", stderr);
    std::abort();
  }
}

void on_event(const host::AppHandle& app, host::RunEvent event) {
  const auto hub = app.try_state<Hub>();
  if (!hub) return;
  if (event == host::RunEvent::exit) {
    // Must come before taking mu. Either start_checks then sees the stop and makes no thread, or
    // it stored its thread earlier and the block below finds it.
    hub->stop.request_stop();
    std::shared_ptr<core::UpdateCheckThread> checks;
    {
      const std::lock_guard lock(hub->mu);
      // Taken out under the lock but stopped after it is released, so a stop() that waits does not
      // hold mu.
      checks = std::move(hub->checks);
    }
    if (checks) checks->stop();
    return;
  }
  if (!app.try_state<AppState>()) return;  // no background checks in this run
  // Building the manager clears its folder on the disk, which must not hold the window.
  (void)app.spawn_ordered([](const host::AppHandle& handle) { start_checks(handle); });
}

host::Reply update_status(const host::Invocation& call) {
  auto m = manager(call.app);
  if (!m) return reply(std::move(m));
  const UpdateStatus status{(*m)->current_version(), std::string(core::method_name((*m)->install_method())),
                            (*m)->status()};
  return host::JsonReply{json::to_compact_text(status)};
}

host::Reply check_update(const host::Invocation& call) {
  auto m = manager(call.app);
  if (!m) return reply(std::move(m));
  auto found = (*m)->check(stop_token(call.app));
  if (!found) return command_error(found.error());
  return host::JsonReply{json::to_compact_text(*found)};
}

host::Reply download_update(const host::Invocation& call) {
  auto m = manager(call.app);
  if (!m) return reply(std::move(m));
  const UpdateSeams s = seams(call.app);
  ProgressEmitter emitter(s.now, s.emit_progress);
  // The callback refers to emitter on this stack frame, so download must not keep it after
  // returning.
  auto ready = (*m)->download([&emitter](std::uint64_t done, std::uint64_t total) { emitter(done, total); },
                              stop_token(call.app));
  if (!ready) return command_error(ready.error());
  return host::JsonReply{json::to_compact_text(*ready)};
}

host::Reply cancel_update_download(const host::Invocation& call) {
  // Only a built manager can be downloading; building one here would work on files on the window thread.
  if (const auto hub = call.app.try_state<Hub>()) {
    // The outcome is dropped: the page gets null whether or not there was a download to cancel.
    if (const auto built = hub->manager.get()) (void)(*built)->cancel_download();
  }
  return host::JsonReply{"null"};
}

host::Reply install_and_restart(const host::Invocation& call) {
  auto args = arguments(call);
  if (!args) return invalid_argument(call.command, "force", args.error());
  bool force = false;
  // A missing or null "force" means false, while a value such as "yes" or 1 is refused.
  if (const auto it = args->find("force"); it != args->end() && !it->is_null()) {
    if (!it->is_boolean()) return invalid_argument(call.command, "force", "invalid type: expected a boolean");
    force = it->get<bool>();
  }
  auto m = manager(call.app);
  if (!m) return reply(std::move(m));
  auto plan = (*m)->install(force);
  if (!plan) return command_error(plan.error());
  const UpdateSeams s = seams(call.app);
  // The new process is started before exit is requested, so if it can't start, this launcher keeps
  // running and the page gets the error.
  if (auto started = s.spawn(*plan); !started)
    return command_error(core::UpdateError::io(started.error().message()));
  s.request_exit(0);
  return host::JsonReply{"null"};
}

// Reads only the settings, so it answers without building a manager.
host::Reply get_update_settings(const host::Invocation& call) {
  const auto state = call.app.try_state<AppState>();
  if (!state) return not_ready();
  const auto live = state->settings->snapshot();
  return host::JsonReply{
      tarvel::settings::update_settings_json_text({live.check_for_updates, live.update_channel})};
}

host::Reply set_update_settings(const host::Invocation& call) {
  auto args = arguments(call);
  if (!args) return invalid_argument(call.command, "settings", args.error());
  const auto it = args->find("settings");
  if (it == args->end()) return invalid_argument(call.command, "settings", "missing required key settings");
  auto wanted = tarvel::settings::update_settings_from_value(*it);
  if (!wanted) return invalid_argument(call.command, "settings", wanted.error());
  const auto state = call.app.try_state<AppState>();
  if (!state) return not_ready();
  {
    auto guard = state->settings->lock();
    // Starting from the live record under the lock keeps all other settings as they are, including
    // changes saved just before.
    tarvel::settings::Settings next = guard.live();
    next.check_for_updates = wanted->check_for_updates;
    next.update_channel = wanted->channel;
    // A failed save returns here, so neither the event nor the manager's channel runs ahead of
    // what was saved.
    if (auto saved = guard.save(next); !saved) return host::ErrorReply{"io", saved.error().text()};
  }
  // Sent after guard is gone, so a listener that needs the settings lock can take it.
  state->events->emit(frontend::SettingsChangedEvent{});
  // A manager that can't be had is no error here: the channel is saved, and one built later reads
  // it from the settings.
  if (auto m = manager(call.app)) (*m)->set_channel(wanted->channel);
  return host::JsonReply{tarvel::settings::update_settings_json_text(*wanted)};
}

// setup places the Hub that the commands and on_event look up. cancel_update_download is
// registered as sync, so it has to stay quick.
host::Result<host::Plugin> init() {
  return own_plugin("update")
      .setup(manage_hub)
      .on_event(on_event)
      .task("update_status", update_status)
      .network("check_update", check_update)
      .transfer("download_update", download_update)
      .sync("cancel_update_download", cancel_update_download)
      .task("install_and_restart", install_and_restart)
      .sync("get_update_settings", get_update_settings)
      .ordered("set_update_settings", set_update_settings)
      .build();
}

}  // namespace tarvel::app::commands::update
