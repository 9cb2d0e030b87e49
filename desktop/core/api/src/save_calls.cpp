/*
 * Makes the save-game calls to the server and fetches save data under a size limit. The three API
 * calls build an ApiRequest from whole path segments and leave sending and decoding to
 * send_and_decode, which yields the record or a RequestError. The downloads skip that path and use
 * the client's HTTP transport directly on a ready address, adding no token and making no retry of
 * their own. The download that returns a string collects what the sink-driven one delivers.
 */
#include "tarvel/api/save_calls.hpp"

#include "tarvel/api/endpoints.hpp"
#include "tarvel/api/request.hpp"
#include "tarvel/json/codec.hpp"

namespace tarvel::api {
namespace {

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

}  // namespace

std::expected<records::SaveUploadResponse, RequestError> create_save_upload(
    const std::shared_ptr<const ApiClient>& client, std::string_view slug, std::string_view slot,
    const records::SaveUploadRequest& request) {
  // Not repeated after a failure, because a POST whose answer got lost may already have taken
  // effect.
  ApiRequest call{.client = client,
                  .method = "POST",
                  .url = api_endpoint_url(*client, {"games", slug, "saves", slot, "uploads"}),
                  .body_text = json::to_compact_text(request),
                  .retry = false,
                  .token = TokenUse::Required};
  return send_and_decode<records::SaveUploadResponse>(call);
}

std::expected<records::SaveRevision, RequestError> commit_save_revision(
    const std::shared_ptr<const ApiClient>& client, std::string_view slug, std::string_view slot,
    std::string_view revision_id) {
  ApiRequest call{
      .client = client,
      .method = "POST",
      .url = api_endpoint_url(*client, {"games", slug, "saves", slot, "revisions", revision_id, "commit"}),
      .retry = false,
      .token = TokenUse::Required};
  return send_and_decode<records::SaveRevision>(call);
}

std::expected<records::SaveRevisionUrlResponse, RequestError> save_revision_url(
    const std::shared_ptr<const ApiClient>& client, std::string_view slug, std::string_view slot,
    std::string_view revision_id) {
  // A GET only reads by HTTP's rules, so unlike the two POST calls this one may be sent again.
  ApiRequest call{
      .client = client,
      .method = "GET",
      .url = api_endpoint_url(*client, {"games", slug, "saves", slot, "revisions", revision_id, "url"}),
      .retry = true,
      .token = TokenUse::Required};
  return send_and_decode<records::SaveRevisionUrlResponse>(call);
}

std::expected<std::string, RequestError> download_with_limit(const ApiClient& client, std::string_view url,
                                                             std::uint64_t limit) {
  // The sink below fills this while the inner call runs; on an error the partial text is dropped.
  std::string body;
  auto fetched =
      download_with_limit(client, url, limit, [&](std::string_view piece, std::optional<std::uint64_t>) {
        body.append(piece);
        return true;
      });
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return body;
}

std::expected<std::uint64_t, RequestError> download_with_limit(const ApiClient& client, std::string_view url,
                                                               std::uint64_t limit, const BodySink& sink) {
  if (!check_server_url(url, client.config.allow_http_loopback))
    return std::unexpected(RequestError::not_found());
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  bool sink_stopped = false;
  // The callbacks can only answer false to stop, so these locals carry the reason out to the
  // checks after send.
  enum class Stop { None, Status, TooLarge } stop = Stop::None;
  std::uint16_t stopped_status = 0;
  net::HttpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  request.stop = client.stop.get_token();
  request.on_head = [&](std::uint16_t status, std::span<const net::HttpHeader> headers) {
    if (!is_success(status)) {
      stop = Stop::Status;
      stopped_status = status;
      return false;
    }
    const auto length = net::content_length(headers);
    // A declared length equal to the limit passes; a longer one ends the transfer before the sink
    // has seen a byte.
    if (length && *length > limit) {
      stop = Stop::TooLarge;
      return false;
    }
    total = length;
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    // received never passes limit, so the subtraction cannot wrap. With limit 10 and 7 received, a
    // piece of 3 fits and one of 4 stops.
    if (piece.size() > limit - received) {
      stop = Stop::TooLarge;
      return false;
    }
    received += piece.size();
    if (!sink(piece, total)) {
      sink_stopped = true;
      return false;
    }
    return true;
  };
  auto answer = client.http->send(request);
  // The callbacks' own reasons are checked before answer, since they say more than the result of a
  // transfer that was broken off.
  if (stop == Stop::TooLarge) return std::unexpected(RequestError::decode("too large"));
  if (sink_stopped) return std::unexpected(RequestError::network("the download was not kept"));
  if (stop == Stop::Status) return std::unexpected(http_status_error(stopped_status, ""));
  if (!answer) return std::unexpected(RequestError::network(network_error_text(answer.error())));
  if (!is_success(answer->status)) return std::unexpected(http_status_error(answer->status, ""));
  return received;
}

}  // namespace tarvel::api
