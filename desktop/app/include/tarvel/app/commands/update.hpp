#pragma once
// The "update" plugin: the launcher's self-update.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tarvel/contracts/trusted_keys.hpp"
#include "tarvel/frontend/update_info.hpp"
#include "tarvel/host/plugin.hpp"
#include "tarvel/json/record.hpp"
#include "tarvel/update/http.hpp"
#include "tarvel/update/install.hpp"
#include "tarvel/update/manager.hpp"

namespace tarvel::app::commands::update {

/// The answer of "update_status".
struct UpdateStatus {
  std::string current_version;
  std::string method;
  std::optional<frontend::UpdateInfo> available;
};
constexpr auto describe(json::Tag<UpdateStatus>) {
  return json::record<UpdateStatus>(
      "UpdateStatus", json::field<&UpdateStatus::current_version>("currentVersion"),
      json::field<&UpdateStatus::method>("method"), json::field<&UpdateStatus::available>("available"));
}

/// The payload of "update:progress".
struct UpdateProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
constexpr auto describe(json::Tag<UpdateProgress>) {
  return json::record<UpdateProgress>("UpdateProgress", json::field<&UpdateProgress::done>("done"),
                                      json::field<&UpdateProgress::total>("total"));
}

using MonotonicNow = std::function<std::chrono::steady_clock::duration()>;

/// What the plugin takes from the system. Placed under management before the first update command to
/// stand in for the system (tests); `system_seams()` otherwise. Members left empty use the system's.
struct UpdateSeams {
  /// TARVEL_LAUNCHER_API, APPIMAGE, the proxy and certificate variables.
  tarvel::update::EnvLookup env{};
  /// The keys trusted to sign launcher updates.
  std::optional<contracts::TrustedKeyMap> keys{};
  std::function<tarvel::update::InstallMethod()> install_method{};
  std::function<std::expected<void, tarvel::update::UpdateError>(const tarvel::update::RelaunchPlan&)>
      spawn{};
  std::function<void(int)> request_exit{};
  /// Monotonic time for the progress throttle.
  MonotonicNow now{};
  std::function<void(const UpdateProgress&)> emit_progress{};
  std::shared_ptr<tarvel::update::CheckSleeper> sleeper{};
  std::chrono::milliseconds head_timeout{60'000};
  /// How long the update server's connection may carry nothing before the transfer ends as "network".
  std::chrono::milliseconds idle_timeout{60'000};
};

/// Emits a download's progress at most once per 250 ms, the first call and the complete size always.
/// One per download; called on its downloading thread.
class ProgressEmitter {
 public:
  ProgressEmitter(MonotonicNow now, std::function<void(const UpdateProgress&)> emit);
  void operator()(std::uint64_t done, std::uint64_t total);

 private:
  MonotonicNow now_;
  std::function<void(const UpdateProgress&)> emit_;
  std::chrono::steady_clock::duration last_;
};

/// Places an empty `Hub`, then `Activity` with both counts at zero (cells placed earlier stay). Runs while
/// the application is built.
std::expected<void, std::string> manage_hub(const host::AppHandle& app);

/// The one manager, built on first use from the application state; {"not-ready", "the launcher is still
/// starting"} before that state is placed.
std::expected<std::shared_ptr<tarvel::update::UpdateManager>, host::ErrorReply> manager(
    const host::AppHandle& app);

/// At the ready event: builds the manager and starts the "update-check" thread, owned by `Hub`. At exit:
/// stops that thread (ending a check in flight) and joins it.
void on_event(const host::AppHandle& app, host::RunEvent event);

host::Reply update_status(const host::Invocation& call);
host::Reply check_update(const host::Invocation& call);
host::Reply download_update(const host::Invocation& call);
/// Ends the installer download in flight at once (its caller answers "cancelled"); null either way.
host::Reply cancel_update_download(const host::Invocation& call);
host::Reply install_and_restart(const host::Invocation& call);
host::Reply get_update_settings(const host::Invocation& call);
host::Reply set_update_settings(const host::Invocation& call);

/// The plugin: name "update", set-up `manage_hub`, the run-event hook `on_event`, and its eight commands
/// ("ping" answers {"area":"update","version":"0.1.0"}). Fails only for a reserved name.
host::Result<host::Plugin> init();

}  // namespace tarvel::app::commands::update
