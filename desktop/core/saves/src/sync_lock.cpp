/*
 * Gives a lock to one holder at a time, by callback, by blocking or by a single try. Guards share
 * the state, and releasing one either clears `held` or passes the lock to the oldest waiter.
 */
#include "tarvel/saves/sync_lock.hpp"

#include <deque>
#include <future>
#include <mutex>

namespace tarvel::saves {

struct SyncLock::Guard::State {
  std::mutex mutex;
  bool held = false;
  std::deque<std::pair<std::function<void(Guard)>, Resume>> waiting;
};

SyncLock::Guard& SyncLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void SyncLock::Guard::release() {
  // Emptying `lock_` first makes a second release do nothing.
  std::shared_ptr<State> state = std::exchange(lock_, nullptr);
  if (!state) return;
  std::function<void(Guard)> task;
  Resume resume;
  {
    std::lock_guard hold(state->mutex);
    if (state->waiting.empty()) {
      state->held = false;
      return;
    }
    // The lock passes straight to the next waiter; it is never free in between.
    task = std::move(state->waiting.front().first);
    resume = std::move(state->waiting.front().second);
    state->waiting.pop_front();
  }
  // Called with the mutex let go, so the task can lock again or drop its guard without deadlock.
  auto start = [task = std::move(task), state]() mutable { task(Guard(state)); };
  if (resume) {
    resume(std::move(start));
  } else {
    // Runs the waiter's task on the releasing thread, before release returns.
    start();
  }
}

SyncLock::SyncLock() : state_(std::make_shared<Guard::State>()) {}

void SyncLock::async_lock(std::function<void(Guard)> task, Resume resume) {
  {
    std::lock_guard hold(state_->mutex);
    if (state_->held) {
      state_->waiting.emplace_back(std::move(task), std::move(resume));
      return;
    }
    state_->held = true;
  }
  task(Guard(state_));
}

SyncLock::Guard SyncLock::lock() {
  std::promise<Guard> promise;
  std::future<Guard> granted = promise.get_future();
  // Capturing `promise` by reference works because get() keeps this frame waiting until the guard
  // arrives.
  async_lock([&promise](Guard guard) { promise.set_value(std::move(guard)); });
  return granted.get();
}

std::optional<SyncLock::Guard> SyncLock::try_lock() {
  std::lock_guard hold(state_->mutex);
  // Still true during a handover, so a try can't overtake a queued waiter.
  if (state_->held) return std::nullopt;
  state_->held = true;
  return Guard(state_);
}

}  // namespace tarvel::saves
