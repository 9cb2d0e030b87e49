#pragma once
// What a launcher self-update must not interrupt. One shared record per process, placed by the shell with
// both counts at zero; the play service and the download queue raise and lower them, the update manager
// reads them before it installs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace tarvel::frontend {

/// Any thread, no lock: each count is one atomic.
struct Activity {
  std::atomic<std::uint64_t> running_games{0};
  std::atomic<std::uint64_t> active_downloads{0};
};

/// One unit of `count` raised for as long as this lives: a running game or a running download job holds
/// one, so the count is lowered however that ends (done, failed, stopped, or an exception).
class ActivityCount {
 public:
  ActivityCount(std::shared_ptr<Activity> activity, std::atomic<std::uint64_t> Activity::*count)
      : activity_(std::move(activity)), count_(count) {
    if (activity_) ((*activity_).*count_).fetch_add(1);
  }
  ~ActivityCount() {
    if (activity_) ((*activity_).*count_).fetch_sub(1);
  }
  ActivityCount(ActivityCount&& other) noexcept
      : activity_(std::exchange(other.activity_, nullptr)), count_(other.count_) {}
  ActivityCount& operator=(ActivityCount&&) = delete;
  ActivityCount(const ActivityCount&) = delete;
  ActivityCount& operator=(const ActivityCount&) = delete;

 private:
  std::shared_ptr<Activity> activity_;
  std::atomic<std::uint64_t> Activity::*count_;
};

}  // namespace tarvel::frontend
