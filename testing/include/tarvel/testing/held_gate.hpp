#pragma once
// A door that a fake server's handler or observer waits at, holding its answer until the test has acted:
// the test waits for the requests to arrive, does what it tests, then lets them go. Copies share one door.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tarvel::testing {

class HeldGate {
 public:
  /// Counts the caller in and blocks it until `release`; `limit` is only a safety net.
  void arrive(std::chrono::milliseconds limit = std::chrono::minutes(10)) const {
    std::unique_lock lock(state_->mu);
    ++state_->arrived;
    state_->changed.notify_all();
    state_->changed.wait_for(lock, limit, [&] { return state_->released; });
  }
  /// Lets every caller, now and later, through.
  void release() const {
    const std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->changed.notify_all();
  }
  /// Blocks until `count` callers have arrived, or `bound` passed; whether they did.
  bool wait_arrived(int count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, bound, [&] { return state_->arrived >= count; });
  }
  int arrived() const {
    const std::lock_guard lock(state_->mu);
    return state_->arrived;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    int arrived = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tarvel::testing
