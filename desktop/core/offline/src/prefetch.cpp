#include <functional>
#include <optional>

#include "tarvel/offline/account.hpp"
#include "tarvel/offline/image_fetch.hpp"

namespace tarvel::offline::account {
namespace {

std::string printable_content_type(std::span<const net::HttpHeader> headers) {
  const auto value = net::find_header(headers, "content-type");
  if (!value) return {};
  for (const char c : *value) {
    if (c != '\t' && (c < 32 || c > 126)) return {};
  }
  return std::string(*value);
}

}  // namespace

std::expected<FetchedImage, api::RequestError> fetch_image(const api::ApiClient& client,
                                                           std::string_view address, std::uint64_t limit) {
  if (!api::check_server_url(address, client.config.allow_http_loopback))
    return std::unexpected(api::RequestError::not_found());
  std::uint16_t status = 0;
  bool too_large = false;
  std::string body;
  net::HttpRequest request;
  request.url = std::string(address);
  request.stop = client.stop.get_token();
  request.on_head = [&](std::uint16_t answer_status, std::span<const net::HttpHeader> headers) {
    status = answer_status;
    if (status < 200 || status > 299) return true;
    const auto length = net::content_length(headers);
    too_large = length && *length > limit;
    return !too_large;
  };
  request.on_body = [&](std::string_view piece) {
    if (body.size() + piece.size() > limit) {
      too_large = status >= 200 && status <= 299;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto answer = client.image_http->send(request);
  if (!answer) {
    if (too_large) return std::unexpected(api::RequestError::decode("too large"));
    // An error body past the limit is judged by its status alone.
    if (answer.error().kind == net::TransportFailure::Aborted && answer.error().status)
      return std::unexpected(api::http_status_error(*answer.error().status, body));
    return std::unexpected(api::RequestError::network(api::network_error_text(answer.error())));
  }
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(api::http_status_error(answer->status, body));
  return FetchedImage{printable_content_type(answer->headers), std::move(body)};
}

void run_image_task(const std::vector<std::string>& addresses, const images::ImageCache& cache,
                    const std::shared_ptr<const api::ApiClient>& client,
                    const std::function<void(const std::string&, bool)>& finished) {
  for (const std::string& address : addresses) {
    auto picture = fetch_image(*client, address, images::kMaxImageBytes);
    // The task already runs on a blocking worker, so the store runs here rather than on another one.
    const bool stored = picture && cache.store(address, picture->body);
    if (finished) finished(address, stored);
  }
}

void prefetch_images(OfflineAccount& account, const nlohmann::json& value) {
  if (!account.workers() || !account.api()) return;
  prefetch_image_urls(account, images::collect_image_urls(value));
}

void prefetch_image_urls(OfflineAccount& account, std::vector<std::string> urls) {
  if (!account.workers() || !account.api() || urls.empty()) return;
  // The ledger and clock outlive the task: the account waits for its image tasks before it goes away.
  // The pictures are looked up there too: a library names two per game, each a hash and a stat, which
  // its command need not wait for.
  account.keep_image_task(account.workers()->submit([urls = std::move(urls), ledger = &account.image_ledger(),
                                                     clock = account.clock(), cache = account.images(),
                                                     client = account.api()]() mutable {
    // Pauses are lengths of time: on the clock that no setting of the computer's clock moves.
    const std::int64_t now = clock ? clock->since_boot_ms() : 0;
    std::vector<std::string> missing;
    for (std::string& address : urls) {
      std::error_code error;
      const auto status = std::filesystem::status(cache.file_of(address), error);
      if (!error && std::filesystem::is_regular_file(status)) continue;
      // Every fresh answer names the same pictures again: one fetch of each at a time, and a pause
      // after a failure, or a picture server that is down draws a storm of requests.
      if (!ledger->take(address, now)) continue;
      missing.push_back(std::move(address));
    }
    run_image_task(missing, cache, client, [&](const std::string& address, bool stored) {
      ledger->done(address, stored, clock ? clock->since_boot_ms() : 0);
    });
  }));
}

}  // namespace tarvel::offline::account
