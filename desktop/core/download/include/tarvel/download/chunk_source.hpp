#pragma once
// How the download core reaches the store's API for a game's current build and signed chunk links,
// and the slot the application fills with its implementation.

#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "tarvel/contracts/platform.hpp"
#include "tarvel/errors/core_error.hpp"
#include "tarvel/records/builds.hpp"
#include "tarvel/records/enumerations.hpp"

namespace tarvel::download {

/// Both calls block their thread (the download core runs them off its transfer loop) and fail with
/// not-signed-in, not-found, network or server. Shared by every job; any thread.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual std::expected<records::CurrentBuildResponse, errors::CoreError> current_build(
      std::string_view game_slug, contracts::Platform platform, records::GameChannel channel) = 0;
  /// At most 256 digests per call.
  virtual std::expected<records::ChunkUrlsResponse, errors::CoreError> chunk_urls(
      std::string_view build_id, std::span<const std::string> sha256s) = 0;
  /// The source one job run calls from its start to its end; none (the default) when this shared one
  /// serves every run. A source that speaks for a signed-in person gives one bound to `person` (the run's,
  /// as the queue decided it), or when none to whoever is signed in at the run's start, so a run never
  /// borrows the account of someone who signs in while it runs.
  virtual std::shared_ptr<ChunkSource> for_run(const std::optional<std::string>& person) {
    (void)person;
    return nullptr;
  }
};

/// Filled once at set-up, read by every job; a reader-writer lock guards the handle.
class ChunkSourceSlot {
 public:
  void set(std::shared_ptr<ChunkSource> source);
  std::shared_ptr<ChunkSource> get() const;

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<ChunkSource> source_;  // guarded by mutex_
};

/// Replaces the slot's source.
void set_chunk_source(ChunkSourceSlot& slot, std::shared_ptr<ChunkSource> source);
/// The source of one job run for `person`, taken at its start: the stored source's `for_run`, else the
/// stored source; not-signed-in when the slot is empty.
std::expected<std::shared_ptr<ChunkSource>, errors::CoreError> chunk_source(
    const ChunkSourceSlot& slot, const std::optional<std::string>& person = std::nullopt);

}  // namespace tarvel::download
