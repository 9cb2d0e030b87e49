#pragma once
// The launcher's HTTP client: one blocking exchange per call, safe to share between threads.
// Callers run it on a worker pool (worker_pool.hpp), never on the window's thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::net {

struct HttpHeader {
  std::string name{};
  std::string value{};
};

/// The value of the first header of that name (compared without regard to case), or none.
std::optional<std::string_view> find_header(std::span<const HttpHeader> headers, std::string_view name);
/// The Content-Length header's value when it is a plain decimal number, or none.
std::optional<std::uint64_t> content_length(std::span<const HttpHeader> headers);

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<HttpHeader> headers{};
  std::optional<std::string> body{};
  /// When set, the body is read from here instead of `body`, a block at a time as it is sent, so a body
  /// of any size costs a block of memory: `size` bytes of the file `fd` (not owned) from its start, read
  /// at their offsets (the descriptor's position is never moved), again from the start when the
  /// exchange has to send them again. Content-Length is `size`. A file that can't be read, or holds
  /// fewer bytes, ends the exchange as TransportFailure::Other, saying so.
  struct BodyFile {
    int fd = -1;
    std::uint64_t size = 0;
  };
  std::optional<BodyFile> body_file{};
  /// When set, the answer's body is handed over piece by piece instead of being kept in
  /// HttpResponse::body; returning false stops the exchange with TransportFailure::Aborted.
  std::function<bool(std::string_view)> on_body{};
  /// When set, called once the final answer's status and headers have arrived, before any of its body
  /// (not for interim 1xx answers, nor for redirects the client follows); returning false stops the
  /// exchange with TransportFailure::Aborted, and the error carries that status and those headers.
  std::function<bool(std::uint16_t status, std::span<const HttpHeader> headers)> on_head{};
  /// A stop request ends the exchange at once with TransportFailure::Aborted, whatever it waits for.
  std::stop_token stop{};
  /// Not 0: the longest body taken, in bytes as received after content decoding. A final answer that
  /// announces a longer Content-Length, or whose body grows past it, ends the exchange at once with
  /// TransportFailure::TooLarge (the error keeps that answer's status and headers); nothing beyond the
  /// limit is ever held or handed over.
  std::uint64_t max_body = 0;
};

struct HttpResponse {
  std::uint16_t status = 0;
  /// Headers of the final answer in arrival order; names as the server wrote them.
  std::vector<HttpHeader> headers{};
  std::string body{};

  /// The first header of that name (compared without regard to case), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class TransportFailure : std::uint8_t {
  TimedOut,     // the connect, answer-head, idle or whole-request time-out ran out
  CantConnect,  // no connection: name not resolved, refused, unreachable
  NotAllowed,   // the address's scheme is not allowed by this client; nothing was sent
  Aborted,      // the body or head receiver, or the request's stop token, asked to stop
  TooLarge,     // the answer's body is longer than the request's `max_body`
  Other,        // TLS failure, broken answer, too many redirects, ...
};

/// An exchange that did not give a whole answer.
struct TransportError {
  TransportFailure kind = TransportFailure::Other;
  /// The client's own description. It may name the request's address; see `url`.
  std::string description{};
  /// The address the request was sent to, so that callers can keep it out of user messages.
  std::string url{};
  /// The status of an answer whose head arrived before the failure (a body cut short), else none.
  std::optional<std::uint16_t> status{};
  /// The headers of that answer; empty when no head arrived.
  std::vector<HttpHeader> headers{};
};

struct HttpClientOptions {
  std::string user_agent{};
  std::chrono::milliseconds connect_timeout{10'000};
  /// From the start of connecting until the last byte of the body; 0: no limit.
  std::chrono::milliseconds timeout{30'000};
  /// From the start of the exchange (or of the next hop after a redirect) until the answer's status
  /// line and headers have arrived; none: no such limit.
  std::optional<std::chrono::milliseconds> head_timeout{};
  /// The longest time in which not one byte goes either way, anywhere in the exchange; none: no such
  /// limit. A peer gone silent without closing (after a network change or a suspend) otherwise holds a
  /// body that has no whole-request limit for ever.
  std::optional<std::chrono::milliseconds> idle_timeout{std::chrono::seconds(60)};
  /// 0: a 3xx answer is returned as it is. N: up to N redirects are followed, one more fails.
  std::uint32_t max_redirects = 0;
  /// false: https only, proxies from the environment. true: http too, and never a proxy.
  bool allow_http_loopback = false;
  /// http and https, both through the environment's proxies (ignored with `allow_http_loopback`).
  /// HTTP_PROXY in capitals is honoured for http addresses, which the HTTP library alone refuses.
  bool allow_http = false;
  /// Where the proxy variables are read; empty: the process environment.
  std::function<std::optional<std::string>(std::string_view)> env{};
  /// Certificate authorities to trust instead of the system's bundle (file) and folder (dir).
  std::optional<std::string> ca_file{};
  std::optional<std::string> ca_dir{};
};

class HttpClient {
 public:
  /// Stops the process when the HTTP library cannot be set up (a broken installation).
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends the request and reads the whole answer. Any status is an answer; only an exchange that
  /// gives no complete answer is an error. Blocks the calling thread; may be called from many threads.
  std::expected<HttpResponse, TransportError> send(const HttpRequest& request) const;

  const HttpClientOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::net
