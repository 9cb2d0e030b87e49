#include "tarvel/net/http_client.hpp"

#include <curl/curl.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ascii.hpp"

namespace tarvel::net {
namespace {

[[noreturn]] void cannot_build() {
  // A programming or installation fault, never an outside condition: nothing sensible can go on.
  std::fputs("the HTTP client builds\n", stderr);
  std::abort();
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) cannot_build();
  });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

using SteadyTime = std::chrono::steady_clock::time_point;

struct Exchange {
  const HttpRequest* request = nullptr;
  CURL* easy = nullptr;
  bool follows_redirects = false;
  HttpResponse response;
  bool aborted = false;
  bool too_large = false;
  std::uint64_t received = 0;
  // The head time-out runs from `hop_start` until the final answer's head has arrived.
  SteadyTime hop_start{};
  bool final_head_seen = false;
  // Where the next piece of a body sent from a file is read, and why reading it failed.
  std::uint64_t body_at = 0;
  std::string body_error;
};

// The next piece of a body sent from a file, read at its offset.
std::size_t on_body_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const HttpRequest::BodyFile& file = *exchange->request->body_file;
  const std::uint64_t left = file.size - std::min(exchange->body_at, file.size);
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
  if (want == 0) return 0;
  for (;;) {
    const ssize_t got = ::pread(file.fd, buffer, want, static_cast<off_t>(exchange->body_at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      exchange->body_error = got < 0 ? "the body can't be read (" + std::string(std::strerror(errno)) + ")"
                                     : std::string("the body's file ends early");
      return CURL_READFUNC_ABORT;
    }
    exchange->body_at += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

// A body sent from a file is sent again from its start (a redirect that keeps the method, a retry on a
// fresh connection).
int on_body_seek(void* user, curl_off_t offset, int origin) {
  auto* exchange = static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  exchange->body_at = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The blank line after an answer's headers. An interim 1xx head is skipped; a redirect the library will
// follow starts the next hop's head time-out; the final head ends it and goes to the caller.
bool head_complete(Exchange& exchange) {
  long status = 0;
  curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return true;
  if (status >= 300 && status < 400 && exchange.follows_redirects &&
      find_header(exchange.response.headers, "location").has_value()) {
    exchange.hop_start = std::chrono::steady_clock::now();
    return true;
  }
  exchange.final_head_seen = true;
  const std::uint64_t limit = exchange.request->max_body;
  const auto length = content_length(exchange.response.headers);
  if (limit != 0 && length && *length > limit) {
    exchange.too_large = true;
    return false;
  }
  // A long body (a library is megabytes) then grows in place rather than being copied as it doubles;
  // without a limit a stated length is not trusted that far.
  if (limit != 0 && length && !exchange.request->on_body) exchange.response.body.reserve(*length);
  if (!exchange.request->on_head) return true;
  return exchange.request->on_head(static_cast<std::uint16_t>(status), exchange.response.headers);
}

std::size_t on_exchange_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer starts (after a redirect or an interim 1xx): only the last one's headers count.
    exchange->response.headers.clear();
  } else if (trim(line).empty()) {
    if (!head_complete(*exchange)) {
      exchange->aborted = true;
      return 0;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    exchange->response.headers.push_back(
        HttpHeader{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return size * count;
}

std::size_t on_exchange_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view piece(data, size * count);
  // Checked before the piece is kept, so a body past the limit never grows in memory.
  const std::uint64_t limit = exchange->request->max_body;
  if (limit != 0 && piece.size() > limit - exchange->received) {
    exchange->too_large = true;
    return 0;
  }
  exchange->received += piece.size();
  if (exchange->request->on_body) {
    if (!exchange->request->on_body(piece)) {
      exchange->aborted = true;
      return 0;
    }
  } else {
    exchange->response.body.append(piece);
  }
  return size * count;
}

TransportFailure failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::TimedOut;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFailure::CantConnect;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return TransportFailure::NotAllowed;
    default:
      return TransportFailure::Other;
  }
}

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

std::optional<std::string> plain_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

struct Performed {
  CURLcode code = CURLE_OK;
  bool stopped = false;    // the request's stop token ended it
  bool head_late = false;  // the head time-out ended it
  bool idle = false;       // the idle time-out ended it
};

// Every byte that went either way so far; any change, whatever its direction or hop, is a sign of life.
struct Moved {
  curl_off_t down = 0;
  curl_off_t up = 0;
  long head = 0;
  bool operator==(const Moved&) const = default;
};

Moved moved(CURL* h) {
  Moved m;
  curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &m.down);
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &m.up);
  curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &m.head);
  return m;
}

