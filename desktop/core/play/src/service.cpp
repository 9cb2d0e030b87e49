#include "tarvel/play/service.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <mutex>

#include "pool.hpp"
#include "tarvel/clock/clock.hpp"
#include "tarvel/clock/time_text.hpp"
#include "tarvel/play/background.hpp"
#include "tarvel/play/playtime.hpp"
#include "tarvel/saves/accounts.hpp"

namespace tarvel::play {
namespace {

void lower_running_count(frontend::Activity* activity) {
  if (activity == nullptr) return;
  auto count = activity->running_games.load();
  while (count > 0 && !activity->running_games.compare_exchange_weak(count, count - 1)) {
  }
}

}  // namespace

// Closes a session whose game never ran: no piece, no report; the page hears that it is not running.
void forget_launch(PlayService& service, const sessions::RunningSession& session);

namespace {

// Built and ended together: each pool's work posts to the others, so none is gone while another runs.
struct Pools {
  asio::thread_pool local{4};
  asio::thread_pool lookups{4};
  asio::thread_pool uploads{2};
  Pools() = default;
  Pools(const Pools&) = delete;
  Pools& operator=(const Pools&) = delete;
  ~Pools() {
    for (auto* pool : {&local, &lookups, &uploads}) pool->stop();
    for (auto* pool : {&local, &lookups, &uploads}) pool->join();
  }
};

Pools& pools() {
  static Pools all;
  return all;
}

}  // namespace

asio::thread_pool& task_pool() {
  return pools().local;
}

asio::thread_pool& lookup_pool() {
  return pools().lookups;
}

asio::thread_pool& upload_pool() {
  return pools().uploads;
}

void spawn_task(std::function<void()> fn) {
  asio::post(task_pool(), std::move(fn));
}

void spawn_lookup(std::function<void()> fn) {
  asio::post(lookup_pool(), std::move(fn));
}

void spawn_upload(std::function<void()> fn) {
  asio::post(upload_pool(), std::move(fn));
}

namespace {

// The system's boot clock, not the service's: a stop's waits count the time the computer slept, and the
// processes they wait on live in real time.
std::int64_t boot_ms() {
  return clock::SystemClock().since_boot_ms();
}

// What the page hears when a stop gave up on processes it could not end.
std::string left_running_text(const std::vector<Unstoppable>& left) {
  const auto& first = left.front();
  std::string text = "The game was stopped, but " + first.name + " (process " + std::to_string(first.pid) +
                     ") is still running: " + first.why + ", so it can't be stopped.";
  if (left.size() > 1)
    text += " " + std::to_string(left.size() - 1) + " more of its processes are still running.";
  return text;
}

}  // namespace

GameIds game_ids(const sessions::RunningSession& session, const clock::Clock& clock) {
  return {session.pid, session.process_start, session.game_session.value_or(0),
          session.game_start.value_or(0), sessions::from_another_boot(session, clock)};
}

/// One running game's watch: polls on a timer, never blocking a pool thread between polls. Its pool runs
/// no request, so the end is seen at the first poll after it, whatever the store does. A stop is carried
/// out here too: the polite signal to every process of the game, after the stop wait the forceful one
/// until nothing is left, and after the forceful wait it gives up on what it can't end.
class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  Watcher(std::shared_ptr<PlayService> service, sessions::RunningSession session,
          std::optional<OwnedProcess> process)
      : service_(std::move(service)),
        session_(std::move(session)),
        taken_over_(!process),
        game_(game_ids(session_, *service_->clock()), std::move(process)),
        strand_(asio::make_strand(task_pool())),
        timer_(strand_),
        last_heartbeat_ms_(service_->clock()->monotonic_ms()),
        poll_(service_->config().poll_interval),
        heartbeat_ms_(service_->config().heartbeat_interval.count()) {
    // A watch taken over from an earlier launcher owes the heartbeat its last look has been waiting for:
    // what the earlier launcher's time can tell of it is the wall time since, at most one interval.
    const std::int64_t since = service_->clock()->now_ms() - session_.last_seen_ms;
    last_heartbeat_ms_ -= std::clamp<std::int64_t>(since, 0, heartbeat_ms_);
    // A stop the player confirmed before the launcher that watched was closed or killed: carried on from
    // where it was, by the wall time since (all that is left of that launcher's time).
    if (session_.stop_requested_ms) {
      const std::int64_t asked = service_->clock()->now_ms() - *session_.stop_requested_ms;
      stopping_ = true;
      carry_stop_ = true;
      stop_at_ms_ = boot_ms() - std::clamp<std::int64_t>(asked, 0, kStopWait.count());
    }
  }

