#pragma once
// The OpenID client of the account service: it holds the signed-in session, signs a person in through
// the browser, hands bearer tokens to the API client (renewing them with the refresh token) and signs
// out. One per process, shared by the account service and, as its token source, by the API client.
//
// Every operation blocks its thread: run them on a worker pool, never on the window's thread.
// Locks, in the order they may be taken: session, then discovery, then key set. The session lock is never
// held across a request, so who is signed in is known at once whatever the identity service does: a
// refresh runs on a thread of its own and its callers wait for it a short while at most. The pending
// sign-in's lock is held only to swap the cancel handle. A waiting sign-in holds no lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarvel/api/client.hpp"
#include "tarvel/auth/auth_error.hpp"
#include "tarvel/auth/discovery.hpp"
#include "tarvel/auth/id_token.hpp"
#include "tarvel/auth/loopback.hpp"
#include "tarvel/auth/person.hpp"
#include "tarvel/auth/records.hpp"
#include "tarvel/auth/session.hpp"
#include "tarvel/auth/token_store.hpp"
#include "tarvel/clock/clock.hpp"
#include "tarvel/net/http_client.hpp"
#include "tarvel/settings/account_settings.hpp"

namespace tarvel::auth {

struct AuthClientConfig {
  std::string issuer = std::string(settings::kDefaultIssuer);  // as configured, trailing "/" kept
  std::optional<std::string> client_id{};                      // the placeholder counts as none
  std::optional<std::string> scopes{};
  std::optional<std::string> desktop_settings_url{};  // the API address + "/auth/desktop"
  std::chrono::milliseconds sign_in_wait{300'000};
  /// How long a caller of `access_token` or `token_rejected` waits for a refresh under way; after that
  /// it goes on as if the identity service were unreachable while the refresh runs on.
  std::chrono::milliseconds refresh_wait{1'000};
  /// After a renewal the identity service could not serve, calls are answered that failure at once, without
  /// asking it, for this long (on the client's clock); the pause doubles with each renewal it still can't
  /// serve, up to `renewal_pause_longest`.
  std::chrono::milliseconds renewal_pause_first{1'000};
  std::chrono::milliseconds renewal_pause_longest{5'000};
  bool allow_http_loopback = false;  // tests only; never from a setting
};

/// What the client tells the account service. Called on the thread that saw it, with none of the client's
/// locks held; never again once `listen` has been given an empty one.
struct AuthListener {
  /// The identity service began (true) or stopped (false) serving renewals.
  std::function<void(bool served)> served_changed;
  /// The identity service refused the session for good, or it had no refresh token: nobody is signed in.
  std::function<void()> ended;
};

/// Hands the authorization URL to the user's browser; a failure text when it cannot.
using OpenPage = std::function<std::expected<void, std::string>(std::string_view url)>;

class AuthClient final : public api::TokenSource {
 public:
  /// Loads the stored session (any failure or an unreadable text: signed out) and builds the 20 s HTTP
  /// client. `files` is the file pair, cleared at sign-out beside `store` when they differ.
  static std::shared_ptr<AuthClient> make(AuthClientConfig config, std::shared_ptr<const TokenStore> store,
                                          std::shared_ptr<const TokenStore> files,
                                          std::shared_ptr<const clock::Clock> clock);

  const AuthClientConfig& config() const { return config_; }
  TokenStoreKind token_store_kind() const { return store_->kind(); }

  /// The signed-in person; none when signed out. Never waits on a request.
  std::optional<Person> person() const;

  /// The issuer's discovery document, fetched once and kept.
  std::expected<Discovery, AuthError> fetch_discovery();

  /// One browser sign-in attempt; the signed-in person. A failure leaves any earlier session as it was.
  /// Starting an attempt cancels a waiting earlier one.
  std::expected<Person, AuthError> run_sign_in(const OpenPage& open_page);

  /// Ends a waiting sign-in attempt (it fails "sign-in-cancelled"); nothing when none waits.
  void cancel_sign_in();

  /// Cancels a waiting sign-in, takes the session, clears both stores and asks the identity service
  /// (until `revoke_limit`) to revoke its tokens. The session is gone from memory whatever happens;
  /// a failed clear is TokenStoreFailed.
  std::expected<void, AuthError> sign_out(std::chrono::milliseconds revoke_limit = std::chrono::seconds(5));

  /// The stored token while more than 30 s from expiry, else a renewed one; none when signed out. A
  /// token received in this run is judged by the time since it came (`Clock::since_boot_ms`), so setting
  /// the computer's clock costs no renewal; one loaded from the store, by its stored expiry.
  std::expected<std::optional<std::string>, api::RequestError> access_token() override;
  /// The stored token when it differs from `rejected` (renewed meanwhile), else a renewed one.
  std::expected<std::optional<std::string>, api::RequestError> token_rejected(
      std::string_view rejected) override;

  /// As `access_token` and `token_rejected`, but only for the person `sub`: while anyone else or nobody
  /// is signed in they fail NotSignedIn ("signed out"), so a request started under one person never
  /// carries another's token, whatever happens while it runs.
  std::expected<std::optional<std::string>, api::RequestError> access_token_as(std::string_view sub);
  std::expected<std::optional<std::string>, api::RequestError> token_rejected_as(std::string_view sub,
                                                                                 std::string_view rejected);
  /// Stopped when the sign-in of `sub` ends (sign-out, a refresh token refused for good, another person
  /// signing in); none when `sub` is not the person signed in now.
  std::optional<std::stop_token> account_ends(std::string_view sub) const;

  /// False after a renewal the identity service could not serve (no answer, an error status, an answer
  /// that can't be used), until one it serves, a sign-in or a sign-out.
  bool renewals_served() const;
  /// How long calls still go without asking the identity service after the last failed renewal: zero
  /// once they may ask; none while a renewal is under way or none failed.
  std::optional<std::chrono::milliseconds> renewal_pause_left() const;
  /// After a failed renewal: one renewal at once, past the pause, unless one is under way, waited for as
  /// `access_token` waits. Nothing otherwise. For "Try again" and the account's prober.
  void renew_now();
  /// Replaces the listener (an empty one: nothing is told any more); waits for a call under way.
  void listen(AuthListener listener);

  /// Clears the chosen token store (the session in memory is not touched).
  std::expected<void, AuthError> clear_session();

  /// The launcher is closing: every request of this client ends at once and none is sent any more; a
  /// waiting sign-in is cancelled and the refresh thread joined. Any thread but a refresh's own.
  void shutdown();

  AuthClient(AuthClientConfig config, std::shared_ptr<const TokenStore> store,
             std::shared_ptr<const TokenStore> files, std::shared_ptr<const clock::Clock> clock,
             std::optional<Session> session);
  ~AuthClient() override;
  AuthClient(const AuthClient&) = delete;
  AuthClient& operator=(const AuthClient&) = delete;

 private:
  struct Refresh;
  struct Runner;
  using TokenOutcome = std::expected<std::optional<std::string>, AuthError>;
  /// `ended` is set when the session had no refresh token and was dropped.
  std::shared_ptr<Refresh> start_refresh_locked(bool past_pause, bool& ended);
  void tell(const std::function<void(const AuthListener&)>& what);
  void tell_ended();
  void run_refresh(const std::shared_ptr<Refresh>& refresh);
  std::expected<std::optional<std::string>, api::RequestError> wait_for(
      const std::shared_ptr<Refresh>& refresh);
  /// The token for the next call; with `sub`, only that person's. With `rejected`, after that token was
  /// refused.
  std::expected<std::optional<std::string>, api::RequestError> hand_out(
      std::optional<std::string_view> sub, std::optional<std::string_view> rejected);
  void drop_session_locked();
  /// The signed-in person's requests end: their account's stop fires and a new one starts.
  void end_account_locked();
  std::expected<IdTokenClaims, AuthError> verify_id_token(const Discovery& discovery,
                                                          std::string_view id_token);
  std::expected<Jwks, AuthError> key_set(const Discovery& discovery, bool refetch);
  /// The clocks an ID token that came in `answer` is judged by: this computer's and that answer's own
  /// Date. A Date never outlives its answer: one odd answer judges no other.
  TokenClocks token_clocks(const std::expected<net::HttpResponse, net::TransportError>& answer) const;
  /// Marks the access token just put in `session_` as received now with `expires_in`.
  void received_locked(std::optional<std::int64_t> expires_in);
  std::expected<void, AuthError> save_locked(const Session& session);

  AuthClientConfig config_;
  std::shared_ptr<const net::HttpClient> http_;
  std::shared_ptr<const TokenStore> store_;
  std::shared_ptr<const TokenStore> files_;
  std::shared_ptr<const clock::Clock> clock_;

  mutable std::mutex session_mu_;
  std::optional<Session> session_;  // guarded by session_mu_
  // Changes whenever the session is replaced or dropped, so a refresh never renews one that has gone.
  std::uint64_t generation_ = 0;      // guarded by session_mu_
  std::shared_ptr<Refresh> refresh_;  // guarded by session_mu_; the refresh under way
  // Fired when the signed-in person's sign-in ends; their bound requests end with it.
  std::stop_source account_stop_;  // guarded by session_mu_
  // The last renewal failed: when (client clock, ms), the pause calls wait from then, and the failure they
  // are answered meanwhile. Cleared by a served renewal, a new or dropped session.
  struct Unserved {
    std::int64_t since_ms = 0;
    std::chrono::milliseconds pause{0};
    api::RequestError failure;
  };
  std::optional<Unserved> unserved_;  // guarded by session_mu_
  // Until when (since boot, ms) the access token in `session_` is fresh, for one received in this run;
  // none for one loaded from the store (its stored expiry decides) or one with no lifetime.
  std::optional<std::int64_t> fresh_until_ms_;  // guarded by session_mu_
  std::mutex listener_mu_;
  AuthListener listener_;  // guarded by listener_mu_, held while it is called

  std::stop_source stop_;
  std::mutex threads_mu_;
  std::vector<Runner> threads_;  // guarded by threads_mu_; refreshes, joined once ended

  DiscoverySlot discovery_;

  std::mutex keys_mu_;
  std::optional<Jwks> keys_;  // guarded by keys_mu_

  std::mutex pending_mu_;
  std::optional<loopback::CancelHandle> pending_;  // guarded by pending_mu_
};

/// A copy of `shared` for the person `sub` alone: its tokens come from `auth` only while `sub` is signed
/// in (else its calls fail "signed out"), and its requests end when their sign-in ends or the launcher
/// closes. Null when `sub` is not the person signed in now.
std::shared_ptr<const api::ApiClient> client_for_account(const std::shared_ptr<const api::ApiClient>& shared,
                                                         const std::shared_ptr<AuthClient>& auth,
                                                         std::string_view sub);

}  // namespace tarvel::auth
