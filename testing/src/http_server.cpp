/*
 * A scriptable HTTP/1.x server on a loopback port, with TLS when given an authority. The accept
 * thread starts one thread per connection, which reads a request with Reader, parse_head() and
 * read_body(), records it, picks an answer and sends it with the cuts, stalls and range handling
 * the answer asks for. An answer comes from the responder, else the route's queue, handler or
 * default, else the server's fallback. One mutex guards the script and the record, another the
 * connections, so stopping does not depend on request handling.
 */
#include "tarvel/testing/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "stream.hpp"
#include "tarvel/testing/test_authority.hpp"

namespace tarvel::testing {
namespace {

// Checked only before reading more, so a head that is already complete in the buffer is accepted
// even if it is a little longer.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// Changes ASCII letters only and does not depend on the locale, unlike std::tolower.
char lower_char(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The size check has to come first: std::equal in this form reads as many characters from `b` as
// `a` has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower_char(x) == lower_char(y); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// True when the comma-separated header value holds `token` (e.g. "close" in "Connection: keep-alive, close").
bool has_token(const std::optional<std::string>& value, std::string_view token) {
  // Compares whole list items, so "closed" does not count as "close". An absent header holds no
  // token.
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (iequals(trim(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// Takes the text only if all of it is a number that fits: "12a", empty text, a leading space and
// an overflow give nullopt. An unsigned type refuses "-1" too. With base 16, "1f" gives 31.
template <class Int>
std::optional<Int> parse_number(std::string_view text, int base = 10) {
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // Keeps the status line well formed when a test picks a code that is not in the list.
    default:
      return "Status";
  }
}

// Waits `span` or until `stop` is requested; true when the full span passed.
bool wait_unless_stopped(std::stop_token stop, std::chrono::milliseconds span) {
  // Mutex and condition variable are local, so nothing but the stop token or the time can end the
  // wait.
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // Spans of a day or more mean "until stopped". This also keeps milliseconds::max() away from
  // wait_for, where adding it to the current time would overflow.
  if (span >= std::chrono::hours(24)) {
    cv.wait(lock, stop, [] { return false; });
    return false;
  }
  // The predicate stays false, so wait_for returns false both on timeout and on stop, and the
  // token decides which it was.
  return !cv.wait_for(lock, stop, span, [] { return false; }) && !stop.stop_requested();
}

// Buffered reading of request heads, lines and exact byte counts from a stream.
class Reader {
 public:
  explicit Reader(detail::Stream& stream) : stream_(stream) {}

  // Everything up to the blank line, without it; nullopt at the end of the stream or when too long.
  std::optional<std::string> head() {
    for (;;) {
      // Tolerate stray line breaks between requests.
      while (buffer_.starts_with("\r\n")) buffer_.erase(0, 2);
      if (const auto end = buffer_.find("\r\n\r\n"); end != std::string::npos) {
        std::string out = buffer_.substr(0, end);
        // What follows the blank line stays buffered: it is the start of the body, or the next
        // request of a client that sends ahead.
        buffer_.erase(0, end + 4);
        return out;
      }
      if (buffer_.size() > kMaxHeadBytes || !fill()) return std::nullopt;
    }
  }

  // For the lines of a chunked body. It returns an empty string for a blank line, which is
  // different from nullopt at the end of the stream.
  std::optional<std::string> line() {
    for (;;) {
      if (const auto end = buffer_.find("\r\n"); end != std::string::npos) {
        std::string out = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return out;
      }
      if (buffer_.size() > kMaxHeadBytes || !fill()) return std::nullopt;
    }
  }

  // Appends to `out` instead of replacing it, so read_body() can gather the chunks of one body
  // with repeated calls. On false nothing has been appended.
  bool exact(std::size_t count, std::string& out) {
    while (buffer_.size() < count) {
      if (!fill()) return false;
    }
    out.append(buffer_, 0, count);
    buffer_.erase(0, count);
    return true;
  }

 private:
  // The end of the stream and a read error look the same to callers: there is no more to read.
  bool fill() {
    char chunk[16 * 1024];
    const long got = stream_.read_some(chunk, sizeof chunk);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  // Has to outlive the reader. One reader serves the whole connection, because its buffer may hold
  // bytes of the next request.
  detail::Stream& stream_;
  std::string buffer_;
};

// Expects the head without its closing blank line, as Reader::head() gives it. A nullopt makes
// serve() answer 400 and end the connection.
std::optional<Request> parse_head(std::string_view head) {
  Request request;
  const auto first_end = head.find("\r\n");
  const std::string_view first = head.substr(0, first_end);
  const auto sp1 = first.find(' ');
  // The last space, so a target that contains spaces is kept whole for the test to see. With only
  // one space both searches meet at the same place and the line is refused.
  const auto sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  request.method = first.substr(0, sp1);
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  request.version = first.substr(sp2 + 1);
  if (request.method.empty() || request.target.empty() || !request.version.starts_with("HTTP/1."))
    return std::nullopt;
  std::string_view rest =
      first_end == std::string_view::npos ? std::string_view{} : head.substr(first_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    const auto colon = line.find(':');
    // Refuses a line without a colon or with an empty name.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    request.headers.lines.emplace_back(std::string(line.substr(0, colon)),
                                       std::string(trim(line.substr(colon + 1))));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  return request;
}

// Reads the body the head announces; false when the stream ended early or the framing is broken.
bool read_body(Reader& reader, detail::Stream& stream, Request& request) {
  // Chunked framing takes precedence: Content-Length is not even parsed when both are there.
  const bool chunked = has_token(request.header("Transfer-Encoding"), "chunked");
  const auto length_text = request.header("Content-Length");
  std::optional<std::size_t> length;
  if (!chunked && length_text) {
    length = parse_number<std::size_t>(*length_text);
    if (!length) return false;
  }
  const bool has_body = chunked || (length && *length > 0);
  // The client holds the body back until it gets this interim answer, so it has to be sent before
  // reading. Without a body there is nothing to wait for.
  if (has_body && has_token(request.header("Expect"), "100-continue")) {
    if (!stream.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  if (length) return reader.exact(*length, request.body);
  if (!chunked) return true;
  request.chunked_body = true;
  for (;;) {
    const auto size_line = reader.line();
    if (!size_line) return false;
    // Drops chunk extensions after ';' and reads the rest as hexadecimal: "1a;x=1" announces 26
    // bytes.
    const std::string_view size_text = trim(std::string_view(*size_line).substr(0, size_line->find(';')));
    const auto size = parse_number<std::size_t>(size_text, 16);
    if (!size) return false;
    // The zero chunk ends the data. Trailers are read and dropped, otherwise they would be taken
    // for the head of the next request.
    if (*size == 0) {
      for (;;) {  // trailer lines up to the blank one
        const auto trailer = reader.line();
        if (!trailer) return false;
        if (trailer->empty()) return true;
      }
    }
    std::string crlf;
    // The line break after the chunk is framing, not data. Anything else there means the sizes are
    // out of step with the bytes.
    if (!reader.exact(*size, request.body) || !reader.exact(2, crlf) || crlf != "\r\n") return false;
  }
}

// Positions from 0, both inclusive, as in the header: 0 to 99 is 100 bytes.
struct ByteRange {
  std::size_t first = 0;
  std::size_t last = 0;
};

// What the caller sends: the whole body with its normal status, a 416, or a 206 with the part.
enum class RangeVerdict { ignore, unsatisfiable, partial };

// One "bytes=" range against a body of `size` bytes. Anything we do not understand (several ranges,
// other units, bad syntax) is ignored, as a server may.
RangeVerdict parse_range(std::string_view header, std::size_t size, ByteRange& out) {
  header = trim(header);
  if (header.size() < 6 || !iequals(header.substr(0, 6), "bytes=")) return RangeVerdict::ignore;
  const std::string_view range_text = trim(header.substr(6));
  const auto dash = range_text.find('-');
  if (dash == std::string_view::npos || range_text.find(',') != std::string_view::npos)
    return RangeVerdict::ignore;
  const std::string_view from = trim(range_text.substr(0, dash));
  const std::string_view to = trim(range_text.substr(dash + 1));
  if (from.empty()) {  // the last N bytes
    const auto suffix = parse_number<std::size_t>(to);
    if (!suffix) return RangeVerdict::ignore;
    if (*suffix == 0 || size == 0) return RangeVerdict::unsatisfiable;
    // "bytes=-200" of 1000 gives 800 to 999. Asking for more than there is gives the whole body, 0
    // to 999.
    out = {size > *suffix ? size - *suffix : 0, size - 1};
    return RangeVerdict::partial;
  }
  const auto first = parse_number<std::size_t>(from);
  if (!first) return RangeVerdict::ignore;
  // An open end reaches to the last byte. The guard avoids 0 - 1 on an empty body, which the check
  // further down then calls unsatisfiable.
  std::size_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    const auto asked_last = parse_number<std::size_t>(to);
    if (!asked_last || *asked_last < *first) return RangeVerdict::ignore;
    // An end past the body is cut back: "bytes=900-2000" of 1000 gives 900 to 999.
    last = std::min(last, *asked_last);
  }
  // "bytes=1000-" of 1000 bytes has nothing left to send, while 999 still gives one byte.
  if (*first >= size) return RangeVerdict::unsatisfiable;
  out = {*first, last};
  return RangeVerdict::partial;
}

// The answer as sent. Its body is a view of the answer's own (a save store's archive can be hundreds of
// MiB: copying it per request would make the fake, not the client, set the pace); a range is a view of
// its part, and the 416 answer has none.
struct Prepared {
  int status;
  std::vector<std::pair<std::string, std::string>> headers;
  // Points into the Answer passed to prepare(), which has to live until the body has been sent.
  std::string_view body;
};

// Works out status, headers and body without changing the answer. serve() calls it once for the
// observer and send_answer() once more for the sending, and both get the same result.
Prepared prepare(const Answer& answer, const Request& request) {
  const std::string_view body = answer.shared_body ? *answer.shared_body : answer.body;
  Prepared out{answer.status, answer.headers, body};
  if (!answer.ranges) return out;
  out.headers.emplace_back("Accept-Ranges", "bytes");
  const auto range_header = request.header("Range");
  // In ignore mode the answer still says it accepts ranges, yet sends the whole body with its
  // normal status. A client has to cope with that.
  if (!range_header || answer.range_mode == RangeMode::ignore) return out;
  const std::size_t size = body.size();
  ByteRange range;
  switch (parse_range(*range_header, size, range)) {
    case RangeVerdict::ignore:
      return out;
    case RangeVerdict::unsatisfiable:
      out.status = 416;
      out.body = {};
      // The star form tells the client the real size although no part is sent.
      out.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return out;
    case RangeVerdict::partial:
      break;
  }
  if (answer.range_mode == RangeMode::short_answer) {
    // Sends less than asked: "bytes=100-" with short_range_bytes 50 gives 100 to 149. The minimum
    // of 1 keeps the range from becoming empty.
    range.last = std::min(range.last, range.first + std::max<std::size_t>(answer.short_range_bytes, 1) - 1);
  } else if (answer.range_mode == RangeMode::wrong_start) {
    // Moves the start away from what was asked: 100 to 199 with a wrong start of 0 gives 0 to 199.
    // A start behind the end pulls the end along, so the range keeps at least one byte. Partial
    // implies size is above 0, so size - 1 is valid.
    range.first = std::min(answer.wrong_range_start, size - 1);
    range.last = std::max(range.last, range.first);
  }
  out.status = 206;
  out.body = body.substr(range.first, range.last - range.first + 1);
  // Describes the range really sent, also in the two modes above, so a client can notice the
  // difference by reading it.
  out.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                std::to_string(range.last) + "/" + std::to_string(size));
  return out;
}

// Gives the chunk size without a prefix, as chunked framing needs it: 255 becomes "ff".
std::string hex(std::size_t value) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value, 16);
  (void)ec;
  return std::string(text, end);
}

// keep_open reads the next request, close ends after finishing the stream, and cut ends without
// finishing it, as a broken connection would.
enum class AfterAnswer { keep_open, close, cut };

// Sends one answer and reports how the connection goes on. Headers set by the test win over those
// worked out here, so a test can send a contradictory head on purpose.
AfterAnswer send_answer(detail::Stream& stream, std::stop_token stop, const Answer& answer,
                        const Request& request, bool keep_alive) {
  const Prepared prepared = prepare(answer, request);
  const bool head_only = request.method == "HEAD";
  const bool bodiless = prepared.status == 204 || prepared.status == 304 || prepared.status < 200;
  // Setting either field ends the connection with a cut, even when all bytes of the body have gone
  // out.
  const bool cut = answer.close_after_bytes.has_value() || answer.announced_length.has_value();
  Headers scripted{prepared.headers};
  // Connection: close has to be announced before the body, so the decision is made here and not
  // after sending.
  const bool closing =
      cut || answer.close_after || !keep_alive || has_token(scripted.get("Connection"), "close");

  std::string head =
      "HTTP/1.1 " + std::to_string(prepared.status) + " " + reason_phrase(prepared.status) + "\r\n";
  for (const auto& [name, value] : prepared.headers) head += name + ": " + value + "\r\n";
  if (!bodiless && !scripted.has("Content-Length") && !scripted.has("Transfer-Encoding")) {
    if (answer.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      // announced_length replaces the true size, which lets a test promise more or fewer bytes
      // than follow.
      head += "Content-Length: " + std::to_string(answer.announced_length.value_or(prepared.body.size())) +
              "\r\n";
    }
  }
  if (closing && !scripted.has("Connection")) head += "Connection: close\r\n";
  head += "\r\n";
  if (!stream.write_all(head)) return AfterAnswer::cut;
  // A HEAD answer still carries the length of the body it leaves out. Sending those bytes would
  // make the client read them as the next answer.
  if (head_only || bodiless) return closing ? AfterAnswer::close : AfterAnswer::keep_open;

  const std::size_t limit =
      std::min(prepared.body.size(), answer.close_after_bytes.value_or(prepared.body.size()));
  // The minimum of 1 keeps the loop moving when a chunk size of 0 was set.
  const std::size_t piece_size = answer.chunked ? std::max<std::size_t>(answer.chunk_size, 1) : 64 * 1024;
  bool stalled = false;
  for (std::size_t offset = 0; offset < limit;) {
    std::size_t end = std::min(limit, offset + piece_size);
    // Pieces are shortened to end on the mark, so exactly that many bytes go out before the stall.
    // With 100000 bytes and a mark at 70000, the pieces end at 65536, 70000 and, after the stall,
    // 100000. A mark at or past the limit causes no stall, as the loop has ended by then.
    if (answer.stall_after_bytes && !stalled) {
      if (offset >= *answer.stall_after_bytes) {
        stalled = true;
        if (!wait_unless_stopped(stop, answer.stall)) return AfterAnswer::cut;
      } else {
        end = std::min(end, *answer.stall_after_bytes);
      }
    }
    const std::string_view piece = prepared.body.substr(offset, end - offset);
    // Size line, data and line break go out in one write. The piece is not empty here, which
    // matters because a chunk of size 0 would end the body.
    const bool ok = answer.chunked
                        ? stream.write_all(hex(piece.size()) + "\r\n" + std::string(piece) + "\r\n")
                        : stream.write_all(piece);
    if (!ok) return AfterAnswer::cut;
    offset = end;
  }
  // Returns before the closing zero chunk, so a chunked body that is cut also looks unfinished to
  // the client.
  if (cut) return AfterAnswer::cut;
  if (answer.chunked && !stream.write_all("0\r\n\r\n")) return AfterAnswer::cut;
  return closing ? AfterAnswer::close : AfterAnswer::keep_open;
}

// The path is stored without its query, and method and path have to match exactly. The default
// comparison gives the order that std::map needs.
struct RouteKey {
  std::string method;
  std::string path;
  auto operator<=>(const RouteKey&) const = default;
};

// Queued answers are used first, once each. After that the handler or the default answers for as
// long as requests come.
struct Route {
  std::deque<Answer> queue;
  std::optional<Answer> fallback;
  std::function<Answer(const Request&)> handler;  // replaces `fallback` when set
};

Answer not_found() {
  return Answer::text("not found\n", 404);
}

}  // namespace

// --- Headers, Request, Answer -------------------------------------------------------------------

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : lines) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : lines) {
    if (iequals(key, name)) out.push_back(value);
  }
  return out;
}

std::string Request::path() const {
  std::string_view rest = target;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos && scheme < rest.find('/')) {
    rest.remove_prefix(scheme + 3);
    const auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

// The text after '?' without the mark and without a fragment, undecoded. No '?' and an empty query
// both give an empty string.
std::string Request::query() const {
  const auto mark = target.find('?');
  if (mark == std::string::npos) return {};
  const auto hash = target.find('#', mark);
  return target.substr(mark + 1, hash == std::string::npos ? std::string::npos : hash - mark - 1);
}

Answer Answer::text(std::string body, int status, std::string content_type) {
  return Answer{
      .status = status, .headers = {{"Content-Type", std::move(content_type)}}, .body = std::move(body)};
}

Answer Answer::json(std::string body, int status) {
  return text(std::move(body), status, "application/json");
}

Answer Answer::redirect(std::string location, int status) {
  return Answer{.status = status, .headers = {{"Location", std::move(location)}}};
}

// Turns on range handling; the other helpers leave it at its default, where a Range header has no
// effect unless a test sets `ranges`.
Answer Answer::ranged(std::string body, RangeMode mode) {
  return Answer{.headers = {{"Content-Type", "application/octet-stream"}},
                .body = std::move(body),
                .ranges = true,
                .range_mode = mode};
}

// --- the server ----------------------------------------------------------------------------------

struct HttpServer::Impl {
  // Lives in a unique_ptr, so its address stays the same when the list changes, and serve() can
  // keep a reference.
  struct Connection {
    int fd = -1;  // guarded by connections_mutex; -1 once closed
    int id = 0;
    std::atomic<bool> done{false};
    // Declared last and so destroyed first: the destructor joins the thread while `fd` and `done`,
    // which it still writes, exist.
    std::jthread thread;
  };

  std::unique_ptr<detail::TlsContext> tls;
  int listen_fd = -1;
  // An eventfd that stop() writes to, since the accept thread polls without a timeout and would
  // not notice the stop request alone.
  int wake_fd = -1;
  std::uint16_t port = 0;

  mutable std::mutex mutex;  // guards routes, fallback, requests, connections_accepted
  mutable std::condition_variable request_arrived;
  std::map<RouteKey, Route> routes;
  Answer fallback = not_found();
  // Called with `mutex` held, so it must not call methods of this server that lock, such as
  // requests() or enqueue().
  std::function<std::optional<Answer>(const Request&)> responder;
  std::function<void(const Request&, int)> observer;
  std::vector<Request> requests;
  int connections_accepted = 0;

  std::mutex connections_mutex;  // guards connections and each Connection::fd
  std::list<std::unique_ptr<Connection>> connections;
  bool stopped = false;  // guarded by connections_mutex

  std::jthread acceptor;

  // Port 0 lets the system choose a free port, which getsockname() reads back, so servers in
  // parallel tests do not collide. The accept thread starts last because it uses both descriptors.
  void start() {
    detail::ignore_sigpipe();
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) detail::fatal("test server: socket() failed");
    const int yes = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd, 64) != 0)
      detail::fatal("test server: cannot listen on 127.0.0.1");
    socklen_t length = sizeof address;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd < 0) detail::fatal("test server: eventfd() failed");
    acceptor = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
  }

  // Accepts until stop() wakes it, and clears away finished connections each time a new one
  // arrives.
  void accept_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake comes first: a connection that arrives together with the stop is not accepted.
      if (fds[1].revents != 0 || stop.stop_requested()) return;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Head and body are separate writes, and with Nagle's algorithm the second could wait for
      // the client's acknowledgement.
      const int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      int id = 0;
      {
        std::lock_guard lock(mutex);
        id = ++connections_accepted;
      }
      // Declared before the lock and so destroyed after it is released. The threads are joined
      // without holding the mutex.
      std::list<std::unique_ptr<Connection>> finished;
      std::lock_guard lock(connections_mutex);
      for (auto it = connections.begin(); it != connections.end();) {
        if ((*it)->done) {
          finished.splice(finished.end(), connections, it++);
        } else {
          ++it;
        }
      }
      auto connection = std::make_unique<Connection>();
      connection->fd = fd;
      connection->id = id;
      Connection* raw = connection.get();
      connections.push_back(std::move(connection));
      // The new thread begins by taking connections_mutex, which is held here, so it cannot go on
      // before `thread` has been assigned.
      raw->thread = std::jthread([this, raw](std::stop_token conn_stop) { serve(conn_stop, *raw); });
      // `finished` threads have ended; their jthreads join as the list goes.
    }
  }

  // Recording and choosing happen under one lock, so parallel requests take queued answers in the
  // order in which they are recorded. Waiters in wait_for_requests() may therefore see a request
  // before it has been answered.
  Answer record_and_pick(const Request& request) {
    std::function<Answer(const Request&)> handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      request_arrived.notify_all();
      if (responder) {
        if (auto answer = responder(request)) return std::move(*answer);
      }
      // With two queued 503 answers and a default of 200, the third request gets the 200. A path
      // without a route, or with a used-up queue and nothing else, gets the server's fallback.
      const auto it = routes.find(RouteKey{request.method, request.path()});
      if (it == routes.end()) return fallback;
      if (!it->second.queue.empty()) {
        Answer answer = std::move(it->second.queue.front());
        it->second.queue.pop_front();
        return answer;
      }
      if (!it->second.handler) return it->second.fallback.value_or(fallback);
      // Copied, because set_handler() may replace the original while the call runs.
      handler = it->second.handler;
    }
    // Outside the lock: a handler may look at the record or script further answers.
    return handler(request);
  }

  // The life of one connection. `orderly` tells the end whether to finish the stream properly or
  // to drop it, which a client can tell apart.
  void serve(std::stop_token stop, Connection& connection) {
    int fd = -1;
    {
      std::lock_guard lock(connections_mutex);
      fd = connection.fd;
    }
    const auto stream = tls ? tls->wrap(fd) : detail::make_plain_stream(fd);
    bool orderly = stream->start();
    Reader reader(*stream);
    while (orderly && !stop.stop_requested()) {
      const auto head = reader.head();
      if (!head) break;
      auto request = parse_head(*head);
      if (!request) {
        stream->write_all("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
      }
      request->connection = connection.id;
      // A request whose body is broken or cut short is neither recorded nor answered.
      if (!read_body(reader, *stream, *request)) break;
      const Answer answer = record_and_pick(*request);
      std::function<void(const Request&, int)> watch;
      {
        std::lock_guard lock(mutex);
        watch = observer;
      }
      // Passes the status after range handling, so a 200 answer to a range request is reported as
      // 206. It runs without the lock and before the delay, so the observer may use the server.
      if (watch) watch(*request, prepare(answer, *request).status);
      if (answer.delay.count() > 0 && !wait_unless_stopped(stop, answer.delay)) break;
      if (answer.close_without_answer) {
        orderly = false;
        break;
      }
      // HTTP/1.1 keeps the connection unless told to close it; older versions close it unless
      // asked to keep it.
      const bool keep_alive = request->version == "HTTP/1.1"
                                  ? !has_token(request->header("Connection"), "close")
                                  : has_token(request->header("Connection"), "keep-alive");
      const AfterAnswer after = send_answer(*stream, stop, answer, *request, keep_alive);
      if (after == AfterAnswer::cut) orderly = false;
      if (after != AfterAnswer::keep_open) break;
    }
    if (orderly) stream->finish();
    linger_and_close(connection);
  }

  // Half-close, then read until the client closes too, so the bytes already sent are not lost to a
  // reset caused by unread input.
  void linger_and_close(Connection& connection) {
    int fd = -1;
    {
      std::lock_guard lock(connections_mutex);
      fd = connection.fd;
    }
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    // Stops at the first 20 ms without input, at the end of the stream or on an error. The 100
    // rounds bound it against a client that keeps sending.
    for (int rounds = 0; rounds < 100; ++rounds) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) break;
      if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
    // Closing and setting -1 under the lock keeps stop() from shutting down a descriptor number
    // that the system has already given to something else. `done` comes last and lets the accept
    // thread clear the entry away.
    std::lock_guard lock(connections_mutex);
    ::close(connection.fd);
    connection.fd = -1;
    connection.done = true;
  }

  // Ends the accept thread first, so no connection can be added while the others are being
  // stopped. Later calls return at once.
  void stop() {
    {
      std::lock_guard lock(connections_mutex);
      if (stopped) return;
      stopped = true;
    }
    acceptor.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto wrote = ::write(wake_fd, &one, sizeof one);
    if (acceptor.joinable()) acceptor.join();
    ::close(listen_fd);
    ::close(wake_fd);
    std::list<std::unique_ptr<Connection>> all;
    {
      std::lock_guard lock(connections_mutex);
      for (auto& connection : connections) {
        // The stop request ends delays and stalls; the shutdown ends a blocked read or write. Both
        // are needed, since a thread may be in either.
        connection->thread.request_stop();
        if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
      }
      // Taken out of the shared list so the joins run without connections_mutex, which each thread
      // still needs to close its descriptor.
      all.swap(connections);
    }
    all.clear();  // joins every connection thread
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  impl_->start();
}