  void start() {
    asio::post(strand_, [self = shared_from_this()] { self->arm(); });
  }

  const std::string& session_id() const { return session_.id; }

  /// Asks every process of the game to end; the watch kills what is left after the stop wait. Fails only
  /// when the game refused the signal whole.
  std::expected<void, errors::CommandError> stop() {
    std::shared_ptr<PlayService> service;
    bool background = false;
    {
      const std::lock_guard lock(mu_);
      if (ended_ || aborted_ || stopping_) return {};
      const SignalPass pass = game_.signal(SIGTERM);
      if (pass.signalled == 0 && !pass.refused.empty()) {
        const auto& first = pass.refused.front();
        return std::unexpected(errors::CommandError::make(
            "stop-failed", "The game couldn't be stopped: " + first.name + " (process " +
                               std::to_string(first.pid) + "): " + first.why));
      }
      stopping_ = true;
      stop_at_ms_ = boot_ms();
      service = service_;
      background = background_;
    }
    if (service) {
      // Noted, so a launcher killed before the stop is over leaves it to the next start.
      (void)service->sessions().request_stop(session_.id, service->clock()->now_ms());
      service->update_running(session_.game_slug, session_.id, true, background);
    }
    // The forceful steps run at a shorter pace than the watch.
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
    return {};
  }

