#pragma once
// A fake identity service on the kit's HttpServer: discovery, authorize, token (code and refresh
// grants), key set and revocation, checking what a careful service checks. Faults are scripted by
// queueing answers on `server()` (queued answers win over the routes below), e.g. a hanging token
// endpoint: server().enqueue("POST", "/token", Answer{.delay = kForever}).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvel/testing/http_server.hpp"
#include "tarvel/testing/id_token_minter.hpp"

namespace tarvel::testing {

/// The fields of a form body or query, in order, decoded.
std::vector<std::pair<std::string, std::string>> form_fields(std::string_view text);

/// The first field of that name, or none.
std::optional<std::string> form_field(const std::vector<std::pair<std::string, std::string>>& fields,
                                      std::string_view name);

/// Who signs in at the fake.
struct FakeUser {
  std::string sub = "user-1";
  std::optional<std::string> name = "Ada";
  std::optional<std::string> email = "ada@example.test";
};

/// One logged request with its form fields (body for POST, query for GET).
struct ProviderRequest {
  std::string method{};
  std::string path{};
  std::vector<std::pair<std::string, std::string>> fields{};
  std::string body{};
  Headers headers{};
};

/// What the token endpoint's handler knows when it makes an ID token.
struct TokenContext {
  std::string grant_type{};            // "authorization_code" or "refresh_token"
  std::optional<std::string> nonce{};  // the authorize request's nonce (code grant)
  std::string client_id{};
};

/// Routes: GET /.well-known/openid-configuration, GET /authorize (client id, loopback redirect, S256 and
/// a state required), POST /token, GET /jwks, POST /revoke.
/// Thread-safe; handlers run on the server's connection threads.
class FakeOpenIdProvider {
 public:
  /// TLS with `authority`, issuer = server's base URL, client id `client_id`.
  FakeOpenIdProvider(const TestAuthority& authority, std::string client_id);
  ~FakeOpenIdProvider();

  HttpServer& server();
  [[nodiscard]] const HttpServer& server() const;
  [[nodiscard]] std::string issuer() const;
  [[nodiscard]] const std::string& client_id() const;
  [[nodiscard]] const IdTokenMinter& minter() const;

  /// The discovery document as served; starts with every endpoint of this server.
  [[nodiscard]] std::string discovery() const;
  void set_discovery(std::string document);
  /// Replaces (or with none, removes) one member; `json_value` is JSON text.
  void set_discovery_member(const std::string& name, std::optional<std::string> json_value);

  /// The key set served at /jwks; starts as the minter's three keys.
  void set_jwks(std::string document);
  /// ID tokens are signed by the minter's key of `alg` (RS256 until set), and the key set holds only
  /// that key.
  void use_only_key(JwsAlg alg);

  /// The next authorize requests redirect with this error (and description) instead of a code.
  void script_authorize_error(std::string error, std::optional<std::string> description);

  /// Who signs in, and the ID token's times (Unix seconds; none: the real clock).
  void set_user(FakeUser user);
  void set_token_time(std::optional<std::int64_t> now);
  /// The service's own time in the Date header of every route's answer (Unix seconds; none: the ID
  /// token's time above); with `send` false, answers carry no Date at all.
  void set_date(std::optional<std::int64_t> secs);
  /// The Date header's text as it is (an unreadable one, say), over `set_date`; none: back to that.
  void set_date_text(std::optional<std::string> text);
  void set_send_date(bool send);
  /// Lifetime given in "expires_in"; none leaves the member out.
  void set_expires_in(std::optional<std::int64_t> seconds);
  /// Refresh grants hand out a new refresh token and forget the old one.
  void set_rotate_refresh_tokens(bool rotate);
  /// Replaces the ID token the token endpoint hands out (none: no id_token member at all).
  void set_id_token_maker(std::function<std::optional<std::string>(const TokenContext&)> maker);
  /// The ID token the default maker would hand out: RS256, iss, aud, sub, times, nonce when known.
  [[nodiscard]] std::string default_id_token(const TokenContext& context) const;

  /// Each answer of the routes above waits `delay(request)` before it is sent (a slow service); queued
  /// answers keep their own. None: no wait.
  void set_answer_delay(std::function<std::chrono::milliseconds(const Request&)> delay);
  /// A refresh token the token endpoint accepts (as if handed out earlier).
  void add_refresh_token(std::string token);
  /// Access and refresh tokens handed out so far, in order.
  [[nodiscard]] std::vector<std::string> issued_access_tokens() const;
  [[nodiscard]] std::vector<std::string> issued_refresh_tokens() const;

  /// Every request so far with its form fields in order.
  [[nodiscard]] std::vector<ProviderRequest> log() const;
  [[nodiscard]] std::vector<ProviderRequest> log_of(std::string_view path) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  HttpServer server_;
};

}  // namespace tarvel::testing
