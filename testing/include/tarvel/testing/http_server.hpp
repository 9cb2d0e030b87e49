#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 for tests: it records every request and answers from a
// per-route script, and can misbehave on demand (delays, cut bodies, wrong lengths, chunked bodies,
// ranges, redirects). Plain or TLS. Never used by product code.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvel::testing {

class TestAuthority;

/// Header lines in the order they were sent; names compare case-insensitively.
struct Headers {
  std::vector<std::pair<std::string, std::string>> lines{};

  /// The value of the first line with this name, or nullopt when there is none.
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  /// Every value sent under this name, in order.
  [[nodiscard]] std::vector<std::string> all(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const { return get(name).has_value(); }
};

/// One request as the server read it. `body` is the decoded body (chunked bodies are joined).
struct Request {
  std::string method{};
  std::string target{};   ///< as sent: path with query ("/a/b?x=1"), or absolute form through a proxy
  std::string version{};  ///< "HTTP/1.1"
  Headers headers{};
  std::string body{};
  bool chunked_body = false;  ///< the body came with Transfer-Encoding: chunked
  int connection = 0;         ///< 1 for the first connection the server accepted, 2 for the next, ...

  /// The target without query and without scheme and authority ("/a/b").
  [[nodiscard]] std::string path() const;
  /// The text after '?', without it; empty when there is none.
  [[nodiscard]] std::string query() const;
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
};

/// How a ranged answer treats a request's Range header.
enum class RangeMode {
  honour,        ///< 206 with the asked bytes; 416 when the start lies past the end
  ignore,        ///< always 200 with the whole body
  short_answer,  ///< 206 with at most `Answer::short_range_bytes` bytes from the asked start
  wrong_start,   ///< 206 from `Answer::wrong_range_start` to the asked end, announced as such
};

/// A waiting time meaning "until the server stops".
inline constexpr std::chrono::milliseconds kForever = std::chrono::milliseconds::max();

/// One scripted answer. An aggregate: write `Answer{.status = 500}` or use the helpers below.
/// Faults combine: e.g. a ranged, chunked body cut after 10 bytes.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};  ///< sent as given, after the status line
  std::string body{};
  /// When set, sent in place of `body`: a big body kept by the fake that answers with it, never copied
  /// per request.
  std::shared_ptr<const std::string> shared_body{};

  /// Wait this long after reading the request, before sending anything (kForever: until stop).
  std::chrono::milliseconds delay{0};
  /// Read the request, then close the connection without a byte of answer. (A client that sent it on a
  /// reused connection may retry it on a new one, taking the next scripted answer.)
  bool close_without_answer = false;
  /// Send the headers and only this many body bytes, then close.
  std::optional<std::size_t> close_after_bytes{};
  /// Announce this Content-Length but send only the body, then close.
  std::optional<std::size_t> announced_length{};
  /// After this many body bytes, pause for `stall` before sending the rest (a slow body).
  std::optional<std::size_t> stall_after_bytes{};
  std::chrono::milliseconds stall{0};
  /// Send the body with Transfer-Encoding: chunked, in pieces of `chunk_size` bytes.
  bool chunked = false;
  std::size_t chunk_size = 1024;
  /// Treat `body` as a static file and answer the request's Range header.
  bool ranges = false;
  RangeMode range_mode = RangeMode::honour;
  std::size_t short_range_bytes = 1;
  std::size_t wrong_range_start = 0;
  /// Close the connection after this answer (sends Connection: close).
  bool close_after = false;

  /// 200 with this body and a Content-Type.
  static Answer text(std::string body, int status = 200, std::string content_type = "text/plain");
  static Answer json(std::string body, int status = 200);
  /// A redirect to `location` (a path on this server or a full URL, e.g. another server's url()).
  static Answer redirect(std::string location, int status = 302);
  /// `body` as a static file that answers Range requests in the given way.
  static Answer ranged(std::string body, RangeMode mode = RangeMode::honour);
};

/// Plain HTTP when built without an authority, HTTPS with a server certificate for 127.0.0.1 and
/// localhost signed by `authority` otherwise. Listens from construction on; stops on destruction.
/// Setting up the socket or TLS context cannot fail in a sane test environment; if it does, the process
/// aborts with a message on stderr.
///
/// Threads: one accept thread plus one thread per open connection, all owned and joined by the server.
/// Every member function may be called from any thread.
class HttpServer {
 public:
  HttpServer();
  explicit HttpServer(const TestAuthority& authority);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] bool tls() const;
  /// "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing slash.
  [[nodiscard]] std::string base_url() const;
  /// base_url() + target; `target` starts with '/'.
  [[nodiscard]] std::string url(std::string_view target) const;

  /// Queue an answer for `method` on `path` (query ignored); queued answers are used once each, in order.
  void enqueue(std::string method, std::string path, Answer answer);
  /// The answer for `method` on `path` once its queue is empty; replaces an earlier default.
  void set_default(std::string method, std::string path, Answer answer);
  /// Answers `method` on `path` with `handler(request)` once its queue is empty, so queued answers can
  /// still script faults in front of it; replaces an earlier default or handler. The handler runs on the
  /// connection's thread without the server's lock, and may be called from several connections at once.
  void set_handler(std::string method, std::string path, std::function<Answer(const Request&)> handler);
  /// The answer for every route without queue or default; a 404 until replaced.
  void set_fallback(Answer answer);
  /// Asked first for every request (on the connection's thread, under the server's lock, so it must not
  /// call the server back); its answer wins, none falls through to the scripts. For stateful fakes.
  void set_responder(std::function<std::optional<Answer>(const Request&)> responder);
  /// Called with each request and the status of its answer (after ranges are applied), once the answer
  /// is chosen and before it is sent; on the connection's thread, without the server's lock.
  void set_observer(std::function<void(const Request&, int status)> observer);
  /// Script a chain: each of `hops` redirects to the next, the last to `final_location`.
  void chain_redirects(const std::vector<std::string>& hops, std::string final_location, int status = 302);

  /// Copies of every request read so far, in arrival order.
  [[nodiscard]] std::vector<Request> requests() const;
  [[nodiscard]] std::size_t request_count() const;
  /// The requests whose path is `path`.
  [[nodiscard]] std::vector<Request> requests_to(std::string_view path) const;
  /// Blocks until at least `count` requests were read, or `limit` passed; true when they were.
  /// For clients that run on their own threads; a test never uses it to let time pass. The limit is
  /// only a safety net for a test that fails, so it leaves room for a machine of any speed.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::minutes(2)) const;
  /// Connections accepted so far.
  [[nodiscard]] int connection_count() const;

  /// Stops listening and closes every connection; later connections are refused. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_{};
};

/// True when a connection to 127.0.0.1:`port` is refused (nothing listens there).
bool connect_refused(std::uint16_t port);

/// `unix_secs` as an HTTP "date" header gives it: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::int64_t unix_secs);

}  // namespace tarvel::testing
