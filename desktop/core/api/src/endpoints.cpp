/*
 * Builds the addresses and query pairs of the store's API, and makes the calls that claim a game,
 * list its save slots and fetch the library. Each call describes itself in an ApiRequest with a
 * required token and leaves sending, token refresh and decoding to the shared request code. The
 * library call also passes through the reachability gate.
 */
#include "tarvel/api/endpoints.hpp"

#include "tarvel/api/request.hpp"

namespace tarvel::api {

net::Url api_endpoint_url(const ApiClient& client, std::span<const std::string_view> segments) {
  net::Url url = client.base;
  if (url.path.ends_with('/')) url.path.pop_back();
  url.push_path_segment("api");
  url.push_path_segment("v1");
  for (std::string_view segment : segments) url.push_path_segment(segment);
  return url;
}

// {"a":true,"n":5,"s":"x","z":null} gives a=true, n=5 and s=x: null members are left out. Anything
// but an object gives no pairs.
std::vector<std::pair<std::string, std::string>> query_pairs(const nlohmann::json& query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!query.is_object()) return pairs;
  // The object keeps its members sorted by name, so the pairs come out in that order.
  for (const auto& [name, value] : query.items()) {
    if (value.is_null()) continue;
    if (value.is_string()) {
      // Taken as it is, since dump would put JSON quotes around it.
      pairs.emplace_back(name, value.get<std::string>());
    } else {
      // The replace handler keeps invalid UTF-8 inside a nested value from throwing.
      pairs.emplace_back(name, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
  return pairs;
}

std::expected<records::OwnershipResponse, RequestError> claim_game(
    const std::shared_ptr<const ApiClient>& client, std::string_view slug) {
  // No retry means a lost answer or an overloaded server ends the call. A 401 can still cause one
  // more send, with a fresh token.
  ApiRequest request{.client = client,
                     .method = "POST",
                     .url = api_endpoint_url(*client, {"games", slug, "claim"}),
                     .retry = false,
                     .token = TokenUse::Required};
  return send_and_decode<records::OwnershipResponse>(request);
}

std::expected<records::SaveSlotsResponse, RequestError> list_save_slots(
    const std::shared_ptr<const ApiClient>& client, std::string_view slug, bool retry) {
  ApiRequest request{.client = client,
                     .method = "GET",
                     .url = api_endpoint_url(*client, {"games", slug, "saves"}),
                     .retry = retry,
                     .token = TokenUse::Required};
  return send_and_decode<records::SaveSlotsResponse>(request);
}

std::expected<records::LibraryResponse, ErrorParts> fetch_library(
    const std::shared_ptr<const ApiClient>& client, ServerReachability& reachability,
    const std::function<void(bool over)>& answered, bool retry,
    std::optional<std::chrono::nanoseconds> server_wait_budget) {
  // The budget caps the sum of the waits an overloaded server causes. With 15 s, a wait of 10 s is
  // made, but a following one of 6 s exceeds the 5 s left, so that answer becomes the error.
  // Without retries it has no effect.
  ApiRequest request{.client = client,
                     .method = "GET",
                     .url = api_endpoint_url(*client, {"library"}),
                     .retry = retry,
                     .token = TokenUse::Required,
                     .max_answer_bytes = kMaxListAnswerBytes,
                     .server_wait_budget = server_wait_budget};
  // The lambda holds references to `request` and `answered`, so it has to run before this function
  // returns.
  return send_through_gate<records::LibraryResponse>(
      reachability, [&] { return send_and_decode<records::LibraryResponse>(request, answered); });
}

}  // namespace tarvel::api