HttpServer::HttpServer(const TestAuthority& authority) : impl_(std::make_unique<Impl>()) {
  // Set before start(), because connection threads read it without a lock.
  impl_->tls = detail::make_tls_context(authority);
  impl_->start();
}

HttpServer::~HttpServer() {
  stop();
}

void HttpServer::stop() {
  impl_->stop();
}

std::uint16_t HttpServer::port() const {
  return impl_->port;
}

bool HttpServer::tls() const {
  return impl_->tls != nullptr;
}

std::string HttpServer::base_url() const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string HttpServer::url(std::string_view target) const {
  return base_url() + std::string(target);
}

// Works for a route without a default too; after the queue is used up, such a route gives the
// server's fallback.
void HttpServer::enqueue(std::string method, std::string path, Answer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[RouteKey{std::move(method), std::move(path)}].queue.push_back(std::move(answer));
}

// Replaces a handler, since a handler would otherwise take precedence. Answers still in the queue
// are kept and go out first.
void HttpServer::set_default(std::string method, std::string path, Answer answer) {
  std::lock_guard lock(impl_->mutex);
  auto& route = impl_->routes[RouteKey{std::move(method), std::move(path)}];
  route.handler = nullptr;
  route.fallback = std::move(answer);
}

void HttpServer::set_handler(std::string method, std::string path,
                             std::function<Answer(const Request&)> handler) {
  std::lock_guard lock(impl_->mutex);
  auto& route = impl_->routes[RouteKey{std::move(method), std::move(path)}];
  route.fallback.reset();
  route.handler = std::move(handler);
}