  /// Stops the watch before it returns. A game it has not seen end is recorded as seen alive now, so a
  /// later start that finds it gone ends its session here rather than at an older heartbeat.
  void abort() {
    {
      const std::lock_guard lock(mu_);
      if (aborted_ || ended_) return;
      aborted_ = true;
      if (service_)
        (void)service_->sessions().heartbeat(session_.id,
                                             sessions::play_moment_now(session_, *service_->clock()));
    }
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

  bool finished() const { return finished_; }
  bool stopping() const { return stopping_; }

  /// Waits until the watch has finished, at most until `until`; false when it has not.
  bool wait_finished(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    return done_.wait_until(lock, until, [&] { return finished_.load(); });
  }

 private:
  static constexpr std::chrono::milliseconds kForcefulPace{100};

  void arm() {
    if (aborted_) return finish();
    timer_.expires_after(stopping_ && !forceful_done_ ? std::min(poll_, kForcefulPace) : poll_);
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) { self->tick(ec); });
  }

  // Under mu_: the stop's steps once the stop wait is over. Each forceful pass kills what the last one
  // missed (a process forked meanwhile); once a pass finds nothing it may signal, what refused is given
  // up, as is whatever is still there after the forceful wait. Nothing is looked through after that.
  void forceful_step() {
    const std::int64_t since = boot_ms() - stop_at_ms_;
    if (forceful_done_ || since < kStopWait.count()) return;
    const SignalPass pass = game_.signal(SIGKILL);
    if (pass.signalled == 0 && pass.refused.empty()) {
      forceful_done_ = true;  // nothing of the game is left but what its keeper is reaping
      return;
    }
    std::vector<Unstoppable> left = pass.refused;
    if (pass.signalled != 0 && since >= kStopWait.count() + kForcefulWait.count()) {
      for (const auto pid : game_.processes()) {
        if (std::ranges::find(left, pid, &Unstoppable::pid) == left.end())
          left.push_back({pid, process_name(pid), "it did not end when killed"});
      }
    } else if (pass.signalled != 0) {
      return;
    }
    forceful_done_ = true;
    if (left.empty()) return;
    given_up_ = left_running_text(left);
    game_.give_up();
  }

  void tick(const std::error_code& ec) {
    std::unique_lock lock(mu_);
    if (aborted_) {
      lock.unlock();
      return finish();
    }
    (void)ec;  // a cancelled wait is a stop asking for the forceful pace
    if (std::exchange(carry_stop_, false)) (void)game_.signal(SIGTERM);
    if (stopping_) forceful_step();
    const GameWatch::Look look = game_.look();
    std::optional<std::string> exit_message = given_up_;
    if (!look.running && !exit_message && look.code && *look.code != 0)
      exit_message = "The game exited with code " + std::to_string(*look.code) + ".";
    // The moment of this look: the play's end when the game has ended.
    const sessions::PlayMoment now = sessions::play_moment_now(session_, *service_->clock());
    if (look.running) {
      // Heartbeats are spaced on the time the game runs, whatever is done to the computer's clock.
      const std::int64_t awake = service_->clock()->monotonic_ms();
      if (awake - last_heartbeat_ms_ >= heartbeat_ms_ && service_->sessions().heartbeat(session_.id, now)) {
        last_heartbeat_ms_ = awake;
      }
      const bool told = look.background != background_;
      background_ = look.background;
      const bool stopping = stopping_;
      lock.unlock();
      if (told) service_->update_running(session_.game_slug, session_.id, stopping, look.background);
      return arm();
    }
    ended_ = true;
    lock.unlock();
    // A game taken over from an earlier launcher may have been a waiting child whose program could not
    // be started: it put its launch marker back before it ended, and there was no play.
    if (taken_over_ && service_->sessions().never_ran(session_.id)) {
      forget_launch(*service_, session_);
    } else {
      after_play(*service_, session_, std::move(exit_message), now);
    }
    finish();
  }

  void finish() {
    {
      const std::lock_guard lock(mu_);
      finished_ = true;
      service_.reset();
    }
    done_.notify_all();
  }

  // Guards the look at the process, the stop and the service handle against an abort from another thread.
  std::mutex mu_;
  std::condition_variable done_;  // told when finished
  std::shared_ptr<PlayService> service_;
  const sessions::RunningSession session_;
  const bool taken_over_;
  GameWatch game_;  // guarded by mu_
  asio::strand<asio::thread_pool::executor_type> strand_;
  asio::steady_timer timer_;
  std::int64_t last_heartbeat_ms_;  // on the monotonic clock
  const std::chrono::milliseconds poll_;
  const std::int64_t heartbeat_ms_;
  bool ended_ = false;                      // guarded by mu_
  bool background_ = false;                 // guarded by mu_
  std::atomic<bool> stopping_{false};       // set under mu_
  std::atomic<bool> forceful_done_{false};  // set under mu_
  std::int64_t stop_at_ms_ = 0;             // guarded by mu_
  bool carry_stop_ = false;                 // guarded by mu_: the polite signal is still to be sent
  std::optional<std::string> given_up_;     // guarded by mu_
  std::atomic<bool> aborted_{false};
  std::atomic<bool> finished_{false};
};

PlayService::PlayService(Parts parts)
    : config_(std::move(parts.config)),
      play_folder_(parts.data_dir / "play"),
      backend_(std::move(parts.backend)),
      events_(std::move(parts.events)),
      clock_(std::move(parts.clock)),
      activity_(std::move(parts.activity)),
      sessions_(play_folder_, clock_),
      news_(parts.data_dir / "news") {}

std::shared_ptr<PlayService> PlayService::create(Parts parts) {
  return std::make_shared<PlayService>(std::move(parts));
}

const std::shared_ptr<saves::SaveSync>& PlayService::saves() {
  std::call_once(saves_once_, [this] {
    saves_ = std::make_shared<saves::SaveSync>(play_folder_, config_.root_folders, config_.device_name,
                                               clock_, config_.allow_http_loopback);
    saves_->set_quiet(config_.saves_quiet_clock ? config_.saves_quiet_clock : saves::system_quiet_clock(),
                      config_.saves_quiet);
    // The saves side reads a game's saves only while none of its processes runs; this service knows.
    saves_->set_game_running([weak = weak_from_this()](std::string_view slug) {
      const auto self = weak.lock();
      return self && self->game_process_running(slug);
    });
    // A launch waiting on a big cloud save shows how far it has come.
    saves_->set_download_observer([this](std::string_view slug, std::uint64_t done, std::uint64_t total) {
      emit(frontend::SaveDownloadEvent{std::string(slug), done, total});
    });
  });
  return saves_;
}