std::int64_t ms_left(SteadyTime since, std::chrono::milliseconds limit, SteadyTime now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(since + limit - now).count();
}

// One exchange through a private multi handle, so that a stop request wakes the wait at once and the
// head and idle time-outs are checked between waits.
Performed perform(CURL* h, Exchange& exchange, const HttpClientOptions& options,
                  const std::stop_token& stop) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) return {CURLE_OUT_OF_MEMORY};
  Performed result;
  exchange.hop_start = std::chrono::steady_clock::now();
  SteadyTime last_moved = exchange.hop_start;
  Moved seen;
  {
    const std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        result.code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) break;
      if (stop.stop_requested()) {
        result.stopped = true;
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      std::int64_t wait_ms = 1000;
      if (options.head_timeout && !exchange.final_head_seen) {
        const auto left = ms_left(exchange.hop_start, *options.head_timeout, now);
        if (left <= 0) {
          result.head_late = true;
          break;
        }
        wait_ms = std::min(wait_ms, left);
      }
      if (options.idle_timeout) {
        if (const Moved now_moved = moved(h); now_moved != seen) {
          seen = now_moved;
          last_moved = now;
        }
        const auto left = ms_left(last_moved, *options.idle_timeout, now);
        if (left <= 0) {
          result.idle = true;
          break;
        }
        wait_ms = std::min(wait_ms, left);
      }
      if (curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr) != CURLM_OK) {
        result.code = CURLE_FAILED_INIT;
        break;
      }
    }
    if (result.stopped) {
      result.code = CURLE_ABORTED_BY_CALLBACK;
    } else if (result.head_late || result.idle) {
      result.code = CURLE_OPERATION_TIMEDOUT;
    } else if (result.code == CURLE_OK) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == h) result.code = message->data.result;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), h);
  return result;
}

}  // namespace

