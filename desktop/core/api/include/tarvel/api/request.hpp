#pragma once
// The one road to the store's API: fixed headers, the bearer token, retries with back-off, one token
// refresh after a 401, and every failure turned into a RequestError.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvel/api/client.hpp"
#include "tarvel/api/request_error.hpp"
#include "tarvel/net/http_client.hpp"
#include "tarvel/net/url.hpp"

namespace tarvel::api {

/// How the bearer token is used.
enum class TokenUse : std::uint8_t {
  NoToken = 0,      // never sent
  IfAvailable = 1,  // sent when the token source gives one; sent without otherwise
  Required = 2,     // the call fails with NotSignedIn, before sending, when there is none
};

/// The longest answer body taken, by kind of answer; each is far above what real data needs, and an answer
/// past it is refused while it arrives (the transfer ends there, nothing beyond is held).
/// One record (the person, a claim, save slots, a save upload or commit, chunk links, play time).
inline constexpr std::uint64_t kMaxRecordAnswerBytes = 16ULL << 20;
/// One page: a page of the store or of a game's news, or a game's details.
inline constexpr std::uint64_t kMaxPageAnswerBytes = 64ULL << 20;
/// A whole list: the person's library (about 50 MB for 100,000 games), a build with its manifest.
inline constexpr std::uint64_t kMaxListAnswerBytes = 256ULL << 20;

struct ApiRequest {
  std::shared_ptr<const ApiClient> client{};
  std::string method = "GET";
  net::Url url{};                          // full address, query included
  std::optional<nlohmann::json> body{};    // sent as compact JSON when present
  std::optional<std::string> body_text{};  // JSON text sent as it is (members in record order), instead
  bool retry = false;                      // false for calls that must not run twice
  TokenUse token = TokenUse::NoToken;
  /// A 2xx answer with a longer body is a Decode error ("the answer is longer than N bytes"); any other
  /// answer that long is taken as its status alone.
  std::uint64_t max_answer_bytes = kMaxRecordAnswerBytes;
  /// When set, told `false` as a 2xx answer's head arrives and again as each piece of its body does: the
  /// server is answering for as long as the pieces keep coming.
  std::function<void(bool over)> on_answering{};
  /// The most this call waits in all on an overloaded store (5xx, 429) before asking again: a wait that
  /// would pass it is not made and that answer is final. None: each wait up to 10 s (background work). A
  /// view a person asked for sets `kClickServerWait`.
  std::optional<std::chrono::nanoseconds> server_wait_budget{};
};

/// A person waits at most this long on an overloaded store; past it they see what the launcher has.
inline constexpr std::chrono::nanoseconds kClickServerWait = std::chrono::seconds(2);

/// A 2xx answer.
struct ApiResponse {
  std::uint16_t status = 0;
  std::string body{};
  std::vector<net::HttpHeader> headers{};
};

/// Sends the request with the client's `http` and gives the 2xx answer or the error:
/// - a retryable call (`retry`, and fewer than `max_retries` retries made) is sent again after no answer
///   (but not after a time-out, which is final at once), a 5xx or a 429, waiting retry_base x 2^k (k =
///   retries made) or the answer's Retry-After; a wait of more than 10 s for an answer, or one past the
///   call's `server_wait_budget`, is not made and that answer is final (its Retry-After kept in the error);
/// - a 401 to a call that sent a token asks `token_rejected` once and sends again with the fresh token
///   (a refresh uses up no retry); any other 401 is NotSignedIn;
/// - any other non-2xx answer is `http_status_error`.
/// Once the client's requests are cancelled (`cancel_requests`) the call ends with Network at once, in
/// flight or in a back-off wait, and is not sent again.
/// Blocks its thread (run it on a worker pool); the waits go through the client's sleeper.
std::expected<ApiResponse, RequestError> send_api_request(const ApiRequest& request);

/// The server's time when it answered, from the "date" header, as Unix seconds: the one form servers send
/// ("Sun, 06 Nov 1994 08:49:37 GMT"); none for another form, a day that does not exist, or a time before
/// 1970.
std::optional<std::int64_t> answer_date(std::span<const net::HttpHeader> headers);

/// The delay in seconds a "retry-after" header asks for: whole seconds only (digits, at most one leading
/// "+"), up to 2^64-1; an HTTP date, a fraction, a sign alone or a non-ASCII byte gives none.
std::optional<std::uint64_t> retry_after(std::span<const net::HttpHeader> headers);

}  // namespace tarvel::api
