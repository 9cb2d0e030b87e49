/*
 * Signs a person in through the browser, keeps the session in memory and in a token store, and
 * hands out access tokens, renewing them on background threads. The token calls all go through
 * hand_out, which returns the held token while it is fresh and otherwise joins or starts one
 * Refresh, whose thread posts an outcome that wait_for picks up. session_mu_ guards the session
 * with its generation, refresh, pause and freshness deadline. The generation rises at every
 * sign-in, sign-out and drop, so a late refresh can tell that its session is gone. Requests are
 * sent with session_mu_ free, while changes to the store are made under it.
 */
#include "tarvel/auth/auth_client.hpp"

#include <climits>
#include <condition_variable>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvel/api/request.hpp"
#include "tarvel/api/request_error.hpp"
#include "tarvel/auth/oidc.hpp"
#include "tarvel/auth/revoke.hpp"
#include "tarvel/contracts/json_value.hpp"
#include "tarvel/net/url.hpp"

namespace tarvel::auth {
namespace {

// In seconds. A token counts as stale this long before its stated end, so one handed out as fresh
// still has time left for the request that carries it.
constexpr std::int64_t kFreshnessMargin = 30;

// Returns a view into the caller's text, which must outlive it. It takes off every trailing slash,
// not just one, so "a//" and "a" compare equal.
std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

net::HttpRequest form_post(std::string url, std::span<const std::pair<std::string, std::string>> fields,
                           std::stop_token stop) {
  net::HttpRequest request;
  request.stop = std::move(stop);
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"accept", "application/json"}, {"content-type", "application/x-www-form-urlencoded"}};
  request.body = net::form_urlencode(fields);
  return request;
}

std::string status_text(std::uint16_t status) {
  return "Tarvel ID answered " + std::to_string(status);
}

// Whether a refusal means the refresh token is dead for good.
bool refresh_token_refused(const TokenFailure& failure) {
  // A failure of another kind, such as an unreachable service, says nothing about the token, so
  // the session survives it and is renewed later.
  if (failure.kind != TokenFailure::Kind::OAuth) return false;
  const auto& code = failure.oauth.error;
  // Any other OAuth error code counts as passing: run_refresh then begins a pause instead of
  // dropping the session.
  return code == "invalid_grant" || code == "invalid_client" || code == "unauthorized_client";
}

// now + expires_in without overflowing: the service may send any 64-bit lifetime.
std::int64_t expiry(std::int64_t now, std::int64_t expires_in) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(now, expires_in, &out)) return out;
  // Overflow goes the way the lifetime points, so its sign picks the end to clamp to: now = 1000
  // with a lifetime of INT64_MAX gives INT64_MAX.
  return expires_in > 0 ? INT64_MAX : INT64_MIN;
}

// The time since boot before which a token received at `received_ms` with `expires_in` (seconds) is fresh:
// the freshness margin before its end.
std::int64_t fresh_until(std::int64_t received_ms, std::int64_t expires_in) {
  // Received at 10000 ms with a lifetime of 3600 s: secs is 3570, ms is 3570000 and the deadline
  // is 3580000. A lifetime of 20 s gives secs = -10, a deadline before the receipt, so that token
  // is stale from the start.
  std::int64_t secs = 0;
  std::int64_t ms = 0;
  std::int64_t out = 0;
  // Taking away a positive margin can only overflow downwards, hence the single clamp here and the
  // choice by sign in the two steps below.
  if (__builtin_sub_overflow(expires_in, kFreshnessMargin, &secs)) return INT64_MIN;
  if (__builtin_mul_overflow(secs, 1000, &ms)) return secs > 0 ? INT64_MAX : INT64_MIN;
  if (__builtin_add_overflow(received_ms, ms, &out)) return ms > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

struct ClientAndScopes {
  std::string client_id;
  std::string scopes;
};

}  // namespace

// One refresh at a time; its callers share its outcome. What it sends is taken from the session when it
// starts, and what it brings back is applied only to that same session.
struct AuthClient::Refresh {
  // The value of generation_ when the refresh began. run_refresh changes the session only while
  // the two are still equal.
  std::uint64_t generation = 0;
  std::string refresh_token;
  std::string client_id;
  // The person being renewed; an ID token that comes with the renewal must name the same one.
  std::string sub;

  std::mutex mu;
  // The _any variant is needed because wait_for passes a stop token, which std::condition_variable
  // cannot wait on.
  std::condition_variable_any ended;
  std::optional<std::expected<std::optional<std::string>, api::RequestError>> outcome;  // guarded by mu

  // Called once for each refresh, by its thread or by start_refresh_locked when no thread runs. A
  // caller that begins waiting after this still gets the result, since wait_for tests outcome
  // before it sleeps.
  void finish(std::expected<std::optional<std::string>, api::RequestError> result) {
    {
      const std::lock_guard lock(mu);
      outcome = std::move(result);
    }
    ended.notify_all();
  }
  bool done() {
    const std::lock_guard lock(mu);
    return outcome.has_value();
  }
};

