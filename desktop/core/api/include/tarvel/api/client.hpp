#pragma once
// The store API's client: its settings, the HTTP client recipe, the server-address rule, and the
// handle through which every API call is made (request.hpp, endpoints.hpp).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "tarvel/api/request_error.hpp"
#include "tarvel/net/http_client.hpp"
#include "tarvel/net/url.hpp"
#include "tarvel/settings/account_settings.hpp"

namespace tarvel::api {

/// "TarvelLauncher/0.1.0 (linux; x86_64)" on this build's target.
std::string_view user_agent();

/// The built-in address of the store's API server.
inline constexpr std::string_view kDefaultApiUrl = settings::kDefaultApiUrl;

/// The API client's settings. The defaults are the ones the account set-up starts from.
struct ApiConfig {
  std::string base_url = std::string(kDefaultApiUrl);                   // without the "/api/v1" prefix
  std::chrono::milliseconds timeout{30'000};                            // whole request
  std::chrono::nanoseconds retry_base{std::chrono::milliseconds(500)};  // first back-off step
  std::uint32_t max_retries = 2;
  bool allow_http_loopback = false;  // also accept plain http to this computer (tests only)
};

/// Hands out bearer tokens. Implemented by the account service; called from pool threads at once.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  /// The token to send; none when nobody is signed in; NotSignedIn, Network or Auth on failure.
  virtual std::expected<std::optional<std::string>, RequestError> access_token() = 0;
  /// A fresh token after the server refused `rejected`; none when the sign-in is gone.
  virtual std::expected<std::optional<std::string>, RequestError> token_rejected(
      std::string_view rejected) = 0;
};

/// Waits out a back-off step. The real one blocks the calling pool thread; tests record the waits.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

/// Blocks the calling thread for the whole duration, or until `stop` is requested.
class ThreadSleeper final : public Sleeper {
 public:
  explicit ThreadSleeper(std::stop_token stop = {}) : stop_(std::move(stop)) {}
  void sleep_for(std::chrono::nanoseconds duration) override;

 private:
  std::stop_token stop_;
};

/// The store API's client. Immutable once built; share it as `std::shared_ptr<const ApiClient>`.
struct ApiClient {
  ApiConfig config{};
  net::Url base{};                                      // base_url, parsed
  std::shared_ptr<const net::HttpClient> http{};        // every API request; follows no redirect
  std::shared_ptr<const net::HttpClient> image_http{};  // pictures only; follows up to 3 redirects
  std::shared_ptr<TokenSource> tokens{};
  std::shared_ptr<Sleeper> sleeper{};  // back-off waits
  /// Stopped when the launcher closes (`cancel_requests`): every request in flight, waiting out a
  /// back-off or about to be sent ends at once with a Network error.
  std::stop_source stop{};
};

/// Cancels every request of `client`, now and later. Any thread.
void cancel_requests(const ApiClient& client);

/// A copy of a shared client whose requests also end when `stop` is requested, as well as when the
/// shared client's are cancelled (the launcher closing). Keep it while its requests run.
class StoppableClient {
 public:
  StoppableClient(const std::shared_ptr<const ApiClient>& shared, std::stop_token stop);
  StoppableClient(const StoppableClient&) = delete;
  StoppableClient& operator=(const StoppableClient&) = delete;

  [[nodiscard]] const std::shared_ptr<const ApiClient>& client() const { return client_; }

 private:
  struct Forward {
    std::stop_source target;
    void operator()() { target.request_stop(); }
  };
  std::stop_source own_;
  std::stop_callback<Forward> closing_;
  std::stop_callback<Forward> asked_;
  std::shared_ptr<const ApiClient> client_;
};

/// An HTTP client by the launcher's recipe: its User-Agent, a 10 s connect time-out, `timeout` for the
/// whole request, no redirects followed, https only (and proxies from the environment) unless
/// `allow_http_loopback`, in which case http is allowed too and no proxy is ever used. The certificate
/// authorities named by SSL_CERT_FILE and SSL_CERT_DIR replace the system's when set.
/// Stops the process ("the HTTP client builds") only on a broken installation.
std::shared_ptr<const net::HttpClient> build_http_client(std::chrono::milliseconds timeout,
                                                         bool allow_http_loopback);

/// The same recipe, following up to `max_redirects` redirects.
std::shared_ptr<const net::HttpClient> build_http_client(std::chrono::milliseconds timeout,
                                                         bool allow_http_loopback,
                                                         std::uint32_t max_redirects);

/// Builds the client; the only failure is Network "the server address must start with https://" for a
/// base address that `check_server_url` refuses. Sends nothing. A null `sleeper` means ThreadSleeper.
std::expected<std::shared_ptr<const ApiClient>, RequestError> build_api_client(
    ApiConfig config, std::shared_ptr<TokenSource> tokens, std::shared_ptr<Sleeper> sleeper = nullptr);

/// True for an https address with a host and no user name or password; with `allow_http_loopback`,
/// also for http to exactly 127.0.0.1, localhost or [::1] (as the URL parser writes them).
bool check_server_url(std::string_view address, bool allow_http_loopback);

}  // namespace tarvel::api