std::optional<std::string_view> find_header(std::span<const HttpHeader> headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equals_ignore_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> content_length(std::span<const HttpHeader> headers) {
  const auto value = find_header(headers, "content-length");
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

struct HttpClient::Impl {
  HttpClientOptions options;
  // TLS sessions and name look-ups are shared by every exchange of this client. Connections are not:
  // the library does not support one connection cache used by concurrent threads.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  global_init_once();
  impl_->options = std::move(options);
  impl_->share = curl_share_init();
  if (impl_->share == nullptr) cannot_build();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  for (auto data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (curl_share_setopt(impl_->share, CURLSHOPT_SHARE, data) != CURLSHE_OK) cannot_build();
  }
}

HttpClient::~HttpClient() {
  curl_share_cleanup(impl_->share);
}

const HttpClientOptions& HttpClient::options() const {
  return impl_->options;
}

std::expected<HttpResponse, TransportError> HttpClient::send(const HttpRequest& request) const {
  const HttpClientOptions& options = impl_->options;
  auto fail = [&](TransportFailure kind, std::string description) {
    return std::unexpected(TransportError{kind, std::move(description), request.url, std::nullopt});
  };

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(TransportFailure::Other, "couldn't start the request");
  CURL* h = easy.get();

  Exchange exchange;
  exchange.request = &request;
  exchange.easy = h;
  exchange.follows_redirects = options.max_redirects > 0;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  // Each protocol the client may speak is named; everything else (file, ftp, ...) is refused by the
  // library before anything is sent, for the first address and every redirect alike.
  const bool http_allowed = options.allow_http_loopback || options.allow_http;
  const char* protocols = http_allowed ? "http,https" : "https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // Probes keep a long, quiet exchange's connection alive through middle boxes and let the system notice
  // a peer that vanished; the idle time-out below bounds what the probes cannot see.
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
  if (options.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  }
  std::string env_proxy;
  std::string env_no_proxy;
  if (options.allow_http_loopback) {
    // An empty proxy switches off the proxy environment variables too.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  } else if (options.allow_http && starts_with_ignore_case(request.url, "http://")) {
    // The library reads only the lower-case http_proxy (a CGI program cannot tell a "Proxy:" request
    // header from it); a desktop program has no such confusion, so the capitals count too.
    auto env = [&](std::string_view name) -> std::string {
      auto value = options.env ? options.env(name) : plain_env(name);
      return value ? *value : std::string();
    };
    if (env("http_proxy").empty() && !(env_proxy = env("HTTP_PROXY")).empty()) {
      curl_easy_setopt(h, CURLOPT_PROXY, env_proxy.c_str());
      env_no_proxy = env("no_proxy");
      if (env_no_proxy.empty()) env_no_proxy = env("NO_PROXY");
      if (!env_no_proxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, env_no_proxy.c_str());
    }
  }
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  if (options.ca_dir) curl_easy_setopt(h, CURLOPT_CAPATH, options.ca_dir->c_str());

  // A proxy's answer to CONNECT is not the server's: it must neither count as the final head nor end
  // the head time-out.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_exchange_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_exchange_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  bool has_content_type = false;
  bool has_accept = false;
  for (const auto& header : request.headers) {
    if (equals_ignore_case(header.name, "content-type")) has_content_type = true;
    if (equals_ignore_case(header.name, "accept")) has_accept = true;
    add_header(header.name + ": " + header.value);
  }
  // No header the caller did not ask for: neither the library's form content type, its "Accept: */*"
  // nor "Expect".
  const bool sends_body = request.method != "GET" && request.method != "HEAD";
  if (sends_body && !has_content_type) add_header("Content-Type:");
  if (!has_accept) add_header("Accept:");
  add_header("Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.body_file) {
    // Read as it goes out, never held whole; sent as a POST body is, under the request's own method.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_file->size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_body_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_body_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &exchange);
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    const char* data = request.body ? request.body->data() : "";
    const auto size = static_cast<curl_off_t>(request.body ? request.body->size() : 0);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  auto [code, stopped, head_late, idle] = perform(h, exchange, options, request.stop);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    std::string description =
        error_buffer[0] != '\0' ? std::string(error_buffer.data()) : std::string(curl_easy_strerror(code));
    TransportFailure kind = exchange.aborted ? TransportFailure::Aborted : failure_kind(code);
    if (exchange.too_large && !stopped) {
      kind = TransportFailure::TooLarge;
      description = "the answer is longer than " + std::to_string(request.max_body) + " bytes";
    } else if (stopped) {
      kind = TransportFailure::Aborted;
      description = "the request was stopped";
    } else if (head_late) {
      kind = TransportFailure::TimedOut;
      description = "no answer within " + std::to_string(options.head_timeout->count()) + " ms";
    } else if (idle) {
      kind = TransportFailure::TimedOut;
      description =
          "the connection carried nothing for " + std::to_string(options.idle_timeout->count()) + " ms";
    }
    if (!exchange.body_error.empty() && !stopped) {
      kind = TransportFailure::Other;
      description = exchange.body_error;
    }
    if (kind == TransportFailure::NotAllowed) {
      description = options.allow_http_loopback ? "only http and https addresses are allowed"
                                                : "only https addresses are allowed";
    }
    TransportError error{kind, std::move(description), request.url, std::nullopt};
    if (status >= 100 && status <= 999) {
      error.status = static_cast<std::uint16_t>(status);
      error.headers = std::move(exchange.response.headers);
    }
    return std::unexpected(std::move(error));
  }
  exchange.response.status = static_cast<std::uint16_t>(status);
  return std::move(exchange.response);
}

}  // namespace tarvel::net