// Keeps a thread next to its refresh, so that ended threads can be picked out. Destroying a Runner
// joins its thread.
struct AuthClient::Runner {
  std::shared_ptr<Refresh> refresh;
  std::jthread thread;
};

// http_ reads config_ and not the parameter, which has been moved from by then, so config_ has to
// be declared before http_ in the class.
AuthClient::AuthClient(AuthClientConfig config, std::shared_ptr<const TokenStore> store,
                       std::shared_ptr<const TokenStore> files, std::shared_ptr<const clock::Clock> clock,
                       std::optional<Session> session)
    : config_(std::move(config)),
      http_(api::build_http_client(std::chrono::seconds(20), config_.allow_http_loopback)),
      store_(std::move(store)),
      files_(std::move(files)),
      clock_(std::move(clock)),
      session_(std::move(session)) {}

// A store that fails to load, holds nothing or holds unreadable text gives a client with nobody
// signed in, not an error. A loaded session has no since-boot deadline, so hand_out judges its
// token by the stored wall-clock end.
std::shared_ptr<AuthClient> AuthClient::make(AuthClientConfig config, std::shared_ptr<const TokenStore> store,
                                             std::shared_ptr<const TokenStore> files,
                                             std::shared_ptr<const clock::Clock> clock) {
  std::optional<Session> session;
  if (const auto text = store->load(); text && *text) {
    if (auto read = Session::from_json_text(**text)) session = std::move(*read);
  }
  return std::make_shared<AuthClient>(std::move(config), std::move(store), std::move(files), std::move(clock),
                                      std::move(session));
}

std::optional<Person> AuthClient::person() const {
  const std::lock_guard lock(session_mu_);
  if (!session_) return std::nullopt;
  return session_->person;
}

std::expected<Discovery, AuthError> AuthClient::fetch_discovery() {
  return auth::fetch_discovery(discovery_, config_.issuer, config_.allow_http_loopback, *http_,
                               stop_.get_token());
}

// The lock is held during the request, so callers that arrive together wait for one fetch and then
// share its keys. A failed refetch returns its error and leaves the earlier set in keys_.
std::expected<Jwks, AuthError> AuthClient::key_set(const Discovery& discovery, bool refetch) {
  const std::lock_guard lock(keys_mu_);
  if (keys_ && !refetch) return *keys_;
  net::HttpRequest request;
  request.url = discovery.jwks_uri;
  request.stop = stop_.get_token();
  const auto answer = http_->send(request);
  if (!answer) return std::unexpected(AuthError::network(api::network_error_text(answer.error())));
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(AuthError::network(status_text(answer->status)));
  }
  auto keys = read_jwks(answer->body);
  if (!keys) return std::unexpected(AuthError::issuer_invalid("an unreadable answer"));
  keys_ = *keys;
  return std::move(*keys);
}

// Checks the signature only; callers must still pass the claims to check_id_token_claims. At most
// two passes are made: one with the kept keys and, if none matches the token, one with a newly
// fetched set. A signature that fails against a matching key is refused without a refetch.
std::expected<IdTokenClaims, AuthError> AuthClient::verify_id_token(const Discovery& discovery,
                                                                    std::string_view id_token) {
  bool refetched = false;
  for (;;) {
    auto keys = key_set(discovery, refetched);
    if (!keys) return std::unexpected(std::move(keys.error()));
    // Parsed anew on each pass, because the signature check takes the parsed token by move.
    auto parsed = parse_id_token(id_token);
    if (!parsed) return std::unexpected(AuthError::id_token_invalid(parsed.error()));
    auto claims = verify_id_token_signature(std::move(*parsed), *keys);
    if (claims) return std::move(*claims);
    if (claims.error().kind() == IdTokenError::Kind::NoMatchingKey && !refetched) {
      refetched = true;  // the issuer may have rotated its keys since the set was kept
      continue;
    }
    return std::unexpected(AuthError::id_token_invalid(claims.error()));
  }
}

// The caller holds session_mu_, so saves reach the store in the same order as the changes to the
// session.
std::expected<void, AuthError> AuthClient::save_locked(const Session& session) {
  if (auto saved = store_->save(session.stored_text()); !saved) {
    return std::unexpected(AuthError::token_store(std::move(saved.error())));
  }
  return {};
}

std::expected<void, AuthError> AuthClient::clear_session() {
  if (auto cleared = store_->clear(); !cleared)
    return std::unexpected(AuthError::token_store(cleared.error()));
  return {};
}

// The handle is taken out under the lock and fired after it, so it is fired once even if two
// threads cancel together. pending_ is not emptied when a sign-in ends, so the handle may belong
// to one that is over, and then nothing waits on it.
void AuthClient::cancel_sign_in() {
  std::optional<loopback::CancelHandle> pending;
  {
    const std::lock_guard lock(pending_mu_);
    pending = std::exchange(pending_, std::nullopt);
  }
  if (pending) pending->fire();
}

