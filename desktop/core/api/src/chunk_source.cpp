/*
 * Asks the store which build of a game is current and for links to a build's chunks. Both calls
 * need a token, go through the shared sending code with retries on, and turn its RequestError into
 * a CoreError, so callers here meet one error type. The chunk call also keeps the time of the
 * server's answer beside the links.
 */
#include "tarvel/api/chunk_source.hpp"

#include <vector>

#include "tarvel/records/answers.hpp"

#include "tarvel/api/endpoints.hpp"
#include "tarvel/api/request.hpp"

namespace tarvel::api::chunk_source {

std::expected<records::CurrentBuildResponse, errors::CoreError> current_build(
    const std::shared_ptr<const ApiClient>& client, std::string_view slug, contracts::Platform platform,
    records::GameChannel channel) {
  net::Url url = api_endpoint_url(*client, {"games", slug, "builds", "current"});
  const records::CurrentBuildQuery query{.platform = platform, .channel = channel};
  url.append_query_pairs(query_pairs(json::to_json_value(query)));
  ApiRequest request{.client = client,
                     .method = "GET",
                     .url = std::move(url),
                     .retry = true,
                     .token = TokenUse::Required,
                     .max_answer_bytes = kMaxListAnswerBytes};
  auto build = send_and_decode<records::CurrentBuildResponse>(request);
  if (!build) return std::unexpected(core_error_from_request_error(std::move(build.error())));
  return std::move(*build);
}

std::expected<records::ChunkUrlsResponse, errors::CoreError> chunk_urls(
    const std::shared_ptr<const ApiClient>& client, std::string_view build_id,
    std::span<const std::string> sha256s) {
  // A list of exactly kMaxChunkLinks passes and one more is refused before anything is sent.
  // Status 0 marks an error that no HTTP answer caused.
  if (sha256s.size() > kMaxChunkLinks) {
    return std::unexpected(errors::CoreError::server(
        0, "too-many-chunks", "at most " + std::to_string(kMaxChunkLinks) + " chunk links per call"));
  }
  const records::ChunkUrlsRequest body{.sha256s = std::vector<std::string>(sha256s.begin(), sha256s.end())};
  // The POST is retried like a GET, so the same list can reach the server more than once.
  ApiRequest request{.client = client,
                     .method = "POST",
                     .url = api_endpoint_url(*client, {"builds", build_id, "chunk-urls"}),
                     .body = json::to_json_value(body),
                     .retry = true,
                     .token = TokenUse::Required};
  // Sending and decoding are separate steps here because the answer's headers are still needed
  // after the body is decoded.
  auto answer = send_api_request(request);
  if (!answer) return std::unexpected(core_error_from_request_error(std::move(answer.error())));
  auto links = decode_body<records::ChunkUrlsResponse>(answer->body);
  if (!links) return std::unexpected(core_error_from_request_error(std::move(links.error())));
  // Seconds since 1970 from the server's Date header: "Sun, 06 Nov 1994 08:49:37 GMT" gives
  // 784111777. A missing or malformed header gives none and doesn't fail the call.
  links->answered_at = answer_date(answer->headers);
  return std::move(*links);
}

}  // namespace tarvel::api::chunk_source
