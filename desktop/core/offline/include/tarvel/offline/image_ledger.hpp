#pragma once
// Which pictures are being fetched and which failed lately, so that a picture is asked for once however
// many answers name it, and an address that failed is tried again only after a growing pause.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarvel::offline::images {

/// The pause after a picture's first failed fetch; each further failure doubles it, up to the longest.
inline constexpr std::int64_t kFirstImageRetryMs = 30'000;
inline constexpr std::int64_t kLongestImageRetryMs = 30 * 60'000;

/// Any thread; one mutex guards the table. Times are the account clock's milliseconds since boot.
class FetchLedger {
 public:
  /// True when `address` may be fetched now, and marks it taken; false while a fetch of it is queued or
  /// running, or while the pause after its last failure lasts.
  bool take(const std::string& address, std::int64_t now_ms);
  /// Ends a fetch that `take` allowed: a success forgets the address, a failure starts its next pause.
  void done(const std::string& address, bool fetched, std::int64_t now_ms);

 private:
  struct State {
    bool taken = false;
    std::uint32_t failures = 0;
    std::int64_t retry_at_ms = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, State> states_;  // guarded by mu_
};

}  // namespace tarvel::offline::images