// Blocks its caller through the whole sign-in. The session in memory is replaced only after every
// check and the save have succeeded, so a failure on the way leaves an earlier sign-in as it was.
std::expected<Person, AuthError> AuthClient::run_sign_in(const OpenPage& open_page) {
  const loopback::CancelHandle cancel;
  std::optional<loopback::CancelHandle> earlier;
  {
    const std::lock_guard lock(pending_mu_);
    // Only one sign-in waits at a time: starting another one cancels the wait of the one before
    // it.
    earlier = std::exchange(pending_, cancel);
  }
  if (earlier) earlier->fire();

  // The client id and scopes: from the settings, else from the store's server.
  ClientAndScopes chosen;
  // A missing, empty or placeholder client id all count as not configured, and the server's
  // settings are then asked for.
  const bool configured = config_.client_id && !config_.client_id->empty() &&
                          *config_.client_id != settings::kPlaceholderClientId;
  if (configured) {
    chosen = {*config_.client_id, config_.scopes.value_or(std::string(default_scopes()))};
  } else {
    if (!config_.desktop_settings_url) {
      return std::unexpected(AuthError::auth_config("Sign-in isn't set up: no Tarvel ID client id."));
    }
    net::HttpRequest request;
    request.url = *config_.desktop_settings_url;
    request.stop = stop_.get_token();
    const auto answer = http_->send(request);
    if (!answer) return std::unexpected(AuthError::network(api::network_error_text(answer.error())));
    if (answer->status < 200 || answer->status > 299) {
      return std::unexpected(AuthError::auth_config("Sign-in isn't set up on the server yet (it answered " +
                                                    std::to_string(answer->status) + ")."));
    }
    const auto value = contracts::parse_json_value(answer->body);
    if (!value)
      return std::unexpected(AuthError::auth_config("The server's sign-in settings are unreadable."));
    // Null when the answer is not an object or lacks the name. Users of the result also test the
    // type first, because the JSON library throws when a value is read as the wrong one.
    const auto member = [&](const char* name) -> const nlohmann::json* {
      if (!value->is_object()) return nullptr;
      const auto it = value->find(name);
      return it == value->end() ? nullptr : &*it;
    };
    const auto* issuer = member("issuer");
    const std::string server_issuer =
        issuer && issuer->is_string() ? issuer->get<std::string>() : std::string();
    // The client id is taken only from a server that names the same issuer as this client;
    // trailing slashes make no difference.
    if (trim_slashes(server_issuer) != trim_slashes(config_.issuer)) {
      return std::unexpected(AuthError::auth_config("The server signs in with " + server_issuer +
                                                    ", but this launcher is set to " + config_.issuer + "."));
    }
    const auto* client_id = member("clientId");
    if (!client_id || !client_id->is_string() || client_id->get_ref<const std::string&>().empty()) {
      return std::unexpected(AuthError::auth_config("The server's sign-in settings have no client id."));
    }
    chosen.client_id = client_id->get<std::string>();
    // Configured scopes win over the server's, and the defaults serve when neither gives usable
    // ones. A list is joined with spaces and its non-strings are skipped: ["openid", 7, "email"]
    // becomes "openid email".
    if (config_.scopes) {
      chosen.scopes = *config_.scopes;
    } else if (const auto* scopes = member("scopes"); scopes && scopes->is_string()) {
      chosen.scopes = scopes->get<std::string>();
    } else if (scopes && scopes->is_array()) {
      for (const auto& entry : *scopes) {
        if (!entry.is_string()) continue;
        if (!chosen.scopes.empty()) chosen.scopes += ' ';
        chosen.scopes += entry.get_ref<const std::string&>();
      }
    } else {
      chosen.scopes = std::string(default_scopes());
    }
  }

  auto discovery = fetch_discovery();
  if (!discovery) return std::unexpected(std::move(discovery.error()));

  // Bound before the address is built, because the redirect address contains the port, and before
  // the browser opens, so that the answer finds a listener.
  auto listener = loopback::Listener::bind();
  if (!listener)
    return std::unexpected(AuthError::auth_config("Couldn't listen for sign-in: " + listener.error()));
  const std::string redirect = redirect_address(listener->port());
  // Made anew for each sign-in. The state is matched by the listener, the code verifier goes with
  // the token request and the nonce is compared with the ID token's.
  const SignInSecrets secrets = SignInSecrets::make();
  const std::string url =
      authorization_url(*discovery, secrets, chosen.client_id, redirect, chosen.scopes).href();
  // The address is built from the discovery answer, so its origin is checked against the
  // configured issuer before the browser is sent there.
  if (!same_origin(url, config_.issuer, config_.allow_http_loopback)) {
    return std::unexpected(AuthError::issuer_invalid("the sign-in page is not on Tarvel ID's own site"));
  }
  if (auto opened = open_page(url); !opened)
    return std::unexpected(AuthError::browser(std::move(opened.error())));

  // Two results are nested here. The outer one says whether the wait was cancelled or ran out; the
  // inner one holds the code or the reason the browser's answer was refused.
  auto waited = std::move(*listener).wait(secrets.state, config_.sign_in_wait, cancel);
  if (!waited) {
    return std::unexpected(waited.error() == loopback::WaitEnd::Cancelled ? AuthError::sign_in_cancelled()
                                                                          : AuthError::sign_in_timeout());
  }
  if (!*waited) return std::unexpected(AuthError::callback(std::move(waited->error())));
  const std::string code = std::move(**waited);

  // The redirect address must repeat the one in the authorization request, and the verifier proves
  // that both requests come from the same client.
  const std::pair<std::string, std::string> fields[] = {
      {"grant_type", "authorization_code"},
      {"code", code},
      {"redirect_uri", redirect},
      {"client_id", chosen.client_id},
      {"code_verifier", secrets.code_verifier},
  };
  const auto answer = http_->send(form_post(discovery->token_endpoint, fields, stop_.get_token()));
  // Read as soon as the answer is in, so the time spent fetching keys below does not count against
  // the ID token's times.
  const TokenClocks clocks = token_clocks(answer);
  const auto tokens = read_token_outcome(answer);
  if (!tokens) return std::unexpected(tokens.error().into_auth_error());
  // A sign-in needs an ID token, since the person is read from it; a renewal may come without one.
  if (!tokens->id_token) return std::unexpected(AuthError::id_token_invalid(std::string("there is none")));

  // The signature comes first, then the claims, then the nonce. The person found in the claims is
  // not used until all three have passed.
  const auto claims = verify_id_token(*discovery, *tokens->id_token);
  if (!claims) return std::unexpected(claims.error());
  auto person = check_id_token_claims(*claims, discovery->issuer, chosen.client_id, clocks);
  if (!person) return std::unexpected(AuthError::id_token_invalid(std::move(person.error())));
  // Ties the ID token to this sign-in's own request, so one issued for another sign-in is refused.
  if (claims->string_claim("nonce") != secrets.nonce) return std::unexpected(AuthError::nonce_mismatch());

  Session session;
  session.person = *person;
  session.client_id = chosen.client_id;
  session.refresh_token = tokens->refresh_token;
  session.access_token = tokens->access_token;
  // A wall-clock end, which still means something after a restart; received_locked sets the
  // since-boot deadline used while this process runs.
  if (tokens->expires_in) session.access_expires_at = expiry(clock_->now_secs(), *tokens->expires_in);

  const std::lock_guard lock(session_mu_);
  // Saved before anything in memory changes, so a failed save leaves the current session, its
  // refresh and its generation alone.
  if (auto saved = save_locked(session); !saved) return std::unexpected(std::move(saved.error()));
  // Only a change of person stops the account's requests; the same person signing in again keeps
  // theirs running.
  if (session_ && session_->person.sub != session.person.sub) end_account_locked();
  session_ = std::move(session);
  // Raised even for the same person, because a running refresh was sent with the former refresh
  // token. Emptying refresh_ lets the new session start its own, while callers of the old one
  // still hold it and get its outcome.
  ++generation_;
  refresh_.reset();
  unserved_.reset();
  received_locked(tokens->expires_in);
  return std::move(*person);
}

