#pragma once
// The requests under way in the background for views that already have a saved copy, one per cache key
// and record type: a second ask of the same view joins the request under way, so a store that holds its
// requests gets one of each, not one per click.
//
// Threads: any; one lock guards the table, and `start` runs under it.

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace tarvel::offline {

class InFlightRequests {
 public:
  /// The outcome of the request under way for `key` and R, or, when none is, of the one `start(slot)`
  /// queues. `start` must only queue its work (it runs under the lock), and that work must call
  /// `finish(slot)` once its outcome is set.
  template <class R, class Start>
  std::shared_future<R> share(const std::string& key, Start&& start) {
    std::string slot = key + '\n' + typeid(R).name();
    const std::lock_guard lock(mu_);
    if (auto found = slots_.find(slot); found != slots_.end())
      return *std::static_pointer_cast<std::shared_future<R>>(found->second);
    auto outcome = std::make_shared<std::shared_future<R>>(std::forward<Start>(start)(slot));
    slots_.emplace(std::move(slot), outcome);
    return *outcome;
  }

  /// The request of `slot` ended: the next ask starts a new one.
  void finish(const std::string& slot) {
    const std::lock_guard lock(mu_);
    slots_.erase(slot);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<void>> slots_;  // guarded by mu_
};

}  // namespace tarvel::offline
