#pragma once
// Test helper for the download core: a chunk source whose links the fake storage mints, one recorded
// batch per call.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tarvel/clock/time_text.hpp"
#include "tarvel/download/chunk_source.hpp"
#include "tarvel/testing/fake_storage.hpp"

namespace tarvel::download {

using errors::CoreError;
using testing::FakeStorage;

// Links minted by the fake storage, one recorded batch per call.
class StorageLinks final : public ChunkSource {
 public:
  explicit StorageLinks(FakeStorage& storage) : storage_(storage) {}
  std::expected<records::CurrentBuildResponse, CoreError> current_build(std::string_view, contracts::Platform,
                                                                        records::GameChannel) override {
    return std::unexpected(CoreError::not_found());
  }
  std::expected<records::ChunkUrlsResponse, CoreError> chunk_urls(
      std::string_view, std::span<const std::string> shas) override {
    std::lock_guard lock(mutex_);
    batches.emplace_back(shas.begin(), shas.end());
    records::ChunkUrlsResponse answer;
    answer.expires_at = expires_at;
    answer.answered_at = answered_at;
    auto exp = link_exps.empty() ? 4102444800 : link_exps.front();
    if (!link_exps.empty() && link_exps.size() > 1) link_exps.erase(link_exps.begin());
    if (life) {
      // Links that live `life` seconds from the storage's now, told as the store tells them.
      const auto now = storage_.now_secs();
      exp = now + *life;
      answer.expires_at = clock::format_timestamp(exp * 1000);
      answer.answered_at = dated ? std::optional(now) : std::nullopt;
    }
    for (const auto& sha : shas) {
      if (!leave_out.contains(sha)) answer.urls[sha] = storage_.sign_url(sha, exp);
    }
    return answer;
  }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return batches.size();
  }

  std::vector<std::vector<std::string>> batches;
  std::string expires_at = "2099-01-01T00:00:00Z";
  std::optional<std::int64_t> answered_at;  // the answer's Date; none: no lifetime of its own
  std::vector<std::int64_t> link_exps;      // the storage expiry of each call's links; the last one repeats
  std::set<std::string> leave_out;
  std::optional<std::int64_t> life;  // over the times above: links live this long from the storage's now
  bool dated = true;                 // ... and the answer carries the store's time

 private:
  FakeStorage& storage_;
  mutable std::mutex mutex_;
};

}  // namespace tarvel::download