// Signs out locally first and asks the service afterwards, for at most revoke_limit. A store that
// could not be cleared is reported last, and by then the session in memory is gone all the same.
std::expected<void, AuthError> AuthClient::sign_out(std::chrono::milliseconds revoke_limit) {
  cancel_sign_in();
  std::optional<Session> ended;
  std::expected<void, std::string> cleared;
  {
    const std::lock_guard lock(session_mu_);
    ended = std::exchange(session_, std::nullopt);
    end_account_locked();
    ++generation_;
    refresh_.reset();
    unserved_.reset();
    fresh_until_ms_.reset();
    // Both stores: no refresh token may outlive the sign-out or come back at a later start.
    cleared = store_->clear();
    // files_ may be null or the same object as store_. Both stores are cleared even if the first
    // fails, and the first failure is the one reported.
    if (files_ && files_ != store_) {
      auto files_cleared = files_->clear();
      if (cleared && !files_cleared) cleared = std::move(files_cleared);
    }
  }
  // Outside the lock: who is signed in (nobody now) is known at once while the service is asked.
  if (ended) {
    const RevokedTokens tokens{ended->client_id, ended->refresh_token, ended->access_token};
    revoke_tokens(discovery_, config_.issuer, config_.allow_http_loopback, tokens,
                  std::chrono::steady_clock::now() + revoke_limit, stop_.get_token());
  }
  if (!cleared) return std::unexpected(AuthError::token_store(std::move(cleared.error())));
  return {};
}

