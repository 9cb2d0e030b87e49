#pragma once
// The current build of a game (query and answer) and the signed chunk links of a build.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarvel/contracts/envelope.hpp"
#include "tarvel/contracts/platform.hpp"
#include "tarvel/json/record.hpp"
#include "tarvel/records/enumerations.hpp"
#include "tarvel/records/envelope.hpp"

namespace tarvel::records {

/// The query of GET games/{slug}/builds/current; as a JSON value {channel, platform}.
struct CurrentBuildQuery {
  contracts::Platform platform = contracts::Platform::LinuxX64;
  GameChannel channel = GameChannel::Stable;
  friend bool operator==(const CurrentBuildQuery&, const CurrentBuildQuery&) = default;
};
constexpr auto describe(json::Tag<CurrentBuildQuery>) {
  using json::field;
  return json::record<CurrentBuildQuery>("CurrentBuildQuery", field<&CurrentBuildQuery::platform>("platform"),
                                         field<&CurrentBuildQuery::channel>("channel"));
}

/// The answer of GET games/{slug}/builds/current. The manifest is read strictly (unknown names refused);
/// its signature is checked later, by the download job.
struct CurrentBuildResponse {
  std::string build_id;
  std::string version;
  contracts::Envelope manifest;
  friend bool operator==(const CurrentBuildResponse&, const CurrentBuildResponse&) = default;
};
constexpr auto describe(json::Tag<CurrentBuildResponse>) {
  using json::field;
  using R = CurrentBuildResponse;
  return json::record<R>("CurrentBuildResponse", field<&R::build_id>("buildId"),
                         field<&R::version>("version"), field<&R::manifest>("manifest"));
}

/// The body of the chunk-link request: the SHA-256 texts of the chunks wanted.
struct ChunkUrlsRequest {
  std::vector<std::string> sha256s;
  friend bool operator==(const ChunkUrlsRequest&, const ChunkUrlsRequest&) = default;
};
constexpr auto describe(json::Tag<ChunkUrlsRequest>) {
  return json::record<ChunkUrlsRequest>("ChunkUrlsRequest",
                                        json::field<&ChunkUrlsRequest::sha256s>("sha256s"));
}

/// Signed storage links keyed by chunk digest text, valid until `expires_at`.
struct ChunkUrlsResponse {
  std::map<std::string, std::string> urls;
  std::string expires_at;
  /// The store's time when it answered (its answer's "date" header), in Unix seconds; not in the body.
  /// The links' lifetime is `expires_at` less this, whatever this computer's clock says.
  std::optional<std::int64_t> answered_at{};
  friend bool operator==(const ChunkUrlsResponse&, const ChunkUrlsResponse&) = default;
};
constexpr auto describe(json::Tag<ChunkUrlsResponse>) {
  using json::field;
  return json::record<ChunkUrlsResponse>("ChunkUrlsResponse", field<&ChunkUrlsResponse::urls>("urls"),
                                         field<&ChunkUrlsResponse::expires_at>("expiresAt"));
}

}  // namespace tarvel::records
