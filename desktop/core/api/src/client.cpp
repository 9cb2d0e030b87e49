/*
 * Builds the API client and its HTTP clients, decides which server addresses are accepted, and
 * carries cancellation. The link between these parts is the client's stop source: cancel_requests
 * triggers it, a default sleeper waits on its token, and send_api_request checks it before each
 * attempt. StoppableClient hands out a copy with a stop source of its own.
 */
#include "tarvel/api/client.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tarvel::api {
namespace {

constexpr std::string_view kBadServerAddress = "the server address must start with https://";

// A variable set to empty text counts as unset.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string_view user_agent() {
#if defined(__x86_64__)
  return "TarvelLauncher/0.1.0 (linux; x86_64)";
#elif defined(__aarch64__)
  return "TarvelLauncher/0.1.0 (linux; aarch64)";
#else
  return "TarvelLauncher/0.1.0 (linux; unknown)";
#endif
}

void ThreadSleeper::sleep_for(std::chrono::nanoseconds duration) {
  if (!stop_.stop_possible()) {
    std::this_thread::sleep_for(duration);
    return;
  }
  // The mutex and condition are local, so nothing can notify them. The predicate stays false,
  // which makes a spurious wake-up go back to waiting; the wait ends at `until` or by the stop.
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  // A duration past what the clock can add saturates: such a wait only ends by the stop.
  const auto now = std::chrono::steady_clock::now();
  // The comparison comes before the addition because back_off can answer nanoseconds::max(), which
  // would overflow when added to `now`.
  const auto until = duration >= std::chrono::steady_clock::time_point::max() - now
                         ? std::chrono::steady_clock::time_point::max()
                         : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
  wake.wait_until(lock, stop_, until, [] { return false; });
}

void cancel_requests(const ApiClient& client) {
  // Copies of a stop_source share one stop state, so a stop asked of this copy reaches the const
  // client. It can't be undone: the client sends no API request afterwards.
  std::stop_source stop = client.stop;
  stop.request_stop();
}

// Stopping the copy leaves the shared client running, as only the copy's `stop` is replaced.
// Members are initialised in the order they are declared, so own_ must be declared ahead of
// closing_ and asked_, whose initialisers read it.
StoppableClient::StoppableClient(const std::shared_ptr<const ApiClient>& shared, std::stop_token stop)
    : closing_(shared->stop.get_token(), Forward{own_}), asked_(std::move(stop), Forward{own_}) {
  auto copy = std::make_shared<ApiClient>(*shared);
  copy->stop = own_;
  client_ = std::move(copy);
}

std::shared_ptr<const net::HttpClient> build_http_client(std::chrono::milliseconds timeout,
                                                         bool allow_http_loopback) {
  // Without a stated count no redirect is followed.
  return build_http_client(timeout, allow_http_loopback, 0);
}

std::shared_ptr<const net::HttpClient> build_http_client(std::chrono::milliseconds timeout,
                                                         bool allow_http_loopback,
                                                         std::uint32_t max_redirects) {
  net::HttpClientOptions options;
  options.user_agent = std::string(user_agent());
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = timeout;
  options.max_redirects = max_redirects;
  options.allow_http_loopback = allow_http_loopback;
  // The TLS library on this system does not read these itself; honouring them lets a user (or a test)
  // name the certificate authorities the standard way.
  options.ca_file = environment("SSL_CERT_FILE");
  options.ca_dir = environment("SSL_CERT_DIR");
  return std::make_shared<const net::HttpClient>(std::move(options));
}

// An unacceptable address is answered as a Network error, before any client is built.
std::expected<std::shared_ptr<const ApiClient>, RequestError> build_api_client(
    ApiConfig config, std::shared_ptr<TokenSource> tokens, std::shared_ptr<Sleeper> sleeper) {
  auto base = net::parse_url(config.base_url);
  if (!base || !check_server_url(config.base_url, config.allow_http_loopback)) {
    return std::unexpected(RequestError::network(std::string(kBadServerAddress)));
  }
  auto client = std::make_shared<ApiClient>();
  client->image_http = build_http_client(config.timeout, config.allow_http_loopback, 3);
  client->http = build_http_client(config.timeout, config.allow_http_loopback);
  client->base = std::move(*base);
  // The config is moved only after both HTTP clients have read its time-out and loopback setting.
  client->config = std::move(config);
  client->tokens = std::move(tokens);
  // With no sleeper given, waits between attempts are tied to this client's stop, so
  // cancel_requests cuts them short.
  client->sleeper = sleeper ? std::move(sleeper) : std::make_shared<ThreadSleeper>(client->stop.get_token());
  return client;
}

bool check_server_url(std::string_view address, bool allow_http_loopback) {
  auto url = net::parse_url(address);
  if (!url) return false;
  if (!url->username.empty() || !url->password.empty()) return false;
  if (!url->host || url->host->empty()) return false;
  if (url->scheme == "https") return true;
  if (url->scheme == "http" && allow_http_loopback) {
    const std::string& host = *url->host;
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  }
  return false;
}

}  // namespace tarvel::api
