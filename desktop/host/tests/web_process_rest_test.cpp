// When the page's process makes a full collection: grown since the last one, then still.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "web_process_rest.hpp"

namespace tarvel::host {
namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// The samples (MiB) at which a collection is due, for a run of samples.
std::vector<int> due_at(const std::vector<std::int64_t>& samples) {
  detail::RestWatch watch;
  std::vector<int> due;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (watch.sample(samples[i] * kMiB)) due.push_back(static_cast<int>(i));
  }
  return due;
}

TEST(RestWatch, CollectsOnceWhenGrownAndStill) {
  struct Case {
    std::string what;
    std::vector<std::int64_t> samples;
    std::vector<int> due;
  };
  const std::vector<Case> cases = {
      {"grown, then still: once, and not again while it rests",
       {100, 200, 210, 212, 213, 213, 213, 213},
       {4}},
      {"still at the start, never grown", {100, 100, 101, 100, 101, 100}, {}},
      {"grown by less than the bar", {100, 130, 131, 131, 131, 131}, {}},
      {"still growing: not until it holds still", {100, 140, 180, 220, 260, 261, 262}, {6}},
      {"the engine handing pages back: not until that ends", {100, 300, 280, 260, 240, 238, 237}, {6}},
      {"after a collection, growth counts from the size it left",
       {100, 200, 200, 200, 120, 121, 140, 141, 141, 141, 180, 180, 180},
       {3, 12}},
      {"a drop below the start lowers the bar", {300, 200, 240, 240, 240}, {4}},
  };
  for (const auto& c : cases) EXPECT_EQ(due_at(c.samples), c.due) << c.what;
}

}  // namespace
}  // namespace tarvel::host
