#pragma once
// Addresses of the store's API and the endpoint calls that live in the API client itself.

#include <chrono>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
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

/// Sends the request and decodes its 2xx body as T; every failure as the RequestError it is. `answered`
/// (when set) is told `false` as the server sends a 2xx answer's head and each piece of its body
/// (`ApiRequest::on_answering`), and `true` once the exchange is over, before the decode.
template <class T>
std::expected<T, RequestError> send_and_decode(const ApiRequest& request,
                                               const std::function<void(bool over)>& answered = {}) {
  std::expected<ApiResponse, RequestError> answer;
  if (answered) {
    ApiRequest told = request;
    told.on_answering = answered;
    answer = send_api_request(told);
    answered(true);
  } else {
    answer = send_api_request(request);
  }
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decode_body<T>(answer->body);
}

/// The account service's reachability state as the calls that pass it see it (the offline account
/// service implements it).
class ServerReachability {
 public:
  virtual ~ServerReachability() = default;
  /// Whether a request may go out now; the refusal to answer with otherwise (nothing is sent).
  virtual std::expected<void, ErrorParts> gate() = 0;
  /// Whether the server answered the last call.
  virtual void note_server_reachable(bool answered) = 0;
  /// Publish the account status again (after a NotSignedIn).
  virtual void publish_status() = 0;
};

/// Runs `send` (std::expected<T, RequestError>()) behind `reachability`: the gate first (a refusal is
/// returned and nothing is sent), then the outcome noted (answered unless of the network class, or busy;
/// a SignIn failure is not noted, as the store was never asked), the status published after NotSignedIn, and
/// a failure returned as its parts.
template <class T, class Send>
std::expected<T, ErrorParts> send_through_gate(ServerReachability& reachability, Send&& send) {
  if (auto allowed = reachability.gate(); !allowed) return std::unexpected(std::move(allowed.error()));
  std::expected<T, RequestError> answer = std::forward<Send>(send)();
  if (answer) {
    reachability.note_server_reachable(true);
    return std::move(*answer);
  }
  RequestError error = std::move(answer.error());
  const bool sign_in = error.get_if<RequestError::SignIn>() != nullptr;
  const bool signed_out = error.get_if<RequestError::NotSignedIn>() != nullptr;
  ErrorParts parts = std::move(error).into_parts();
  // A store that answers it is busy is there: nothing may call this computer offline for it.
  if (!sign_in) reachability.note_server_reachable(!parts.network || parts.busy_retry_secs.has_value());
  if (signed_out) reachability.publish_status();
  return std::unexpected(std::move(parts));
}

/// POST games/{slug}/claim, not retried, token required.
std::expected<records::OwnershipResponse, RequestError> claim_game(
    const std::shared_ptr<const ApiClient>& client, std::string_view slug);

/// GET games/{slug}/saves, token required; retried unless `retry` is false (a launch, which goes on
/// without the list when the store fails it).
std::expected<records::SaveSlotsResponse, RequestError> list_save_slots(
    const std::shared_ptr<const ApiClient>& client, std::string_view slug, bool retry = true);

/// GET library, token required, through `send_through_gate`: nothing is sent while the gate refuses.
/// Errors come as ErrorParts. `answered` as for `send_and_decode`. Retried unless `retry` is false, waiting
/// on an overloaded store at most `server_wait_budget` (`ApiRequest`).
std::expected<records::LibraryResponse, ErrorParts> fetch_library(
    const std::shared_ptr<const ApiClient>& client, ServerReachability& reachability,
    const std::function<void(bool over)>& answered = {}, bool retry = true,
    std::optional<std::chrono::nanoseconds> server_wait_budget = std::nullopt);

}  // namespace tarvel::api
