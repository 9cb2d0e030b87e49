#pragma once
// When the page's process should make a full collection: once it has grown since the last one and then
// holds still (the page at rest). Kept apart from the engine so it can be tried on plain numbers.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace tarvel::host::detail {

class RestWatch {
 public:
  // The process's resident size is sampled this often.
  static constexpr unsigned kSampleSeconds = 5;
  // It holds still when this many samples in a row (10 s) lie within kStill of each other.
  static constexpr std::size_t kQuietSamples = 3;
  static constexpr std::int64_t kStill = std::int64_t{4} << 20;
  // A collection is worth it once the size stands this far above its lowest since the last one: less
  // is left to the engine's own collections.
  static constexpr std::int64_t kGrowth = std::int64_t{32} << 20;

  /// Takes one sample of the resident size in bytes; true when a full collection is due now.
  bool sample(std::int64_t resident) {
    if (low_ < 0 || resident < low_) low_ = resident;
    recent_[taken_ % kQuietSamples] = resident;
    ++taken_;
    if (taken_ < kQuietSamples) return false;
    const auto [least, most] = std::minmax_element(recent_.begin(), recent_.end());
    if (*most - *least >= kStill || resident - low_ < kGrowth) return false;
    // The lowest point is looked for afresh, from what the collection leaves.
    low_ = -1;
    taken_ = 0;
    return true;
  }

 private:
  std::array<std::int64_t, kQuietSamples> recent_{};
  std::size_t taken_ = 0;
  std::int64_t low_ = -1;
};

}  // namespace tarvel::host::detail
