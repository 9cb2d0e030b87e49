#pragma once
// The cloud-save calls of the store's API (announce, commit, revision link) and the fetch of a save
// archive from its storage link. Each blocks its thread; run them on a worker pool.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarvel/api/client.hpp"
#include "tarvel/api/request_error.hpp"
#include "tarvel/records/saves.hpp"

namespace tarvel::api {

/// POST games/{slug}/saves/{slot}/uploads with the request as JSON; not retried, token required.
std::expected<records::SaveUploadResponse, RequestError> create_save_upload(
    const std::shared_ptr<const ApiClient>& client, std::string_view slug, std::string_view slot,
    const records::SaveUploadRequest& request);

/// POST games/{slug}/saves/{slot}/revisions/{revision_id}/commit; not retried, token required. A 409
/// whose error code is "save-conflict" is the SaveConflict error with the server's head.
std::expected<records::SaveRevision, RequestError> commit_save_revision(
    const std::shared_ptr<const ApiClient>& client, std::string_view slug, std::string_view slot,
    std::string_view revision_id);

/// GET games/{slug}/saves/{slot}/revisions/{revision_id}/url; retried, token required.
std::expected<records::SaveRevisionUrlResponse, RequestError> save_revision_url(
    const std::shared_ptr<const ApiClient>& client, std::string_view slug, std::string_view slot,
    std::string_view revision_id);

/// GET of a storage link with the client's plain HTTP client: no token, no added header, no retry.
/// NotFound for a link `check_server_url` refuses (nothing is sent); Network for no answer;
/// `http_status_error(status, "")` for a status outside 200..299, its body unread; Decode "too large"
/// for a stated length above `limit` (before the body is read) or once the body passes `limit`.
std::expected<std::string, RequestError> download_with_limit(const ApiClient& client, std::string_view url,
                                                             std::uint64_t limit);

/// Takes each piece of a download's body as it arrives, with the length the answer states (none when it
/// states none); answering false stops the download.
using BodySink = std::function<bool(std::string_view piece, std::optional<std::uint64_t> total)>;

/// `download_with_limit` handing the body to `sink` piece by piece rather than keeping it; answers the
/// number of bytes handed over. Fails as that does, and with Network when `sink` stopped it (the sink
/// knows why).
std::expected<std::uint64_t, RequestError> download_with_limit(const ApiClient& client, std::string_view url,
                                                               std::uint64_t limit, const BodySink& sink);

}  // namespace tarvel::api