namespace {

// Maps the error only. A success that holds no token passes through and means that nobody is
// signed in.
std::expected<std::optional<std::string>, api::RequestError> as_request_outcome(
    std::expected<std::optional<std::string>, AuthError> outcome) {
  if (!outcome) return std::unexpected(request_error_from_auth_error(std::move(outcome.error())));
  return std::move(*outcome);
}

}  // namespace

// The refresh threads hold a bare `this`, so they have to be joined before the members are
// destroyed. A second shutdown is harmless: the stop is already requested and the list is empty.
AuthClient::~AuthClient() {
  shutdown();
}

// The stop comes first, so that requests and waiting callers end and the joins below are short.
// The threads are swapped out and joined without threads_mu_: a thread may need session_mu_ to
// finish, and the holder of session_mu_ may be waiting for threads_mu_ in start_refresh_locked, so
// joining under the lock could deadlock.
void AuthClient::shutdown() {
  stop_.request_stop();
  cancel_sign_in();
  std::vector<Runner> threads;
  {
    const std::lock_guard lock(threads_mu_);
    threads.swap(threads_);
  }
  threads.clear();  // joins: each ends at once, its requests stopped
}

// A stop source cannot be reset once fired, so a new one is put in place for the next account.
// Stop callbacks run inside request_stop on this thread, with session_mu_ held, so they must not
// call back into anything that takes that lock.
void AuthClient::end_account_locked() {
  account_stop_.request_stop();
  account_stop_ = std::stop_source();
}

// Forgets the session in memory only; callers follow it with clear_session for the store, still
// under the same lock.
void AuthClient::drop_session_locked() {
  end_account_locked();
  session_.reset();
  ++generation_;
  refresh_.reset();
  unserved_.reset();
  fresh_until_ms_.reset();
}

// Without a stated lifetime the deadline stays empty. access_expires_at is empty then too, so
// hand_out treats the token as fresh until a caller reports it rejected.
void AuthClient::received_locked(std::optional<std::int64_t> expires_in) {
  fresh_until_ms_.reset();
  if (expires_in) fresh_until_ms_ = fresh_until(clock_->since_boot_ms(), *expires_in);
}

// Pairs this computer's clock with the date of the service's answer, if there is an answer, so the
// ID token's times can be judged by either.
TokenClocks AuthClient::token_clocks(
    const std::expected<net::HttpResponse, net::TransportError>& answer) const {
  TokenClocks clocks{clock_->now_secs(), std::nullopt};
  if (answer) clocks.answer = api::answer_date(answer->headers);
  return clocks;
}

// The callback runs under listener_mu_, so once listen() has returned, the former listener is no
// longer being called. It is called without session_mu_, which leaves the listener free to ask
// this client who is signed in.
void AuthClient::tell(const std::function<void(const AuthListener&)>& what) {
  const std::lock_guard lock(listener_mu_);
  what(listener_);
}

void AuthClient::tell_ended() {
  tell([](const AuthListener& l) {
    if (l.ended) l.ended();
  });
}

void AuthClient::listen(AuthListener listener) {
  const std::lock_guard lock(listener_mu_);
  listener_ = std::move(listener);
}

bool AuthClient::renewals_served() const {
  const std::lock_guard lock(session_mu_);
  return !unserved_;
}

namespace {

// What is left of a pause begun at `since_ms`; a clock set back before it ends the pause.
std::chrono::milliseconds pause_left(std::int64_t now_ms, std::int64_t since_ms,
                                     std::chrono::milliseconds pause) {
  // With a pause of 10000 ms begun at 1000, a call at 4000 has 7000 left, one at 11000 has none,
  // and one at 500 has none because elapsed is negative.
  std::int64_t elapsed = 0;
  if (__builtin_sub_overflow(now_ms, since_ms, &elapsed) || elapsed < 0 || elapsed >= pause.count())
    return std::chrono::milliseconds{0};
  return pause - std::chrono::milliseconds{elapsed};
}

}  // namespace

// Empty means there is no pause to wait out: the last renewal went well, or one is running now.
// Zero means the pause is over and the next call that needs a token may ask again.
std::optional<std::chrono::milliseconds> AuthClient::renewal_pause_left() const {
  const std::lock_guard lock(session_mu_);
  if (!unserved_ || refresh_) return std::nullopt;
  return pause_left(clock_->since_boot_ms(), unserved_->since_ms, unserved_->pause);
}

// Renews without waiting for the pause to end, and does nothing unless the last renewal failed.
// The outcome is dropped here; a change in standing reaches the listener from run_refresh.
void AuthClient::renew_now() {
  std::shared_ptr<Refresh> refresh;
  bool ended = false;
  {
    const std::lock_guard lock(session_mu_);
    if (!session_ || !unserved_) return;
    refresh = start_refresh_locked(true, ended);
  }
  if (ended) tell_ended();
  (void)wait_for(refresh);
}

