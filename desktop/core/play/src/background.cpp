#include "tarvel/play/background.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include "pool.hpp"
#include "tarvel/play/playtime.hpp"
#include "tarvel/play/service.hpp"
#include "tarvel/saves/accounts.hpp"
#include "tarvel/saves/restore.hpp"

namespace tarvel::play {
namespace {

// A save restore that a stop cut short is finished or undone before any sync looks at the saves. Most
// starts have none to settle, and those leave the save sync (and the network stack it brings up) unbuilt.
// What a stop left in the parked saves' folder is cleaned up then too.
void settle_restores(PlayService& service) {
  // A journal set aside as unusable stays in the folder, so it is the journals that are looked for.
  const bool journals = !saves::restore_journal_slugs(service.play_folder()).empty();
  std::error_code error;
  const bool parked = std::filesystem::is_directory(saves::sync::parked_folder(service.play_folder()), error);
  if (!journals && !parked) return;
  std::shared_ptr<saves::SaveSync> sync = service.saves();
  sync->sync_lock().async_lock(
      [sync, journals, parked](saves::SyncLock::Guard) {
        if (journals) saves::recover_restores(*sync);
        if (parked) saves::sync::clean_parked(*sync);
      },
      [](std::function<void()> resume) { asio::post(task_pool(), std::move(resume)); });
}

// Passes separated by a timer wait, so the pause holds no pool thread. A store that answers again after
// it could not be reached, or a person who signs in, ends the pause at once: what waited for them goes
// out then, not minutes later. What could not go up although the store was there is tried again after a
// short pause that doubles while the tries fail, up to the periodic one.
class BackgroundTask : public std::enable_shared_from_this<BackgroundTask> {
 public:
  explicit BackgroundTask(std::shared_ptr<PlayService> service)
      : service_(std::move(service)),
        timer_(asio::make_strand(task_pool())),
        retry_pause_(service_->config().retry_pause) {}

  void start() {
    const auto on_strand = [weak = weak_from_this()](void (BackgroundTask::*step)()) {
      return [weak, step] {
        if (auto self = weak.lock())
          asio::post(self->timer_.get_executor(), [self, step] { (*self.*step)(); });
      };
    };
    service_->backend()->when_reachable(on_strand(&BackgroundTask::kick));
    service_->backend()->when_signed_in(on_strand(&BackgroundTask::kick));
    service_->on_retry_soon(on_strand(&BackgroundTask::soon));
    asio::post(timer_.get_executor(), [self = shared_from_this()] {
      self->in_pass_ = true;
      settle_restores(*self->service_);
      take_over_sessions(*self->service_);
      self->pass();
    });
  }

 private:
  // On the strand, like every change of the members below.
  void kick() {
    retry_pause_ = service_->config().retry_pause;
    if (in_pass_) {
      again_ = true;
    } else if (waiting_) {
      ++round_;
      waiting_ = false;
      timer_.cancel();
      pass();
    }
  }

  void soon() {
    if (in_pass_) {
      soon_ = true;
    } else {
      wait(retry_pause_);
    }
  }

  void pass() {
    in_pass_ = true;
    // The pass waits on the store: on the uploads' pool, never on the timer's. The pause counts from its
    // end.
    spawn_upload([self = shared_from_this()] {
      background_pass(*self->service_, [self](bool waiting) {
        asio::post(self->timer_.get_executor(), [self, waiting] { self->passed(waiting); });
      });
    });
  }

  void passed(bool waiting) {
    in_pass_ = false;
    if (std::exchange(again_, false)) {
      pass();
      return;
    }
    const auto& config = service_->config();
    if (std::exchange(soon_, false) || waiting) {
      const auto pause = retry_pause_;
      retry_pause_ = std::min(pause * 2, config.background_pause);
      wait(pause);
    } else {
      retry_pause_ = config.retry_pause;
      wait(config.background_pause);
    }
  }

  // Waits `pause` before the next pass, unless a wait under way ends sooner.
  void wait(std::chrono::milliseconds pause) {
    const auto due = std::chrono::steady_clock::now() + pause;
    if (waiting_ && timer_.expiry() <= due) return;
    waiting_ = true;
    const std::uint64_t round = ++round_;
    timer_.expires_at(due);  // a wait set before ends now, and its round is no longer the current one
    timer_.async_wait([self = shared_from_this(), round](const std::error_code&) {
      if (round != self->round_) return;
      self->waiting_ = false;
      self->pass();
    });
  }

