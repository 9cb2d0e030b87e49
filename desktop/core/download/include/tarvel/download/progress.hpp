#pragma once
// How far one job run has come: phase, byte counts, a short rate window, and the page's two events.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tarvel/download/monotonic.hpp"
#include "tarvel/frontend/download_records.hpp"
#include "tarvel/frontend/event_sink.hpp"

namespace tarvel::download {

using frontend::ProgressPhase;
using frontend::ProgressSnapshot;

/// The page state a phase is shown as (uninstalling shows as installing).
frontend::DownloadState download_state_of(ProgressPhase phase);

/// One per job run, shared by the job's thread and command threads. The byte counts are lock-free
/// atomics; `state_mutex_` guards the samples, the last emit and the phase; `build_mutex_` guards the
/// build id; the two are never held together and events leave with neither held.
class ProgressTracker {
 public:
  ProgressTracker(std::shared_ptr<frontend::EventSink> sink, std::string game_slug, std::string build_id,
                  MonotonicNow now = steady_now());

  /// Starts a phase: fresh rate window, throttle reset, counters set; sends "download:state" then a
  /// progress event.
  void set_phase(ProgressPhase phase, std::uint64_t done, std::uint64_t total);
  /// Sends "download:progress" unless the last one is under 250 ms old (then costs one clock read).
  void emit();
  /// Sends "download:progress" whatever the time since the last one.
  void flush();
  /// The snapshot now (adds a sample to the window).
  ProgressSnapshot current();

  void set_build_id(std::string build_id);
  std::string build_id() const;

  void add_done(std::uint64_t n) { bytes_done_.fetch_add(n, std::memory_order_relaxed); }
  /// Takes back discarded bytes; never goes below zero.
  void sub_done(std::uint64_t n);
  void set_total(std::uint64_t total) { bytes_total_.store(total, std::memory_order_relaxed); }
  std::uint64_t done() const { return bytes_done_.load(std::memory_order_relaxed); }
  std::uint64_t total() const { return bytes_total_.load(std::memory_order_relaxed); }
  const std::string& game_slug() const { return game_slug_; }

 private:
  struct Sample {
    std::chrono::nanoseconds at;
    std::uint64_t bytes_done;
  };
  ProgressSnapshot snapshot_locked(std::chrono::nanoseconds now);
  void send_progress(const ProgressSnapshot& snapshot);

  std::shared_ptr<frontend::EventSink> sink_;
  std::string game_slug_;
  MonotonicNow now_;
  std::atomic<std::uint64_t> bytes_done_{0};
  std::atomic<std::uint64_t> bytes_total_{0};
  mutable std::mutex build_mutex_;
  std::string build_id_;  // guarded by build_mutex_
  std::mutex state_mutex_;
  std::deque<Sample> samples_;                         // guarded by state_mutex_
  std::optional<std::chrono::nanoseconds> last_emit_;  // guarded by state_mutex_
  ProgressPhase phase_ = ProgressPhase::Preparing;     // guarded by state_mutex_
};

}  // namespace tarvel::download