// The caller holds session_mu_ and has checked that session_ is set. The refresh returned may
// already be finished, when no request was worth sending. If `ended` comes back true, the caller
// must call tell_ended after releasing the lock.
std::shared_ptr<AuthClient::Refresh> AuthClient::start_refresh_locked(bool past_pause, bool& ended) {
  if (refresh_) return refresh_;
  auto refresh = std::make_shared<Refresh>();
  // Without a refresh token the session cannot be renewed, so it ends here and the waiting caller
  // gets an empty token.
  if (!session_->refresh_token) {
    drop_session_locked();
    ended = true;
    auto cleared = clear_session();
    refresh->finish(as_request_outcome(cleared ? TokenOutcome(std::nullopt)
                                               : TokenOutcome(std::unexpected(cleared.error()))));
    return refresh;
  }
  // The identity service failed the last renewal a moment ago: it is not asked again before the pause
  // has passed, however many calls want a token meanwhile.
  if (!past_pause && unserved_ &&
      pause_left(clock_->since_boot_ms(), unserved_->since_ms, unserved_->pause).count() > 0) {
    // These callers get the stored failure of the last renewal at once, with no request sent.
    refresh->finish(std::unexpected(unserved_->failure));
    return refresh;
  }
  if (stop_.stop_requested()) {
    refresh->finish(std::unexpected(api::RequestError::network("the launcher is closing")));
    return refresh;
  }
  // Copied before the thread starts and not changed afterwards, so run_refresh can read these
  // fields without session_mu_ while the session itself moves on.
  refresh->generation = generation_;
  refresh->refresh_token = *session_->refresh_token;
  refresh->client_id = session_->client_id;
  refresh->sub = session_->person.sub;
  refresh_ = refresh;
  // Lock order: session_mu_ first, then threads_mu_. Only finished refreshes may be joined here,
  // because a running one still needs session_mu_, which this thread holds.
  const std::lock_guard lock(threads_mu_);
  // An ended refresh's thread has nothing left to do but return: joining it is quick.
  std::erase_if(threads_, [](Runner& runner) { return runner.refresh->done(); });
  try {
    threads_.push_back(Runner{refresh, std::jthread([this, refresh] { run_refresh(refresh); })});
  } catch (const std::system_error&) {
    // Emptied again, or every later call would be handed this failed refresh instead of starting
    // its own.
    refresh_.reset();
    refresh->finish(std::unexpected(api::RequestError::network("no thread for the token refresh")));
  }
  return refresh;
}

