#include "tarvel/play/background.hpp"

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "pool.hpp"
#include "tarvel/play/playtime.hpp"
#include "tarvel/play/service.hpp"

namespace tarvel::play {
namespace {

// Passes separated by a timer wait, so the pause holds no pool thread.
class BackgroundTask : public std::enable_shared_from_this<BackgroundTask> {
 public:
  explicit BackgroundTask(std::shared_ptr<PlayService> service)
      : service_(std::move(service)), timer_(asio::make_strand(task_pool())) {}

  void start() {
    asio::post(timer_.get_executor(), [self = shared_from_this()] {
      take_over_sessions(*self->service_);
      self->pass();
    });
  }

 private:
  void pass() {
    background_pass(*service_);
    timer_.expires_after(service_->config().background_pause);
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) self->pass();
    });
  }

  std::shared_ptr<PlayService> service_;
  asio::steady_timer timer_;
};

}  // namespace

void take_over_sessions(PlayService& service) {
  auto listed = service.sessions().running_sessions();
  if (!listed) return;
  for (const auto& session : *listed) {
    if (service.is_running(session.game_slug)) continue;
    if (session.process_start != 0 && process_start_time(session.pid) == session.process_start) {
      service.track_running_game(session, std::nullopt);
    } else {
      after_play(service, session, std::nullopt, std::max(session.started_ms, session.last_seen_ms));
    }
  }
}

void background_pass(PlayService& service) {
  const auto client = service.backend()->online_client();
  if (!client) return;
  // Every queued game has run before the first of their events goes out.
  for (const auto& [slug, result] : saves::sync::retry_queued(*service.saves(), client)) {
    service.emit_saves(slug, frontend::SyncPhase::Queue, result);
  }
  (void)report_playtime(service);
}

void start_background_task(const std::shared_ptr<PlayService>& service) {
  std::make_shared<BackgroundTask>(service)->start();
}

}  // namespace tarvel::play
