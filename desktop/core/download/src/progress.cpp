/*
 * Turns a running byte count into throttled progress events with a speed and a remaining time. The
 * count and total are atomics, while the phase, samples and last send time share `state_mutex_`.
 * `emit` drops calls that come too soon after the last send, `flush` sends regardless, and both
 * release the lock before calling the sink.
 */
#include "tarvel/download/progress.hpp"

#include <cmath>
#include <limits>

namespace tarvel::download {
namespace {

using namespace std::chrono_literals;

constexpr auto kThrottle = 250ms;
constexpr auto kWindow = 3s;
constexpr double kMinSpanSeconds = 0.2;

std::uint64_t to_rate(double value) {
  if (!(value > 0.0)) return 0;  // also NaN
  // The literal rounds to 2^64 as a double; casting a value that large to 64 bits would be
  // undefined.
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

frontend::DownloadState download_state_of(ProgressPhase phase) {
  switch (phase) {
    case ProgressPhase::Preparing:
    case ProgressPhase::Downloading:
      return frontend::DownloadState::Downloading;
    case ProgressPhase::Verifying:
      return frontend::DownloadState::Verifying;
    case ProgressPhase::Installing:
    case ProgressPhase::Uninstalling:
      return frontend::DownloadState::Installing;
  }
  return frontend::DownloadState::Downloading;
}

ProgressTracker::ProgressTracker(std::shared_ptr<frontend::EventSink> sink, std::string game_slug,
                                 std::string build_id, MonotonicNow now)
    : sink_(std::move(sink)),
      game_slug_(std::move(game_slug)),
      now_(std::move(now)),
      build_id_(std::move(build_id)) {}

// Stops at zero instead of wrapping; a failed exchange reloads `current`, so the subtraction is
// redone on the fresh count.
void ProgressTracker::sub_done(std::uint64_t n) {
  std::uint64_t current = bytes_done_.load(std::memory_order_relaxed);
  while (
      !bytes_done_.compare_exchange_weak(current, current > n ? current - n : 0, std::memory_order_relaxed)) {
  }
}

// The caller holds `state_mutex_`. Each call adds a sample, `current()` included.
ProgressSnapshot ProgressTracker::snapshot_locked(std::chrono::nanoseconds now) {
  const std::uint64_t d = bytes_done_.load(std::memory_order_relaxed);
  const std::uint64_t t = bytes_total_.load(std::memory_order_relaxed);
  // Two samples stay even when old: with samples at 0 s, 1 s and 4.5 s the first goes, and the
  // speed spans 3.5 s.
  samples_.push_back({now, d});
  while (samples_.size() > 2 && now - samples_.front().at > kWindow) samples_.pop_front();
  const auto& oldest = samples_.front();
  const auto span_ns = std::max(now - oldest.at, std::chrono::nanoseconds::zero());
  const double span = static_cast<double>(span_ns.count()) / 1e9;
  ProgressSnapshot snapshot{phase_, d, t, 0, std::nullopt};
  if (span >= kMinSpanSeconds) {
    // `sub_done` can take the count below the oldest sample; that reads as no gain, not a huge
    // unsigned one.
    const std::uint64_t gained = d > oldest.bytes_done ? d - oldest.bytes_done : 0;
    snapshot.bytes_per_second = to_rate(static_cast<double>(gained) / span);
    if (snapshot.bytes_per_second > 0) {
      const std::uint64_t left = t > d ? t - d : 0;
      // Rounded up: 1000 bytes left at 300 a second gives 4 seconds.
      snapshot.eta_seconds =
          left / snapshot.bytes_per_second + (left % snapshot.bytes_per_second != 0 ? 1 : 0);
    }
  }
  return snapshot;
}

void ProgressTracker::send_progress(const ProgressSnapshot& snapshot) {
  sink_->emit(frontend::DownloadProgressEvent{game_slug_, build_id(), snapshot.bytes_done,
                                              snapshot.bytes_total, snapshot.bytes_per_second});
}

void ProgressTracker::emit() {
  const auto now = now_();
  ProgressSnapshot snapshot;
  {
    std::lock_guard lock(state_mutex_);
    // `now` was read before the lock, so another thread may have stored a later time; the negative
    // gap counts as zero.
    if (last_emit_ && std::max(now - *last_emit_, std::chrono::nanoseconds::zero()) < kThrottle) return;
    last_emit_ = now;
    snapshot = snapshot_locked(now);
  }
  send_progress(snapshot);
}

void ProgressTracker::flush() {
  ProgressSnapshot snapshot;
  {
    std::lock_guard lock(state_mutex_);
    const auto now = now_();
    last_emit_ = now;
    snapshot = snapshot_locked(now);
  }
  send_progress(snapshot);
}

ProgressSnapshot ProgressTracker::current() {
  std::lock_guard lock(state_mutex_);
  return snapshot_locked(now_());
}

void ProgressTracker::set_phase(ProgressPhase phase, std::uint64_t done, std::uint64_t total) {
  {
    std::lock_guard lock(state_mutex_);
    phase_ = phase;
    // Old samples would mix two phases' counts into one speed, and a kept send time could throttle
    // the closing `emit`.
    samples_.clear();
    last_emit_.reset();
  }
  bytes_done_.store(done, std::memory_order_relaxed);
  bytes_total_.store(total, std::memory_order_relaxed);
  sink_->emit(frontend::DownloadStateEvent{game_slug_, build_id(), download_state_of(phase), std::nullopt});
  emit();
}

void ProgressTracker::set_build_id(std::string build_id) {
  std::lock_guard lock(build_mutex_);
  build_id_ = std::move(build_id);
}

std::string ProgressTracker::build_id() const {
  std::lock_guard lock(build_mutex_);
  return build_id_;
}

}  // namespace tarvel::download
