#pragma once
// Downloading the pictures of fresh answers into the image cache.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvel/api/client.hpp"
#include "tarvel/api/request_error.hpp"
#include "tarvel/offline/images.hpp"

namespace tarvel::offline::account {

/// A downloaded picture: the answer's content type (visible ASCII and tabs only, else empty) and body.
struct FetchedImage {
  std::string content_type;
  std::string body;
};

/// One GET of `address` through the client's picture HTTP client: no token, no Accept, no retries.
/// An address `api::check_server_url` refuses is NotFound and nothing is sent; a non-2xx answer is
/// `api::http_status_error`; an announced or streamed body over `limit` bytes is Decode "too large",
/// found before the body is read when the length is announced; transport failures are Network.
/// Blocks its thread.
std::expected<FetchedImage, api::RequestError> fetch_image(const api::ApiClient& client,
                                                           std::string_view address, std::uint64_t limit);

/// The image task: each address in turn, fetched with the 8 MiB limit and stored; every failure is
/// dropped and the next address taken. `finished` (may be empty) hears of each address whether it was
/// stored.
void run_image_task(const std::vector<std::string>& addresses, const images::ImageCache& cache,
                    const std::shared_ptr<const api::ApiClient>& client,
                    const std::function<void(const std::string&, bool)>& finished = {});

}  // namespace tarvel::offline::account