// The requests first, with no lock held; then the session is changed under its lock, in the order the
// renewal has always used.
void AuthClient::run_refresh(const std::shared_ptr<Refresh>& refresh) {
  // The request step below has three ends, and the locked part branches on them: a Renewal is
  // applied, an AuthError starts or lengthens the pause, and an empty error ends the session.
  struct Renewal {
    TokenResponse tokens;
    std::optional<Person> named;  // the person the new ID token names, when it came with one
  };
  // The service rotated the refresh token but its ID token is refused only for its times (by every clock
  // it could be judged by): the one sent is spent, so the new one is kept whatever else the renewal gives.
  std::optional<std::string> rotated;
  // No error: the refresh token was refused for good.
  const auto renewal = [&]() -> std::expected<Renewal, std::optional<AuthError>> {
    auto discovery = fetch_discovery();
    if (!discovery) return std::unexpected(std::move(discovery.error()));
    const std::pair<std::string, std::string> fields[] = {
        {"grant_type", "refresh_token"},
        {"refresh_token", refresh->refresh_token},
        {"client_id", refresh->client_id},
    };
    const auto answer = http_->send(form_post(discovery->token_endpoint, fields, stop_.get_token()));
    const TokenClocks clocks = token_clocks(answer);
    auto tokens = read_token_outcome(answer);
    if (!tokens) {
      if (refresh_token_refused(tokens.error())) return std::unexpected(std::nullopt);
      return std::unexpected(tokens.error().into_auth_error());
    }
    Renewal out{std::move(*tokens), std::nullopt};
    if (out.tokens.id_token) {
      const auto claims = verify_id_token(*discovery, *out.tokens.id_token);
      if (!claims) return std::unexpected(claims.error());
      auto named = check_id_token_claims(*claims, discovery->issuer, refresh->client_id, clocks);
      if (!named) {
        // Repeats the check without the times. The rotated token is kept only if everything else
        // holds and the ID token names the session's own person.
        const auto untimed = check_id_token_claims_untimed(*claims, discovery->issuer, refresh->client_id);
        if (untimed && untimed->sub == refresh->sub) rotated = out.tokens.refresh_token;
        return std::unexpected(AuthError::id_token_invalid(std::move(named.error())));
      }
      // A renewal must not turn one person's session into another's.
      if (named->sub != refresh->sub)
        return std::unexpected(AuthError::id_token_invalid(std::string("it names someone else")));
      out.named = std::move(*named);
    }
    return out;
  }();

  TokenOutcome outcome;
  bool ended = false;
  std::optional<bool> served_now;  // set when the identity service's standing changed
  {
    const std::lock_guard lock(session_mu_);
    // After a new sign-in refresh_ may already hold a newer refresh, which has to stay.
    if (refresh_ == refresh) refresh_.reset();
    const bool was_served = !unserved_;
    if (generation_ != refresh->generation || !session_) {
      // Signed out or in again meanwhile: what this refresh brought belongs to no session now.
      outcome = session_ ? session_->access_token : std::optional<std::string>{};
    } else if (!renewal) {
      if (renewal.error()) {
        outcome = std::unexpected(*renewal.error());
        // Each failure in a row doubles the pause up to the longest: a first pause of 10 s with a
        // limit of 60 s gives 10, 20, 40, 60, 60. A success empties unserved_, so the next failure
        // starts from the first pause again.
        const auto pause = unserved_ ? std::min(unserved_->pause * 2, config_.renewal_pause_longest)
                                     : config_.renewal_pause_first;
        unserved_ = Unserved{clock_->since_boot_ms(), pause, request_error_from_auth_error(*renewal.error())};
        if (rotated) {
          session_->refresh_token = std::move(rotated);
          (void)save_locked(*session_);  // a failed save leaves only the spent token for a later start
        }
      } else {
        // Memory and store are cleared under one hold of the lock, so a sign-in that follows
        // cannot have its newly saved session wiped by this clear.
        drop_session_locked();
        ended = true;
        auto cleared = clear_session();
        outcome = cleared ? TokenOutcome(std::nullopt) : TokenOutcome(std::unexpected(cleared.error()));
      }
    } else {
      unserved_.reset();
      const Renewal& fresh = *renewal;
      if (fresh.named) {
        // Claims the new ID token leaves out keep their earlier values.
        if (fresh.named->name) session_->person.name = fresh.named->name;
        if (fresh.named->email) session_->person.email = fresh.named->email;
      }
      // The service need not rotate the refresh token; when it sends none, the one held stays in
      // use.
      if (fresh.tokens.refresh_token) session_->refresh_token = fresh.tokens.refresh_token;
      // Emptied first, so a renewal without a lifetime does not inherit the old token's end.
      session_->access_expires_at.reset();
      if (fresh.tokens.expires_in)
        session_->access_expires_at = expiry(clock_->now_secs(), *fresh.tokens.expires_in);
      session_->access_token = fresh.tokens.access_token;
      received_locked(fresh.tokens.expires_in);
      // A failed save keeps the renewed session in memory; the store keeps the old one.
      if (auto saved = save_locked(*session_); !saved) {
        // The waiting callers get the store's error, but the session in memory already has the new
        // token, so their next call can be given it.
        outcome = std::unexpected(std::move(saved.error()));
      } else {
        outcome = fresh.tokens.access_token;
      }
    }
    // Only a change is told, and not when the session ended, since the listener's ended call
    // covers that.
    if (was_served != !unserved_ && !ended) served_now = !unserved_;
  }
  // Told before the callers have the outcome, so the page hears of the change before any answer it caused.
  tell([&](const AuthListener& l) {
    if (ended && l.ended) l.ended();
    if (served_now && l.served_changed) l.served_changed(*served_now);
  });
  refresh->finish(as_request_outcome(std::move(outcome)));
}

// A caller waits for the refresh a short while at most, and not past the launcher's closing.
std::expected<std::optional<std::string>, api::RequestError> AuthClient::wait_for(
    const std::shared_ptr<Refresh>& refresh) {
  // Running out of time ends only this caller's wait; the refresh goes on and still updates the
  // session. The outcome is tested before the stop, so a result that is already there is returned
  // even while closing.
  std::unique_lock lock(refresh->mu);
  refresh->ended.wait_for(lock, stop_.get_token(), config_.refresh_wait,
                          [&] { return refresh->outcome.has_value(); });
  if (refresh->outcome) return *refresh->outcome;
  if (stop_.stop_requested()) return std::unexpected(api::RequestError::network("the launcher is closing"));
  return std::unexpected(api::RequestError::sign_in("network", "Tarvel ID is taking too long to answer."));
}