  std::shared_ptr<PlayService> service_;
  asio::steady_timer timer_;
  std::chrono::milliseconds retry_pause_;
  bool in_pass_ = false;
  bool again_ = false;
  bool soon_ = false;
  bool waiting_ = false;
  std::uint64_t round_ = 0;
};

}  // namespace

void take_over_sessions(PlayService& service) {
  auto& store = service.sessions();
  // Saves an earlier launcher stopped before sending: they go now (those of a game running again go
  // with its own play's end). Read before the plays ended below add theirs.
  if (auto due = store.saves_due()) {
    for (sessions::SavesDue& play : *due) {
      if (!service.is_running(play.game_slug)) send_play_saves(service, std::move(play));
    }
  }
  auto listed = store.running_sessions();
  if (!listed) return;
  for (const auto& session : *listed) {
    if (service.is_running(session.game_slug)) continue;
    const bool alive = game_running(game_ids(session, *service.clock()));
    // The launch stopped before it let its game run, or the program could not be started: the waiting
    // child ends by itself, and a game that never ran is no play to report.
    if (store.never_ran(session.id)) {
      if (alive) continue;
      (void)store.forget_session(session.id);
      continue;
    }
    if (alive) {
      service.track_running_game(session, std::nullopt);
    } else {
      after_play(service, session, std::nullopt, sessions::play_moment_last_seen(session));
    }
  }
  store.remove_leftovers();
}

bool left_waiting(const saves::SaveSync& sync, std::string_view slug, const saves::SyncResult& result) {
  if (result) return std::holds_alternative<frontend::outcome::Queued>(*result);
  return saves::sync::load_sync_state(sync, slug).queued_at.has_value();
}

namespace {

// The saves parked for the person signed in, kept aside when another took the game's saves over, go up
// under the lock like any other run; `done` gets a result per game tried (none: nothing was parked).
void upload_parked(const std::shared_ptr<PlayService>& service, const saves::OnlineClient& client,
                   const std::string& subject, std::function<void(saves::sync::QueuedResults)> done) {
  const std::shared_ptr<saves::SaveSync> sync = service->saves();
  if (subject.empty() || saves::sync::parked_saves(*sync, subject).empty()) return done({});
  sync->sync_lock().async_lock(
      [sync, client, subject, done = std::move(done)](saves::SyncLock::Guard guard) {
        auto results = saves::sync::upload_parked_held(*sync, client, subject);
        guard.release();
        done(std::move(results));
      },
      [](std::function<void()> resume) { asio::post(upload_pool(), std::move(resume)); });
}

}  // namespace

void background_pass(PlayService& service, std::function<void(bool)> then) {
  const std::string subject = service.backend()->signed_in_subject();
  // The pass's requests carry only the token of the person it runs for.
  auto client = service.backend()->client_for_person(subject);
  if (!client) {
    if (then) then(false);
    return;
  }
  // Waiting for the sync lock queues the pass instead of holding a pool thread.
  saves::sync::retry_queued_async(
      service.saves(), client,
      [](std::function<void()> resume) { asio::post(upload_pool(), std::move(resume)); },
      [self = service.shared_from_this(), then = std::move(then), client,
       subject](saves::sync::QueuedResults queued) mutable {
        upload_parked(self, client, subject,
                      [self, then = std::move(then),
                       queued = std::move(queued)](saves::sync::QueuedResults parked) mutable {
                        queued.insert(queued.end(), std::make_move_iterator(parked.begin()),
                                      std::make_move_iterator(parked.end()));
                        bool waiting = false;
                        // Every queued game has run before the first of their events goes out.
                        for (const auto& [slug, result] : queued) {
                          self->emit_saves(slug, frontend::SyncPhase::Queue, result);
                          waiting = waiting || left_waiting(*self->saves(), slug, result);
                        }
                        waiting = !report_playtime(*self) || waiting;
                        // Nobody signed in: their sign-in brings the next pass.
                        if (then) then(waiting && !self->backend()->signed_in_subject().empty());
                      });
      },
      subject);
}

void start_background_task(const std::shared_ptr<PlayService>& service) {
  std::make_shared<BackgroundTask>(service)->start();
}

}  // namespace tarvel::play
