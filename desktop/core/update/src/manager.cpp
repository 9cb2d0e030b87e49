/*
 * Keeps the launcher's self-update state between the update server, the disk and the page that
 * shows it. A check stores an accepted offer in available_, a download turns that offer into a
 * file recorded in downloaded_, and install turns the record into a relaunch plan, which it
 * returns without starting anything. state_mu_ guards the offer, the record and the cancel flags,
 * config_mu_ guards the configuration, and network transfers run with neither held. A background
 * thread repeats the check at an interval until it is stopped.
 */
#include "tarvel/update/manager.hpp"

#include <pthread.h>
#include <unistd.h>

#include "tarvel/contracts/encoding.hpp"

namespace tarvel::update {
namespace {

using frontend::UpdateState;

// The result is ignored, so a file that is already gone is no error. A symbolic link is removed
// itself and its target stays.
void delete_file(const std::filesystem::path& path) {
  ::unlink(path.c_str());
}

}  // namespace

UpdateManager::UpdateManager(UpdateClient client, contracts::TrustedKeyMap keys, UpdateConfig config,
                             std::filesystem::path updates_dir, InstallMethod method,
                             std::shared_ptr<const Activity> activity,
                             std::shared_ptr<frontend::EventSink> events, ProcessFacts process)
    : client_(std::move(client)),
      keys_(std::move(keys)),
      updates_dir_(std::move(updates_dir)),
      method_(std::move(method)),
      activity_(std::move(activity)),
      events_(std::move(events)),
      process_(std::move(process)),
      current_version_(config.current_version),
      config_(std::move(config)) {
  // The folder may be the user's link to a folder of their own: only the installers and partial
  // downloads of earlier runs go. Files only: unlink refuses folders, which stay even when empty.
  std::error_code ec;
  // A folder that is missing or can't be read sets ec and the loop never starts; a failed
  // increment ends it. Neither stops the manager from being built.
  for (std::filesystem::directory_iterator it(updates_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_update_file_name(it->path().filename().native())) delete_file(it->path());
  }
  // A launcher killed mid-swap leaves an image-sized copy beside the image that nothing else removes.
  remove_ended_swap_copies(method_, process_.pid);
}

UpdateInfo UpdateManager::update_info(const contracts::LauncherUpdate& update, const std::string& current,
                                      bool ready) const {
  bool mandatory = false;
  if (update.minimum_version) {
    // Less means the running version is below the minimum: 0.1.0 against a minimum of 0.2.0 is
    // mandatory, 0.2.0 against 0.2.0 isn't. When the comparison gives no order, the update stays
    // optional.
    const auto order = contracts::encoding::compare_versions(current, *update.minimum_version);
    mandatory = order && *order == std::strong_ordering::less;
  }
  return UpdateInfo{update.version,
                    update.notes,
                    update.pub_date,
                    update.size,
                    std::string(channel_text(update.channel)),
                    mandatory,
                    std::string(method_name(method_)),
                    ready};
}

// Events go out with no lock held, here and in report_failure, so a sink that calls back into the
// manager doesn't meet a mutex its own thread already owns.
void UpdateManager::send(UpdateState state, std::optional<std::string> version) {
  events_->emit(frontend::UpdateStateEvent{state, std::move(version), std::nullopt});
}

// Hands the error back after announcing it, so a caller can report and return in one expression.
// The event carries only the stable code, not the sentence.
UpdateError UpdateManager::report_failure(UpdateError error) {
  events_->emit(frontend::UpdateStateEvent{UpdateState::Failed, std::nullopt, std::string(error.code())});
  return error;
}

std::optional<UpdateInfo> UpdateManager::status() const {
  const std::lock_guard lock(state_mu_);
  if (!available_) return std::nullopt;
  return update_info(*available_, current_version_, downloaded_.has_value());
}

void UpdateManager::set_channel(settings::Channel channel) {
  // Held to the end, with state_mu_ taken inside it. No other method nests the two, and new code
  // must keep this order or risk a deadlock.
  const std::lock_guard config_lock(config_mu_);
  if (config_.channel == channel) return;
  config_.channel = channel;
  std::optional<std::filesystem::path> stale;
  {
    const std::lock_guard state_lock(state_mu_);
    available_.reset();
    if (downloaded_) stale = downloaded_->path;
    downloaded_.reset();
  }
  // Outside the state lock, which the window thread's cancel takes: a slow disk must not hold it.
  if (stale) delete_file(*stale);
}

std::expected<std::optional<UpdateInfo>, UpdateError> UpdateManager::check(std::stop_token stop) {
  send(UpdateState::Checking, std::nullopt);
  UpdateConfig config;
  {
    const std::lock_guard lock(config_mu_);
    // A copy, so the fetch and the acceptance judge by the same channel and version even if
    // set_channel runs meanwhile, and set_channel needn't wait for the network.
    config = config_;
  }
  auto answer = fetch_update(client_, config, std::move(stop));
  // A failed check returns before the state is touched: an earlier offer and its installer stay
  // usable.
  if (!answer) return std::unexpected(report_failure(std::move(answer.error())));
  std::optional<contracts::LauncherUpdate> found;
  if (*answer) {
    auto accepted = accept_update(keys_, **answer, config);
    if (!accepted) return std::unexpected(report_failure(std::move(accepted.error())));
    found = std::move(*accepted);
  }
  std::optional<UpdateInfo> info;
  std::optional<std::filesystem::path> stale;
  {
    const std::lock_guard lock(state_mu_);
    // An installer stays only while its version is the one on offer. With 1.2.0 downloaded,
    // finding 1.2.0 again keeps it; finding 1.3.0, or nothing, drops the record here and the file
    // after the lock.
    if (downloaded_ && (!found || downloaded_->signed_update.version != found->version)) {
      stale = downloaded_->path;
      downloaded_.reset();
    }
    available_ = found;
    if (found) info = update_info(*found, config.current_version, downloaded_.has_value());
  }
  if (stale) delete_file(*stale);
  if (found) {
    send(UpdateState::Available, found->version);
  } else {
    send(UpdateState::UpToDate, std::nullopt);
  }
  return info;
}

std::expected<UpdateInfo, UpdateError> UpdateManager::download(const ProgressFn& progress,
                                                               std::stop_token stop) {
  // Refusals for the install method go to the caller alone, with no Failed event.
  if (method_.kind == InstallMethod::Kind::PackageManager)
    return std::unexpected(UpdateError::package_managed());
  if (method_.kind == InstallMethod::Kind::Unsupported) {
    return std::unexpected(UpdateError::unsupported(method_.reason));
  }
  bool offered = false;
  {
    const std::lock_guard lock(state_mu_);
    offered = available_.has_value();
  }
  if (!offered) {
    // check sends its own events, so neither its error nor an empty answer is announced a second
    // time here.
    auto checked = check(stop);
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (!*checked) return std::unexpected(UpdateError::nothing_to_install());
  }
  contracts::LauncherUpdate wanted;
  std::stop_source own;  // ended by the user's cancel or by the launcher's exit
  {
    const std::lock_guard lock(state_mu_);
    // Tested and set under one lock, so of two calls at once the second is turned away. The offer
    // is looked at again because a channel switch may have cleared it since the test above.
    if (downloading_) return std::unexpected(UpdateError::already_downloading());
    if (!available_) return std::unexpected(UpdateError::nothing_to_install());
    wanted = *available_;
    if (downloaded_ && downloaded_->signed_update.version == wanted.version) {
      return update_info(wanted, current_version_, true);
    }
    downloading_ = true;
    // Copies of a stop_source share one stop state, so cancel_download reaches the token given to
    // the transfer.
    cancel_ = own;
    cancelled_ = false;
  }
  send(UpdateState::Downloading, wanted.version);
  auto fetched = [&] {
    // Forwards the caller's stop to the transfer, at once if it was already requested. The
    // callback lives only as long as the lambda, so it is unregistered when the transfer returns.
    const std::stop_callback exiting(stop, [own]() mutable { own.request_stop(); });
    return update::download(client_, wanted, updates_dir_, progress, own.get_token());
  }();
  bool still_offered = false;
  bool cancelled = false;
  {
    const std::lock_guard lock(state_mu_);
    downloading_ = false;
    // Tells the user's cancel from an exit: both stop the transfer, but only cancel_download sets
    // this flag, so a transfer ended by an exit is reported as a failure. A transfer that
    // completed despite a late cancel still counts as fetched.
    cancelled = cancelled_;
    cancel_ = std::stop_source(std::nostopstate);
    // A check or a channel switch during the transfer may have replaced the offer; an installer that no
    // longer belongs to it must not become installable.
    still_offered =
        available_ && available_->version == wanted.version && available_->channel == wanted.channel;
    if (fetched && still_offered) downloaded_ = *fetched;
  }
  if (!fetched && cancelled) {
    // Not a failure: the offer stands and the page shows it as before the download.
    if (still_offered) send(UpdateState::Available, wanted.version);
    return std::unexpected(UpdateError::cancelled());
  }
  if (!fetched) return std::unexpected(report_failure(std::move(fetched.error())));
  if (!still_offered) {
    // The file was never recorded in downloaded_, so neither forget nor a later check would find
    // it to remove.
    delete_file(fetched->path);
    return std::unexpected(report_failure(UpdateError::nothing_to_install()));
  }
  send(UpdateState::ReadyToInstall, wanted.version);
  return update_info(wanted, current_version_, true);
}

void UpdateManager::forget(const DownloadedUpdate& installer) {
  const std::lock_guard lock(state_mu_);
  // A channel switch or a check meanwhile may have dealt with it already.
  if (downloaded_ != installer) return;
  // The file goes before the record does, both under the lock: download starts a new transfer of
  // this version only once the record is gone, so its file can't be the one deleted here.
  delete_file(installer.path);
  downloaded_.reset();
}

// True means the stop was requested, not that the transfer has ended; the thread inside download()
// still has to notice it and return.
bool UpdateManager::cancel_download() {
  const std::lock_guard lock(state_mu_);
  if (!downloading_) return false;
  cancelled_ = true;
  cancel_.request_stop();
  return true;
}

// force skips the two activity counts only; the installer still has to pass prepare.
std::expected<RelaunchPlan, UpdateError> UpdateManager::install(bool force) {
  if (!force) {
    if (activity_->running_games.load() != 0) return std::unexpected(UpdateError::busy("a game is running"));
    if (activity_->active_downloads.load() != 0)
      return std::unexpected(UpdateError::busy("a download is active"));
  }
  std::optional<DownloadedUpdate> copy;
  {
    const std::lock_guard lock(state_mu_);
    // prepare works on this copy without the lock, and forget later compares it with the record to
    // see whether that is still the same installer.
    copy = downloaded_;
  }
  if (!copy) return std::unexpected(UpdateError::nothing_to_install());
  auto plan = prepare(*copy, method_, process_);
  if (!plan) {
    // An installer that failed its check, or is gone, would fail the same way every time: it is forgotten,
    // so the offer stands to be downloaded afresh.
    std::error_code ec;
    // symlink_status looks at the name itself, so a link whose target is missing still counts as
    // present.
    const bool gone = !std::filesystem::exists(std::filesystem::symlink_status(copy->path, ec));
    if (plan.error().kind == UpdateErrorKind::Mismatch || gone) forget(*copy);
    return std::unexpected(report_failure(std::move(plan.error())));
  }
  return std::move(*plan);
}

namespace {

class SteadySleeper final : public CheckSleeper {
 public:
  // Nobody notifies cv and the predicate is constantly false, so the wait ends only by time-out or
  // by the stop token. True means the interval ran out with no stop requested.
  bool wait(std::chrono::seconds interval, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, stop, interval, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace

std::shared_ptr<CheckSleeper> steady_sleeper() {
  return std::make_shared<SteadySleeper>();
}

UpdateCheckThread::UpdateCheckThread(std::shared_ptr<UpdateManager> manager, std::chrono::seconds interval,
                                     std::function<bool()> should_check,
                                     std::shared_ptr<CheckSleeper> sleeper)
    : thread_([manager = std::move(manager), interval, should_check = std::move(should_check),
               sleeper = std::move(sleeper)](std::stop_token stop) {
        ::pthread_setname_np(::pthread_self(), "update-check");
        // The first check comes before the first wait. should_check is asked anew each round, and
        // a round it declines still waits the full interval.
        while (!stop.stop_requested()) {
          if (should_check()) (void)manager->check(stop);
          if (!sleeper->wait(interval, stop)) break;
        }
      }) {}

UpdateCheckThread::~UpdateCheckThread() {
  stop();
}

// Returns only after a running check has come back. It must not be called from the check thread
// itself, for instance from an event handler, since a thread can't join itself. A second call does
// nothing.
void UpdateCheckThread::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace tarvel::update
