#pragma once
// Addresses of the store's API and the endpoint calls that live in the API client itself.

#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvel/api/client.hpp"
#include "tarvel/api/request.hpp"
#include "tarvel/api/request_error.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/net/url.hpp"
#include "tarvel/records/answers.hpp"

namespace tarvel::api {

/// The server address, then "/api/v1", then each segment as one percent-encoded path segment ("." and
/// ".." are skipped); a query or fragment of the server address stays after the path.
net::Url api_endpoint_url(const ApiClient& client, std::span<const std::string_view> segments);
inline net::Url api_endpoint_url(const ApiClient& client, std::initializer_list<std::string_view> segments) {
  return api_endpoint_url(client, std::span<const std::string_view>(segments.begin(), segments.size()));
}

/// The members of a query record's JSON value, in name order, as (name, text) pairs: null members left
/// out, texts as they are, anything else as compact JSON. Not an object: no pairs.
std::vector<std::pair<std::string, std::string>> query_pairs(const nlohmann::json& query);

/// A 2xx body read as T: exactly one value and then only blanks; otherwise Decode with the reader's
/// text ("... at line L column C").
template <class T>
std::expected<T, RequestError> decode_body(std::string_view body) {
  auto record = json::from_json_text<T>(body);
  if (!record) return std::unexpected(RequestError::decode(record.error().text()));
  return std::move(*record);
}

/// Sends the request and decodes its 2xx body as T; every failure as the RequestError it is.
template <class T>
std::expected<T, RequestError> send_and_decode(const ApiRequest& request) {
  auto answer = send_api_request(request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decode_body<T>(answer->body);
}

/// What the library call tells the offline account service (filled in by the offline cache).
class ServerReachability {
 public:
  virtual ~ServerReachability() = default;
  /// Whether the server answered the last call.
  virtual void note_server_reachable(bool answered) = 0;
  /// Publish the account status again (after a NotSignedIn).
  virtual void publish_status() = 0;
};

/// POST games/{slug}/claim, not retried, token required.
std::expected<records::OwnershipResponse, RequestError> claim_game(
    const std::shared_ptr<const ApiClient>& client, std::string_view slug);

/// GET games/{slug}/saves, retried, token required.
std::expected<records::SaveSlotsResponse, RequestError> list_save_slots(
    const std::shared_ptr<const ApiClient>& client, std::string_view slug);

/// GET library, retried, token required; tells `reachability` whether the server answered and, after
/// NotSignedIn, to publish the account status. Errors come as ErrorParts.
std::expected<records::LibraryResponse, ErrorParts> fetch_library(
    const std::shared_ptr<const ApiClient>& client, ServerReachability& reachability);

}  // namespace tarvel::api
