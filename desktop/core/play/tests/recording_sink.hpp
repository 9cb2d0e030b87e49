#pragma once
// A play event sink that keeps every event and lets a test wait (with a generous limit) until some arrive.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "tarvel/frontend/play_event.hpp"

namespace tarvel::play::test {

class RecordingSink final : public frontend::PlayEventSink {
 public:
  void emit(frontend::PlayEvent event) override {
    {
      const std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
  }

  std::vector<frontend::PlayEvent> events() const {
    const std::lock_guard lock(mu_);
    return events_;
  }

  /// The events once `done` holds for them; whatever arrived when the limit passes otherwise. The limit
  /// is only a safety net for a test that fails: a game started and reaped on a slow machine takes long.
  std::vector<frontend::PlayEvent> wait_for(
      const std::function<bool(const std::vector<frontend::PlayEvent>&)>& done,
      std::chrono::seconds limit = std::chrono::minutes(2)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return done(events_); });
    return events_;
  }

  /// Waits until `n` events of kind T arrived.
  template <class T>
  std::vector<frontend::PlayEvent> wait_count(std::size_t n) {
    return wait_for([n](const auto& events) {
      std::size_t seen = 0;
      for (const auto& e : events) seen += std::holds_alternative<T>(e) ? 1 : 0;
      return seen >= n;
    });
  }

  /// The first event of kind T for which `meant` holds, once it arrived; none when the limit passes.
  /// Events of the same kind for other games, phases or runs may come before it, in any order.
  template <class T>
  std::optional<T> wait_first(const std::function<bool(const T&)>& meant) {
    std::optional<T> found;
    wait_for([&](const auto& events) {
      for (const auto& e : events) {
        const auto* event = std::get_if<T>(&e);
        if (event && meant(*event)) {
          found = *event;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<frontend::PlayEvent> events_;
};

}  // namespace tarvel::play::test
