#pragma once
// The server side of the download core's chunk source: the current build and signed chunk links.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tarvel/api/client.hpp"
#include "tarvel/contracts/platform.hpp"
#include "tarvel/errors/core_error.hpp"
#include "tarvel/records/builds.hpp"
#include "tarvel/records/enumerations.hpp"

namespace tarvel::api::chunk_source {

/// The most chunk links one call may ask for.
inline constexpr std::size_t kMaxChunkLinks = 256;

/// GET games/{slug}/builds/current?channel=..&platform=.., retried, token required.
std::expected<records::CurrentBuildResponse, errors::CoreError> current_build(
    const std::shared_ptr<const ApiClient>& client, std::string_view slug, contracts::Platform platform,
    records::GameChannel channel);

/// POST builds/{build_id}/chunk-urls with {"sha256s": [...]}, retried, token required. More than 256
/// hashes fail at once with Server {0, "too-many-chunks", "at most 256 chunk links per call"}.
std::expected<records::ChunkUrlsResponse, errors::CoreError> chunk_urls(
    const std::shared_ptr<const ApiClient>& client, std::string_view build_id,
    std::span<const std::string> sha256s);

}  // namespace tarvel::api::chunk_source