// With `sub` the answer is a token of that person or an error, never an empty token. Without it,
// an empty token means nobody is signed in. `rejected` is a token the service turned down, which
// makes its age irrelevant.
std::expected<std::optional<std::string>, api::RequestError> AuthClient::hand_out(
    std::optional<std::string_view> sub, std::optional<std::string_view> rejected) {
  std::shared_ptr<Refresh> refresh;
  bool ended = false;
  {
    const std::lock_guard lock(session_mu_);
    if (sub && (!session_ || session_->person.sub != *sub))
      return std::unexpected(api::RequestError::not_signed_in());
    if (!session_) return std::nullopt;
    if (rejected) {
      // If the held token differs from the rejected one, another caller has renewed it already.
      // Two requests rejected with token A thus cost one refresh: the first brings B, and the
      // second, arriving later, is given B here.
      if (session_->access_token && *session_->access_token != *rejected) return *session_->access_token;
    } else {
      // The since-boot deadline is preferred, as changes to the wall clock do not move it.
      // Otherwise the stored end decides: with an end of 1000 the token is fresh while the clock
      // is below 970. A subtraction that overflows counts as stale, and a token with no end counts
      // as fresh.
      std::int64_t stale_from = 0;
      const bool fresh =
          fresh_until_ms_
              ? clock_->since_boot_ms() < *fresh_until_ms_
              : !session_->access_expires_at ||
                    (!__builtin_sub_overflow(*session_->access_expires_at, kFreshnessMargin, &stale_from) &&
                     stale_from > clock_->now_secs());
      if (fresh && session_->access_token) return *session_->access_token;
    }
    refresh = start_refresh_locked(false, ended);
  }
  if (ended) tell_ended();
  auto outcome = wait_for(refresh);
  if (!sub || !outcome) return outcome;
  // Never the refresh's own answer: someone else may have signed in while it ran. The token is the one
  // the session of `sub` holds now, if it is still theirs.
  const std::lock_guard lock(session_mu_);
  if (!session_ || session_->person.sub != *sub || !session_->access_token)
    return std::unexpected(api::RequestError::not_signed_in());
  return *session_->access_token;
}

std::expected<std::optional<std::string>, api::RequestError> AuthClient::access_token() {
  return hand_out(std::nullopt, std::nullopt);
}

std::expected<std::optional<std::string>, api::RequestError> AuthClient::token_rejected(
    std::string_view rejected) {
  return hand_out(std::nullopt, rejected);
}

std::expected<std::optional<std::string>, api::RequestError> AuthClient::access_token_as(
    std::string_view sub) {
  return hand_out(sub, std::nullopt);
}

std::expected<std::optional<std::string>, api::RequestError> AuthClient::token_rejected_as(
    std::string_view sub, std::string_view rejected) {
  return hand_out(sub, rejected);
}

// The check and the stop token are taken under one lock, so the token belongs to that person's
// current sign-in and fires when it ends.
std::optional<std::stop_token> AuthClient::account_ends(std::string_view sub) const {
  const std::lock_guard lock(session_mu_);
  if (!session_ || session_->person.sub != sub) return std::nullopt;
  return account_stop_.get_token();
}

namespace {

// The token source of one person's requests. It also holds their client's stop, fired when their sign-in
// ends or the launcher closes: every copy of the client shares this source, so the stop lives as long as
// any of them.
class AccountTokens final : public api::TokenSource {
 public:
  // If either stop was requested already, its callback runs right here and the new client starts
  // out stopped.
  AccountTokens(std::shared_ptr<AuthClient> auth, std::string sub, std::stop_token closing,
                std::stop_token ends)
      : auth_(std::move(auth)),
        sub_(std::move(sub)),
        closing_(std::move(closing), Forward{stop_}),
        ended_(std::move(ends), Forward{stop_}) {}
  std::expected<std::optional<std::string>, api::RequestError> access_token() override {
    return auth_->access_token_as(sub_);
  }
  std::expected<std::optional<std::string>, api::RequestError> token_rejected(
      std::string_view rejected) override {
    return auth_->token_rejected_as(sub_, rejected);
  }
  const std::stop_source& stop() const { return stop_; }

 private:
  // Copies of a stop source share one state, so stopping `target` stops stop_.
  struct Forward {
    std::stop_source target;
    void operator()() { target.request_stop(); }
  };
  // Keeps the AuthClient alive as long as any bound client exists, so its destructor cannot be
  // relied on to end these requests; shutdown has to be called for that.
  std::shared_ptr<AuthClient> auth_;
  std::string sub_;
  std::stop_source stop_;  // before the callbacks that fire it
  std::stop_callback<Forward> closing_;
  std::stop_callback<Forward> ended_;
};

}  // namespace

std::shared_ptr<const api::ApiClient> client_for_account(const std::shared_ptr<const api::ApiClient>& shared,
                                                         const std::shared_ptr<AuthClient>& auth,
                                                         std::string_view sub) {
  // Null when either part is missing or `sub` is not the person signed in now.
  if (!shared || !auth) return nullptr;
  auto ends = auth->account_ends(sub);
  if (!ends) return nullptr;
  auto tokens =
      std::make_shared<AccountTokens>(auth, std::string(sub), shared->stop.get_token(), std::move(*ends));
  // A copy, so the shared client keeps its own stop and token source. The stop must be set before
  // `tokens` is moved away below.
  auto bound = std::make_shared<api::ApiClient>(*shared);
  bound->stop = tokens->stop();
  bound->tokens = std::move(tokens);
  return bound;
}

}  // namespace tarvel::auth
