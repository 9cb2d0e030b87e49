#pragma once
// A cell filled at most once. Concurrent first users wait for the one fill in progress instead of starting
// a second; a fill that fails hands its error to the caller that ran it and leaves the cell empty, so the
// next use tries again (a waiter woken by such a failure runs the fill itself).

#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

namespace tarvel::app {

/// Any thread. `mu_` guards `value_` and `filling_`; the fill runs without the lock.
template <class T>
class OnceCell {
 public:
  /// The value, when the cell is filled.
  std::optional<T> get() const {
    const std::lock_guard lock(mu_);
    return value_;
  }

  /// The value once no fill is in progress; none when the cell is still empty then. Fills nothing.
  std::optional<T> settled() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !filling_; });
    return value_;
  }

  /// The value, filling the cell first with `fill` (returning std::expected<T, E>) when it is empty.
  template <class Fill>
  auto get_or_try_fill(Fill&& fill) -> decltype(fill()) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return value_.has_value() || !filling_; });
    if (value_) return *value_;
    filling_ = true;
    lock.unlock();
    // Cleared however the fill ends, so waiters never hang on a fill that escaped.
    struct Done {
      OnceCell& cell;
      std::optional<T> value;
      ~Done() {
        {
          const std::lock_guard relock(cell.mu_);
          cell.filling_ = false;
          if (value) cell.value_ = std::move(value);
        }
        cell.cv_.notify_all();
      }
    } done{*this, std::nullopt};
    auto result = fill();
    if (result) done.value = *result;
    return result;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<T> value_;
  bool filling_ = false;
};

}  // namespace tarvel::app
