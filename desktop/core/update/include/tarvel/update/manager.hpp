#pragma once
// The one update manager of the process: what the server offers, whether its installer is on disk, and
// what the page is told about it.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "tarvel/contracts/launcher_update.hpp"
#include "tarvel/contracts/trusted_keys.hpp"
#include "tarvel/frontend/activity.hpp"
#include "tarvel/frontend/event_sink.hpp"
#include "tarvel/frontend/update_info.hpp"
#include "tarvel/update/http.hpp"
#include "tarvel/update/install.hpp"
#include "tarvel/update/update_config.hpp"
#include "tarvel/update/update_error.hpp"

namespace tarvel::update {

using Activity = frontend::Activity;
using UpdateInfo = frontend::UpdateInfo;

/// Any thread. Two locks, always taken in this order: `config_mu_` guards `config_`, `state_mu_` guards
/// `available_`, `downloaded_`, `downloading_`, `cancel_` and `cancelled_`. Neither is held during a request,
/// a transfer, hashing, the install preparation or an event, so a sink may call back into the manager.
class UpdateManager {
 public:
  /// Deletes the installers and partial downloads in `updates_dir` (`is_update_file_name`; nothing else,
  /// subfolders neither); a folder that can't be listed is no error.
  UpdateManager(UpdateClient client, contracts::TrustedKeyMap keys, UpdateConfig config,
                std::filesystem::path updates_dir, InstallMethod method,
                std::shared_ptr<const Activity> activity, std::shared_ptr<frontend::EventSink> events,
                ProcessFacts process = own_process());

  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  /// The offered update, or none. No request, no event.
  std::optional<UpdateInfo> status() const;
  /// Another channel forgets the offered update and deletes a downloaded installer. No event.
  void set_channel(settings::Channel channel);
  /// Asks the server: "checking", then "up-to-date", "available" or "failed". A stop request ends a
  /// request in flight as "network".
  std::expected<std::optional<UpdateInfo>, UpdateError> check(std::stop_token stop = {});
  /// Downloads the offered installer (checking first when nothing is offered): "downloading", then
  /// "ready-to-install" or "failed". One at a time: a second call fails at once with "already-downloading".
  std::expected<UpdateInfo, UpdateError> download(const ProgressFn& progress, std::stop_token stop = {});
  /// Ends the download in flight at once: it leaves no file, sends "available" again (the offer stays)
  /// and answers "cancelled". False, and nothing done, when no installer is being downloaded.
  bool cancel_download();
  /// The hand-over plan for the downloaded installer, the files swapped where the method says so. Unless
  /// `force`, "busy" while a game runs or a download is active. Starts nothing. An installer that fails
  /// its check ("mismatch") or is gone is deleted and forgotten before "failed" is sent: the offer stands,
  /// not ready, and the next `download` fetches it afresh.
  std::expected<RelaunchPlan, UpdateError> install(bool force);

  const InstallMethod& install_method() const { return method_; }
  const std::string& current_version() const { return current_version_; }

 private:
  UpdateInfo update_info(const contracts::LauncherUpdate& update, const std::string& current,
                         bool ready) const;
  UpdateError report_failure(UpdateError error);
  void forget(const DownloadedUpdate& installer);
  void send(frontend::UpdateState state, std::optional<std::string> version);

  const UpdateClient client_;
  const contracts::TrustedKeyMap keys_;
  const std::filesystem::path updates_dir_;
  const InstallMethod method_;
  const std::shared_ptr<const Activity> activity_;
  const std::shared_ptr<frontend::EventSink> events_;
  const ProcessFacts process_;
  const std::string current_version_;  // never changes, so readable without a lock

  mutable std::mutex config_mu_;
  UpdateConfig config_;

  mutable std::mutex state_mu_;
  std::optional<contracts::LauncherUpdate> available_;
  std::optional<DownloadedUpdate> downloaded_;
  bool downloading_ = false;
  std::stop_source cancel_{std::nostopstate};  // the download in flight's, while `downloading_`
  bool cancelled_ = false;                     // the user asked that download to end
};

/// Waits between two background checks; false when `stop` was requested first.
class CheckSleeper {
 public:
  virtual ~CheckSleeper() = default;
  virtual bool wait(std::chrono::seconds interval, std::stop_token stop) = 0;
};

/// The real wait: the monotonic clock, woken at once by a stop request.
std::shared_ptr<CheckSleeper> steady_sleeper();

/// The background checks: the "update-check" thread checks once at start and then after every interval,
/// each time `should_check` allows it, and drops the results (the manager reports them). Owned: the
/// destructor (or `stop`) ends the wait, stops a check in flight and joins the thread.
class UpdateCheckThread {
 public:
  UpdateCheckThread(std::shared_ptr<UpdateManager> manager, std::chrono::seconds interval,
                    std::function<bool()> should_check, std::shared_ptr<CheckSleeper> sleeper);
  ~UpdateCheckThread();
  UpdateCheckThread(const UpdateCheckThread&) = delete;
  UpdateCheckThread& operator=(const UpdateCheckThread&) = delete;

  /// Stops and joins. Idempotent; any thread but the check thread itself.
  void stop();

 private:
  std::jthread thread_;
};

/// Six hours.
inline constexpr std::chrono::seconds kUpdateCheckInterval{21'600};

}  // namespace tarvel::update
