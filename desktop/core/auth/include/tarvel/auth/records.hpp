#pragma once
// The records read from the identity service's answers (snake_case names, as the service writes them),
// the text of a refused token request, and how a failed token request becomes an account error.
//
// Every reader takes the whole body: one object (or the positional array form) and then only blanks.
// A listed member given twice, a required member missing or any value of the wrong type makes the
// whole record unreadable; other members are skipped.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/auth/auth_error.hpp"
#include "tarvel/json/read_error.hpp"
#include "tarvel/net/http_client.hpp"

namespace tarvel::auth {

/// The issuer's discovery document.
struct Discovery {
  std::string issuer{};
  std::string authorization_endpoint{};
  std::string token_endpoint{};
  std::string jwks_uri{};
  std::optional<std::string> revocation_endpoint{};
  std::optional<std::vector<std::string>> code_challenge_methods_supported{};

  bool operator==(const Discovery&) const = default;
};

/// One key of the issuer's key set, every member as given (nothing decoded here).
struct Jwk {
  std::string kty{};  // empty when absent
  std::optional<std::string> kid{};
  std::optional<std::string> alg{};
  std::optional<std::string> use{};
  std::optional<std::string> crv{};
  std::optional<std::string> n{};
  std::optional<std::string> e{};
  std::optional<std::string> x{};
  std::optional<std::string> y{};

  bool operator==(const Jwk&) const = default;
};

/// The issuer's key set; `keys` is empty when absent.
struct Jwks {
  std::vector<Jwk> keys{};

  bool operator==(const Jwks&) const = default;
};

/// A successful token answer. `expires_in` is any 64-bit integer, negative included; 3600.0 is unreadable.
struct TokenResponse {
  std::string access_token{};
  std::optional<std::int64_t> expires_in{};
  std::optional<std::string> refresh_token{};
  std::optional<std::string> id_token{};

  bool operator==(const TokenResponse&) const = default;
};

/// The OAuth error record of a refused token request.
struct TokenError {
  std::string error{};
  std::optional<std::string> error_description{};

  /// "error" alone, or "error (description)" (also for an empty description).
  std::string describe() const;

  bool operator==(const TokenError&) const = default;
};

std::expected<Discovery, json::JsonReadError> read_discovery(std::string_view body);
std::expected<Jwks, json::JsonReadError> read_jwks(std::string_view body);
std::expected<TokenResponse, json::JsonReadError> read_token_response(std::string_view body);
std::expected<TokenError, json::JsonReadError> read_token_error(std::string_view body);

/// How a request to the token endpoint failed.
struct TokenFailure {
  enum class Kind : std::uint8_t {
    OAuth,    // refused with an OAuth error record whose `error` is not empty
    Network,  // no answer, or a 5xx or 429 (with or without such a record)
    Refused,  // anything else
  };
  Kind kind = Kind::Refused;
  TokenError oauth{};  // for OAuth
  std::string text{};  // for Network and Refused

  /// Network -> Network, Refused -> TokenRefused with the text, OAuth -> TokenRefused with describe().
  AuthError into_auth_error() const;
};

/// Reads the token endpoint's outcome: a 2xx whose body is a TokenResponse, or the failure by its kind
/// (a 2xx with an unreadable body is Refused "an unreadable token answer"; a 5xx or 429 is Network
/// "Tarvel ID answered {status}" whatever its body, an OAuth error record included).
std::expected<TokenResponse, TokenFailure> read_token_outcome(
    const std::expected<net::HttpResponse, net::TransportError>& outcome);

/// Whether the two addresses share scheme, host and port (default ports filled in); `url` must also
/// pass the server-address rule. False when either does not parse.
bool same_origin(std::string_view url, std::string_view other, bool allow_http_loopback);

/// Checks the document against the configured issuer; the first failing check's text.
std::expected<void, std::string> check_discovery(const Discovery& discovery, std::string_view issuer,
                                                 bool allow_http_loopback);

}  // namespace tarvel::auth
