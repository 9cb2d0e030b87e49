#pragma once
// The requests under way in the background for views that already have a saved copy, one per cache key
// and record type: a second ask of the same view joins the request under way, so a store that holds its
// requests gets one of each, not one per click.
//
// Threads: any; one lock guards the table, and `start` runs under it.

#include <chrono>
#include <cstddef>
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
  /// How long a landed answer stands in for a request: time for the page to ask again once told.
  static constexpr std::chrono::seconds kLandedLife{10};

  /// The flight F (the futures of its outcome) of the request under way for `key`, or, when none is,
  /// of the one `start(slot)` queues. `start` must only queue its work (it runs under the lock), and that
  /// work must call `finish(slot)` before it sets its outcome.
  template <class F, class Start>
  F share(const std::string& key, Start&& start) {
    std::string slot = key + '\n' + typeid(F).name();
    const std::lock_guard lock(mu_);
    if (auto found = slots_.find(slot); found != slots_.end()) {
      ++found->second.asks;
      return *std::static_pointer_cast<F>(found->second.flight);
    }
    auto flight = std::make_shared<F>(std::forward<Start>(start)(slot));
    slots_.emplace(std::move(slot), Slot{flight, 1});
    return *flight;
  }

  /// How many asks share the requests under way for `key` (of any record type); 0 when none is.
  std::size_t asks_of(const std::string& key) {
    const std::lock_guard lock(mu_);
    std::size_t asks = 0;
    for (const auto& [slot, held] : slots_)
      if (slot.starts_with(key + '\n')) asks += held.asks;
    return asks;
  }

  /// A request under `key` kept a fresh answer after a view had been answered its saved copy: the view's
  /// next ask, within `kLandedLife`, takes the copy now kept as fresh, without a request.
  void note_landed(const std::string& key) {
    const std::lock_guard lock(mu_);
    landed_[key] = std::chrono::steady_clock::now();
  }
  /// Whether a fresh answer landed under `key` since the last ask, and not long ago; the mark is used up.
  bool take_landed(const std::string& key) {
    const std::lock_guard lock(mu_);
    const auto found = landed_.find(key);
    if (found == landed_.end()) return false;
    const bool recent = std::chrono::steady_clock::now() - found->second < kLandedLife;
    landed_.erase(found);
    return recent;
  }

  /// The request of `slot` ended: the next ask starts a new one. Gives how many asks shared it, which
  /// no longer changes: one means the asker who started it is its only reader.
  std::size_t finish(const std::string& slot) {
    const std::lock_guard lock(mu_);
    const auto found = slots_.find(slot);
    if (found == slots_.end()) return 0;
    const std::size_t asks = found->second.asks;
    slots_.erase(found);
    return asks;
  }

 private:
  struct Slot {
    std::shared_ptr<void> flight;
    std::size_t asks = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;                                    // guarded by mu_
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> landed_;  // guarded by mu_
};

}  // namespace tarvel::offline