void LaunchWait::changed() {
  // Taken so that a launch between its look and its sleep cannot miss the news.
  { const std::lock_guard lock(mu_); }
  changed_.notify_all();
}

void LaunchWait::play_now() {
  {
    const std::lock_guard lock(mu_);
    now_ = true;
  }
  stop_.request_stop();
  changed_.notify_all();
}

bool LaunchWait::hurried() const {
  const std::lock_guard lock(mu_);
  return now_;
}

bool LaunchWait::wait_for(const std::function<bool()>& ready) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return now_ || ready(); });
  return !now_;
}

void LaunchWait::end(errors::CommandError why) {
  const std::lock_guard lock(mu_);
  now_ = true;
  if (!ended_) ended_ = std::move(why);
}

void LaunchWait::wake() {
  stop_.request_stop();
  { const std::lock_guard lock(mu_); }  // a launch between its look and its sleep cannot miss it
  changed_.notify_all();
}

std::optional<errors::CommandError> LaunchWait::ended() const {
  const std::lock_guard lock(mu_);
  return ended_;
}

std::shared_future<BackendAnswer<records::LibraryResponse>> PlayService::library_lookup(
    std::function<void()> landed) {
  const std::lock_guard lock(lookup_mu_);
  if (!library_lookup_ || library_lookup_->done) {
    auto lookup = std::make_shared<LibraryLookup>();
    auto answer = std::make_shared<std::promise<BackendAnswer<records::LibraryResponse>>>();
    lookup->answer = answer->get_future().share();
    library_lookup_ = lookup;
    spawn_lookup([self = shared_from_this(), lookup, answer] {
      const std::string subject = self->backend_->signed_in_subject();
      const auto basis = self->totals_basis();
      auto library = self->backend_->library();
      if (library && !library->offline) (void)self->keep_totals(library->data.items, subject, basis);
      answer->set_value(std::move(library));
      std::vector<std::function<void()>> told;
      {
        const std::lock_guard taken(self->lookup_mu_);
        lookup->done = true;
        told.swap(lookup->landed);
      }
      for (const auto& tell : told) tell();
    });
  }
  if (landed) library_lookup_->landed.push_back(std::move(landed));
  return library_lookup_->answer;
}

bool PlayService::totals_due(std::int64_t now_ms, std::string_view subject) const {
  const std::lock_guard lock(totals_mu_);
  if (!totals_at_ms_ || totals_subject_ != subject || now_ms < *totals_at_ms_) return true;
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now_ms, *totals_at_ms_, &age)) return true;
  return age >= config_.totals_life.count();
}

