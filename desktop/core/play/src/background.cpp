#include "tarvel/play/background.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <utility>

#include "pool.hpp"
#include "tarvel/play/playtime.hpp"
#include "tarvel/play/service.hpp"

namespace tarvel::play {
namespace {

// Passes separated by a timer wait, so the pause holds no pool thread. A store that answers again after
// it could not be reached ends the pause at once: what waited for it goes out then, not minutes later.
class BackgroundTask : public std::enable_shared_from_this<BackgroundTask> {
 public:
  explicit BackgroundTask(std::shared_ptr<PlayService> service)
      : service_(std::move(service)), timer_(asio::make_strand(task_pool())) {}

  void start() {
    service_->backend()->when_reachable([weak = weak_from_this()] {
      if (auto self = weak.lock()) asio::post(self->timer_.get_executor(), [self] { self->kick(); });
    });
    asio::post(timer_.get_executor(), [self = shared_from_this()] {
      self->in_pass_ = true;
      take_over_sessions(*self->service_);
      self->pass();
    });
  }

 private:
  // On the strand, like every change of the two flags below.
  void kick() {
    if (in_pass_) {
      again_ = true;
    } else {
      timer_.cancel();
    }
  }

  void pass() {
    in_pass_ = true;
    // The pause counts from the end of the pass, which may come later on another pool thread.
    background_pass(*service_, [self = shared_from_this()] {
      asio::post(self->timer_.get_executor(), [self] {
        self->in_pass_ = false;
        if (std::exchange(self->again_, false)) {
          self->pass();
          return;
        }
        self->timer_.expires_after(self->service_->config().background_pause);
        // Ended early only by a kick.
        self->timer_.async_wait([self](const std::error_code&) { self->pass(); });
      });
    });
  }

  std::shared_ptr<PlayService> service_;
  asio::steady_timer timer_;
  bool in_pass_ = false;
  bool again_ = false;
};

}  // namespace

void take_over_sessions(PlayService& service) {
  auto& store = service.sessions();
  auto listed = store.running_sessions();
  if (!listed) return;
  for (const auto& session : *listed) {
    if (service.is_running(session.game_slug)) continue;
    const bool alive = session.process_start != 0 && process_start_time(session.pid) == session.process_start;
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
      after_play(service, session, std::nullopt, std::max(session.started_ms, session.last_seen_ms));
    }
  }
  store.remove_leftovers();
}

void background_pass(PlayService& service, std::function<void()> then) {
  auto client = service.backend()->online_client();
  if (!client) {
    if (then) then();
    return;
  }
  // Waiting for the sync lock queues the pass instead of holding a pool thread.
  saves::sync::retry_queued_async(
      service.saves(), std::move(client),
      [](std::function<void()> resume) { asio::post(task_pool(), std::move(resume)); },
      [self = service.shared_from_this(), then = std::move(then)](saves::sync::QueuedResults results) {
        // Every queued game has run before the first of their events goes out.
        for (const auto& [slug, result] : results) self->emit_saves(slug, frontend::SyncPhase::Queue, result);
        (void)report_playtime(*self);
        if (then) then();
      });
}

void start_background_task(const std::shared_ptr<PlayService>& service) {
  std::make_shared<BackgroundTask>(service)->start();
}

}  // namespace tarvel::play