// Asked before any route. Returning nullopt passes the request on, so routes and a responder can
// be used side by side.
void HttpServer::set_responder(std::function<std::optional<Answer>(const Request&)> responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->responder = std::move(responder);
}

void HttpServer::set_observer(std::function<void(const Request&, int status)> observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->observer = std::move(observer);
}

void HttpServer::set_fallback(Answer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(answer);
}

// With hops "/a" and "/b" and the end "/c", "/a" leads to "/b" and "/b" to "/c". The last location
// gets no route here, and an empty list sets nothing.
void HttpServer::chain_redirects(const std::vector<std::string>& hops, std::string final_location,
                                 int status) {
  for (std::size_t i = 0; i < hops.size(); ++i) {
    set_default("GET", hops[i], Answer::redirect(i + 1 < hops.size() ? hops[i + 1] : final_location, status));
  }
}

std::vector<Request> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

// Compares without the query, so "/a?x=1" counts as a request to "/a".
std::vector<Request> HttpServer::requests_to(std::string_view path) const {
  std::vector<Request> out;
  std::lock_guard lock(impl_->mutex);
  for (const auto& request : impl_->requests) {
    if (request.path() == path) out.push_back(request);
  }
  return out;
}

// Counts from the server's start, not from this call, so it returns true at once when enough have
// already come. False means the limit passed first.
bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->request_arrived.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

int HttpServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections_accepted;
}

// Lets a test check that a stopped server no longer listens: with no listener, a connect on
// loopback fails at once.
bool connect_refused(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
  ::close(fd);
  return refused;
}

// Writes the date form of HTTP headers: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". The names come
// from fixed tables because strftime would take them from the locale, and the form allows only
// English ones.
std::string http_date(std::int64_t unix_secs) {
  const auto t = static_cast<std::time_t>(unix_secs);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
                kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

}  // namespace tarvel::testing
