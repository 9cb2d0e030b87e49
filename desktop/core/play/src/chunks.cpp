/*
 * Looks up current builds and chunk URLs through an API client that is asked for again on each
 * request and never kept, so a request made while there is none fails as not signed in and a later
 * one can still succeed.
 */
#include "tarvel/play/chunks.hpp"

#include "tarvel/api/chunk_source.hpp"

namespace tarvel::play::chunks {

// An empty getter and one that returns null both end as the same not-signed-in error, so a caller
// that gets a value can dereference it.
std::expected<std::shared_ptr<const api::ApiClient>, errors::CoreError> client(const ClientGetter& getter) {
  auto found = getter ? getter() : nullptr;
  if (!found) return std::unexpected(errors::CoreError::not_signed_in());
  return found;
}

std::shared_ptr<ClientChunkSource> ClientChunkSource::per_run(RunGetter start_run) {
  // The lambda holds its own copy of `start_run`, which the move into `start_run_` below leaves
  // intact. Each request made directly on this source starts a run of its own, for no named
  // person.
  auto source = std::make_shared<ClientChunkSource>([start_run]() -> std::shared_ptr<const api::ApiClient> {
    const ClientGetter getter = start_run ? start_run(std::nullopt) : nullptr;
    return getter ? getter() : nullptr;
  });
  source->start_run_ = std::move(start_run);
  return source;
}

// Calls `start_run_` once, so all requests of the returned source share one getter. That source
// has no `start_run_` itself, and asking it for a further run gives null.
std::shared_ptr<download::ChunkSource> ClientChunkSource::for_run(const std::optional<std::string>& person) {
  if (!start_run_) return nullptr;
  return std::make_shared<ClientChunkSource>(start_run_(person));
}

std::expected<records::CurrentBuildResponse, errors::CoreError> ClientChunkSource::current_build(
    std::string_view game_slug, contracts::Platform platform, records::GameChannel channel) {
  auto api = client(getter_);
  if (!api) return std::unexpected(std::move(api.error()));
  return api::chunk_source::current_build(*api, game_slug, platform, channel);
}

std::expected<records::ChunkUrlsResponse, errors::CoreError> ClientChunkSource::chunk_urls(
    std::string_view build_id, std::span<const std::string> sha256s) {
  auto api = client(getter_);
  if (!api) return std::unexpected(std::move(api.error()));
  return api::chunk_source::chunk_urls(*api, build_id, sha256s);
}

}  // namespace tarvel::play::chunks