std::shared_future<void> PlayService::refresh_totals(std::string subject) {
  const std::lock_guard lock(totals_mu_);
  if (totals_refresh_.valid() &&
      totals_refresh_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    return totals_refresh_;
  auto done = std::make_shared<std::promise<void>>();
  totals_refresh_ = done->get_future().share();
  spawn_lookup([self = shared_from_this(), subject = std::move(subject), done]() mutable {
    const auto basis = self->totals_basis();
    auto library = self->backend_->fresh_library();
    if (library && !library->offline && self->keep_totals(library->data.items, subject, basis)) {
      const std::lock_guard taken(self->totals_mu_);
      self->totals_at_ms_ = self->clock_->now_ms();
      self->totals_subject_ = std::move(subject);
    }
    done->set_value();
  });
  return totals_refresh_;
}

std::optional<PlayService::TotalsBasis> PlayService::totals_basis() {
  const std::uint64_t reports = report_moves_.load();
  if (reports % 2 != 0) return std::nullopt;
  auto seq = sessions_.sequence();
  if (!seq) return std::nullopt;
  return TotalsBasis{*seq, reports};
}

bool PlayService::keep_totals(const std::vector<records::LibraryEntry>& entries, std::string_view subject,
                              const std::optional<TotalsBasis>& basis) {
  if (!basis || report_moves_.load() != basis->reports) return false;
  // Figures that come back after another person signed in are not `subject`'s.
  if (backend_->signed_in_subject() != subject) return false;
  return sessions_.record_server_totals(entries, clock_->now_ms(), subject, basis->seq).has_value();
}

void PlayService::emit(frontend::PlayEvent event) const {
  if (events_) events_->emit(std::move(event));
}

void PlayService::emit_state(std::string_view slug, frontend::PlayState state,
                             std::optional<std::string> error) const {
  emit(frontend::PlayStateEvent{std::string(slug), state, std::move(error)});
}

void PlayService::emit_saves(std::string_view slug, frontend::SyncPhase phase,
                             const saves::SyncResult& result) const {
  if (events_) saves::emit_saves_event(*events_, slug, phase, result);
}

void PlayService::retry_soon() {
  if (backend_->signed_in_subject().empty()) return;
  std::function<void()> ask;
  {
    const std::lock_guard lock(retry_mu_);
    ask = retry_soon_;
  }
  if (ask) ask();
}

void PlayService::on_retry_soon(std::function<void()> ask) {
  const std::lock_guard lock(retry_mu_);
  retry_soon_ = std::move(ask);
}

bool PlayService::try_reserve(std::string_view slug) {
  const std::lock_guard lock(running_mu_);
  const auto [slot, taken] = running_.try_emplace(std::string(slug), Reservation{});
  if (taken && closed_) std::get<Reservation>(slot->second).wait->end(*closed_);
  return taken;
}

void PlayService::release_reservation(std::string_view slug) {
  const std::lock_guard lock(running_mu_);
  const auto it = running_.find(slug);
  if (it != running_.end() && std::holds_alternative<Reservation>(it->second)) running_.erase(it);
}

std::shared_ptr<LaunchWait> PlayService::launch_wait(std::string_view slug) const {
  const std::lock_guard lock(running_mu_);
  const auto it = running_.find(slug);
  if (it == running_.end()) return nullptr;
  const auto* reserved = std::get_if<Reservation>(&it->second);
  return reserved ? reserved->wait : nullptr;
}

bool PlayService::play_now(std::string_view slug) {
  const auto wait = launch_wait(slug);
  if (!wait) return false;
  wait->play_now();
  return true;
}

void PlayService::end_launches() {
  end_reserved(errors::CommandError::from_texts("signed-out", "You signed out before the game started."),
               false);
}

void PlayService::close_launches() {
  closing_.request_stop();
  end_reserved(errors::CommandError::from_texts("closing", "The launcher closed before the game started."),
               true);
}

void PlayService::end_reserved(const errors::CommandError& why, bool from_now_on) {
  // Marked under the map's lock, so a launch's `begin_start` comes wholly before or after it (a wait's
  // own lock is taken only inside this one); woken after it, as stopping their requests runs callbacks.
  std::vector<std::shared_ptr<LaunchWait>> ended;
  {
    const std::lock_guard lock(running_mu_);
    if (from_now_on && !closed_) closed_ = why;
    for (auto& [slug, slot] : running_) {
      if (auto* reserved = std::get_if<Reservation>(&slot); reserved && !reserved->starting) {
        reserved->wait->end(why);
        ended.push_back(reserved->wait);
      }
    }
  }
  for (const auto& wait : ended) wait->wake();
}

std::expected<void, errors::CommandError> PlayService::begin_start(std::string_view slug) {
  const std::lock_guard lock(running_mu_);
  const auto it = running_.find(slug);
  if (it == running_.end()) return {};
  auto* reserved = std::get_if<Reservation>(&it->second);
  if (!reserved) return {};
  if (auto ended = reserved->wait->ended()) return std::unexpected(std::move(*ended));
  reserved->starting = true;
  return {};
}

bool PlayService::remove_entry(std::string_view slug) {
  const std::lock_guard lock(running_mu_);
  const auto it = running_.find(slug);
  if (it == running_.end()) return false;
  const bool was_running = std::holds_alternative<RunningEntry>(it->second);
  running_.erase(it);
  return was_running;
}

bool PlayService::is_running(std::string_view slug) const {
  const std::lock_guard lock(running_mu_);
  return running_.contains(slug);
}

bool PlayService::game_process_running(std::string_view slug) const {
  const std::lock_guard lock(running_mu_);
  const auto it = running_.find(slug);
  if (it == running_.end()) return false;
  const auto* reserved = std::get_if<Reservation>(&it->second);
  return !reserved || reserved->starting;
}

std::vector<frontend::RunningGame> PlayService::running_games() const {
  std::vector<frontend::RunningGame> games;
  {
    const std::lock_guard lock(running_mu_);
    for (const auto& [slug, slot] : running_) {
      if (const auto* entry = std::get_if<RunningEntry>(&slot)) games.push_back(entry->game);
    }
  }
  std::ranges::sort(games, {}, &frontend::RunningGame::game_slug);
  return games;
}

std::optional<RunningEntry> PlayService::running_entry(std::string_view slug) const {
  const std::lock_guard lock(running_mu_);
  const auto it = running_.find(slug);
  if (it == running_.end()) return std::nullopt;
  if (const auto* entry = std::get_if<RunningEntry>(&it->second)) return *entry;
  return std::nullopt;
}

void PlayService::track_running_game(const sessions::RunningSession& session,
                                     std::optional<OwnedProcess> process) {
  bool newly_running = true;
  {
    const std::lock_guard lock(running_mu_);
    RunningEntry entry{
        {session.game_slug, session.id, session.pid, clock::format_timestamp(session.started_ms)},
        session.process_start,
        game_ids(session, *clock_)};
    // A stop carried on from a launcher that was closed or killed: never shown as playing.
    entry.game.stopping = session.stop_requested_ms.has_value();
    auto [it, inserted] = running_.try_emplace(session.game_slug, entry);
    if (!inserted) {
      newly_running = !std::holds_alternative<RunningEntry>(it->second);
      it->second = std::move(entry);
    }
  }
  if (newly_running && activity_) activity_->running_games.fetch_add(1);
  emit_state(session.game_slug, frontend::PlayState::Running, std::nullopt);
  auto watcher = std::make_shared<Watcher>(shared_from_this(), session, std::move(process));
  watcher->start();
  const std::lock_guard lock(watchers_mu_);
  std::erase_if(watchers_, [](const auto& w) { return w->finished(); });
  watchers_.push_back(std::move(watcher));
}

std::expected<void, errors::CommandError> PlayService::stop_game(std::string_view slug, bool confirmed) {
  if (!confirmed) {
    return std::unexpected(errors::CommandError::from_texts(
        "confirm-required", "Stopping a game loses anything it hasn't saved; confirm to stop it."));
  }
  const auto entry = running_entry(slug);
  if (!entry)
    return std::unexpected(errors::CommandError::from_texts("not-running", "This game isn't running."));
  std::shared_ptr<Watcher> watcher;
  {
    const std::lock_guard lock(watchers_mu_);
    for (const auto& w : watchers_) {
      if (w->session_id() == entry->game.session_id && !w->finished()) watcher = w;
    }
  }
  if (watcher) return watcher->stop();
  // Nobody watches it any more (the launcher is closing): asked once, as a stop's first step, and noted
  // for the next start to carry on.
  const SignalPass pass = signal_game(entry->ids, SIGTERM);
  if (pass.signalled == 0 && !pass.refused.empty()) {
    const auto& first = pass.refused.front();
    return std::unexpected(errors::CommandError::make(
        "stop-failed", "The game couldn't be stopped: " + first.name + " (process " +
                           std::to_string(first.pid) + "): " + first.why));
  }
  (void)sessions_.request_stop(entry->game.session_id, clock_->now_ms());
  return {};
}

void PlayService::update_running(std::string_view slug, std::string_view session_id, bool stopping,
                                 bool background) {
  {
    const std::lock_guard lock(running_mu_);
    const auto it = running_.find(slug);
    if (it == running_.end()) return;
    auto* entry = std::get_if<RunningEntry>(&it->second);
    if (entry == nullptr || entry->game.session_id != session_id) return;
    entry->game.stopping = stopping;
    entry->game.background = background;
  }
  emit_state(slug, frontend::PlayState::Running, std::nullopt);
}

void PlayService::shutdown() {
  close_launches();
  std::vector<std::shared_ptr<Watcher>> taken;
  {
    const std::lock_guard lock(watchers_mu_);
    taken.swap(watchers_);
  }
  std::vector<std::shared_ptr<Watcher>> stopping;
  for (const auto& w : taken) {
    if (w->finished()) continue;
    if (w->stopping()) {
      stopping.push_back(w);
    } else {
      w->abort();
    }
  }
  // A stop the player confirmed is carried out before the launcher goes; its own waits bound it, and a
  // watch that somehow outlasts them is left noted for the next start.
  const auto until = std::chrono::steady_clock::now() + kStopWait + kForcefulWait + std::chrono::seconds(5);
  for (const auto& w : stopping) {
    if (!w->wait_finished(until)) w->abort();
  }
}

std::size_t PlayService::live_watchers() {
  const std::lock_guard lock(watchers_mu_);
  return static_cast<std::size_t>(
      std::ranges::count_if(watchers_, [](const auto& w) { return !w->finished(); }));
}

void forget_launch(PlayService& service, const sessions::RunningSession& session) {
  (void)service.sessions().forget_session(session.id);
  (void)::unlink(service.sessions().launch_marker(session.id).c_str());
  if (service.remove_entry(session.game_slug)) lower_running_count(service.activity());
  service.emit_state(session.game_slug, frontend::PlayState::Exited, std::nullopt);
}

void after_play(PlayService& service, const sessions::RunningSession& session,
                std::optional<std::string> exit_message, sessions::PlayMoment ended) {
  // The play's saves are noted as still to be sent in the change that ends its session, so a launcher
  // that stops before they have gone up leaves them to the next start.
  auto pieces = service.sessions().end_session(session.id, ended, !session.skip_cloud_saves);
  if (service.remove_entry(session.game_slug)) lower_running_count(service.activity());
  service.emit_state(session.game_slug, frontend::PlayState::Exited, std::move(exit_message));
  if (pieces) {
    for (const auto& piece : *pieces) {
      service.emit(frontend::SessionEvent{session.game_slug, sessions::session_record(piece)});
    }
  }
  // What goes up next may wait on the store: never on the pool of the watch that called this.
  auto self = service.shared_from_this();
  if (session.skip_cloud_saves) {
    spawn_upload([self] {
      if (!report_playtime(*self) && self->backend()->online_client()) self->retry_soon();
    });
    return;
  }
  send_play_saves(service, {session.id, session.game_slug, session.account});
}

void send_play_saves(PlayService& service, sessions::SavesDue due) {
  spawn_upload([self = service.shared_from_this(), due = std::move(due)] {
    const std::shared_ptr<saves::SaveSync> sync = self->saves();
    // Saves the game wrote as it closed are read once they rest, waited for before the lock, so no
    // other game's sync waits on this folder; one that keeps changing waits for a later pass.
    saves::sync::await_rest(*sync, due.game_slug, sync->quiet_rule().longest, self->closing());
    // The sync lock may be held across another game's long upload: waiting for it queues the rest of
    // this sequence instead of holding a thread. Uncontended, it all runs here and now.
    sync->sync_lock().async_lock(
        [self, sync, due](saves::SyncLock::Guard guard) {
          const std::string& slug = due.game_slug;
          const std::optional<std::string>& account = due.account;
          // The save goes up under the account that played, and waits for them while they are not here:
          // their client has no one else's token, whoever signs in while it runs.
          const auto client = self->backend()->client_for_person(account.value_or(""));
          const saves::SyncResult result = saves::sync::sync_after_exit_background(*sync, slug, client);
          // A save left waiting waits for whoever played, signed in at its end or not.
          if (account) saves::sync::keep_queued_for(*sync, slug, *account);
          if (account && client) saves::sync::claim_for(*sync, slug, *account);
          guard.release();
          // Sent, or waiting in the sync state: the play's own note is done.
          (void)self->sessions().saves_sent(due.session_id);
          self->emit_saves(slug, frontend::SyncPhase::AfterExit, result);
          const bool reported = report_playtime(*self).has_value();
          // Without a client the store's return brings the pass; with one, a failed try is tried again
          // soon rather than at the next periodic pass.
          if (client && (left_waiting(*sync, slug, result) || !reported)) self->retry_soon();
        },
        [](std::function<void()> resume) { asio::post(upload_pool(), std::move(resume)); });
  });
}

bool any_game_running(const std::filesystem::path& data_dir) {
  return sessions::any_running(data_dir / "play");
}

bool any_play_to_finish(const std::filesystem::path& data_dir) {
  return sessions::play_to_finish(data_dir / "play");
}

}  // namespace tarvel::play
