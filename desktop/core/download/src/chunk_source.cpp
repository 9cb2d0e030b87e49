/*
 * Holds the current chunk source behind a lock and picks the one to use: an empty slot gives a
 * not-signed-in error.
 */
#include "tarvel/download/chunk_source.hpp"

#include <mutex>

namespace tarvel::download {

void ChunkSourceSlot::set(std::shared_ptr<ChunkSource> source) {
  std::unique_lock lock(mutex_);
  source_ = std::move(source);
}

// The returned copy keeps its source alive even if `set` replaces it meanwhile.
std::shared_ptr<ChunkSource> ChunkSourceSlot::get() const {
  std::shared_lock lock(mutex_);
  return source_;
}

void set_chunk_source(ChunkSourceSlot& slot, std::shared_ptr<ChunkSource> source) {
  slot.set(std::move(source));
}

std::expected<std::shared_ptr<ChunkSource>, errors::CoreError> chunk_source(
    const ChunkSourceSlot& slot, const std::optional<std::string>& person) {
  auto source = slot.get();
  if (!source) return std::unexpected(errors::CoreError::not_signed_in());
  if (auto run = source->for_run(person)) return run;
  return source;
}

}  // namespace tarvel::download
