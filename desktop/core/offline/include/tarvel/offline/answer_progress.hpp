#pragma once
// The server's progress with one answer, as a view waiting on it sees it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tarvel::offline::account {

/// How far the server is with a request's answer: each sign of it (a 2xx head, a piece of its body)
/// counts one, and `over` once the exchange has ended.
class AnswerProgress {
 public:
  void tell(bool over) {
    {
      std::lock_guard lock(mutex_);
      ++signs_;
      over_ = over_ || over;
    }
    changed_.notify_all();
  }

  /// True once the exchange is over; false as soon as the server lets `wait` pass without a sign, the
  /// first being its answer's head.
  bool wait_while_answering(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    std::uint64_t seen = 0;
    while (!over_) {
      if (!changed_.wait_for(lock, wait, [&] { return over_ || signs_ != seen; })) return false;
      seen = signs_;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t signs_ = 0;
  bool over_ = false;
};

}  // namespace tarvel::offline::account
