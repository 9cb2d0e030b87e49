#pragma once
// A backend with scripted answers and a count of each call.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tarvel/play/play_backend.hpp"

namespace tarvel::play::test {

class FakeBackend final : public PlayBackend {
 public:
  std::string device_id() const override { return "device-1"; }
  std::shared_ptr<const api::ApiClient> online_client() const override {
    std::shared_ptr<const api::ApiClient> taken;
    std::function<void()> then;
    {
      const std::lock_guard lock(mu_);
      taken = client;
      then = std::exchange(after_online_client, nullptr);
    }
    if (then) then();
    return taken;
  }
  /// Runs once, right after the next `online_client` call: a sign-in that lands just then.
  mutable std::function<void()> after_online_client;
  BackendAnswer<records::LibraryResponse> library() override {
    library_calls++;
    std::unique_lock lock(mu_);
    released_.wait(lock, [this] { return !held_; });
    return library_answer;
  }
  BackendAnswer<records::GameDetail> game(std::string_view) override {
    game_calls++;
    std::unique_lock lock(mu_);
    released_.wait(lock, [this] { return !held_; });
    return game_answer;
  }
  BackendAnswer<records::LibraryResponse> saved_library() override {
    const std::lock_guard lock(mu_);
    return saved_library_answer;
  }
  BackendAnswer<records::GameDetail> saved_game(std::string_view) override {
    saved_game_calls++;
    const std::lock_guard lock(mu_);
    return saved_game_answer;
  }
  /// Like a store that reads requests and never answers: library() and game() wait until `release`.
  void hold() {
    const std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      const std::lock_guard lock(mu_);
      held_ = false;
    }
    released_.notify_all();
  }
  BackendAnswer<records::Page<records::NewsPost>> news_page(std::string_view) override {
    const std::lock_guard lock(mu_);
    return news_answer;
  }
  std::string signed_in_subject() override {
    const std::lock_guard lock(mu_);
    return subject;
  }
  void when_reachable(std::function<void()> listener) override {
    const std::lock_guard lock(mu_);
    reachable_listeners_.push_back(std::move(listener));
  }
  void when_signed_in(std::function<void()> listener) override {
    const std::lock_guard lock(mu_);
    signed_in_listeners_.push_back(std::move(listener));
  }
  /// The client and who is signed in, changed while service threads may read them.
  void set_account(std::shared_ptr<const api::ApiClient> online, std::string who) {
    const std::lock_guard lock(mu_);
    client = std::move(online);
    subject = std::move(who);
  }
  /// As the account does when the store answers again, or a person signs in.
  void announce_reachable() { announce(reachable_listeners_); }
  void announce_signed_in() { announce(signed_in_listeners_); }

  mutable std::mutex mu_;
  std::shared_ptr<const api::ApiClient> client;
  BackendAnswer<records::LibraryResponse> library_answer =
      std::unexpected(BackendError{"offline-not-cached", "Not cached.", true});
  BackendAnswer<records::GameDetail> game_answer =
      std::unexpected(BackendError{"not-found", "No game.", false});
  BackendAnswer<records::Page<records::NewsPost>> news_answer =
      std::unexpected(BackendError{"offline-not-cached", "Not cached.", true});
  BackendAnswer<records::LibraryResponse> saved_library_answer =
      std::unexpected(BackendError{"offline-not-cached", "Not cached.", true});
  BackendAnswer<records::GameDetail> saved_game_answer =
      std::unexpected(BackendError{"offline-not-cached", "Not cached.", true});
  std::atomic<int> library_calls{0};
  std::atomic<int> game_calls{0};
  std::atomic<int> saved_game_calls{0};
  std::string subject;  ///< who is signed in; nobody by default

 private:
  void announce(const std::vector<std::function<void()>>& listeners) {
    std::vector<std::function<void()>> taken;
    {
      const std::lock_guard lock(mu_);
      taken = listeners;
    }
    for (const auto& listener : taken) listener();
  }

  std::vector<std::function<void()>> reachable_listeners_;  // guarded by mu_
  std::vector<std::function<void()>> signed_in_listeners_;  // guarded by mu_
  bool held_ = false;                                       // guarded by mu_
  std::condition_variable released_;
};

}  // namespace tarvel::play::test
