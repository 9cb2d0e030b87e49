/*
 * Decides under one mutex whether an address may be fetched now: take claims it, and done must
 * follow each claim, either forgetting the address or starting a pause.
 */
#include "tarvel/offline/image_ledger.hpp"

#include <algorithm>

namespace tarvel::offline::images {

bool FetchLedger::take(const std::string& address, std::int64_t now_ms) {
  const std::lock_guard lock(mu_);
  State& state = states_[address];
  if (state.taken || (state.failures > 0 && now_ms < state.retry_at_ms)) return false;
  state.taken = true;
  return true;
}

void FetchLedger::done(const std::string& address, bool fetched, std::int64_t now_ms) {
  const std::lock_guard lock(mu_);
  if (fetched) {
    states_.erase(address);
    return;
  }
  State& state = states_[address];
  state.taken = false;
  state.failures = std::min<std::uint32_t>(state.failures + 1, 32);
  std::int64_t pause = kFirstImageRetryMs;
  // The pause doubles with each failure after the first: the third in a row waits four times
  // kFirstImageRetryMs, unless the longest is shorter.
  for (std::uint32_t i = 1; i < state.failures && pause < kLongestImageRetryMs; ++i) pause *= 2;
  state.retry_at_ms = now_ms + std::min(pause, kLongestImageRetryMs);
}

}  // namespace tarvel::offline::images
