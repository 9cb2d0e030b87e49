#pragma once
// A backend with scripted answers and a count of each call.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tarvel/play/play_backend.hpp"

namespace tarvel::play::test {

class FakeBackend final : public PlayBackend {
 public:
  std::string device_id() const override { return "device-1"; }
  std::shared_ptr<const api::ApiClient> online_client() const override {
    const std::lock_guard lock(mu_);
    return client;
  }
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

 private:
  bool held_ = false;  // guarded by mu_
  std::condition_variable released_;
};

}  // namespace tarvel::play::test
