/*
 * Turns what the identity service sends into typed records and judges them. The describe overloads
 * map JSON names to fields, and the read functions parse a body by them. read_token_outcome sorts
 * the result of a token request into a TokenResponse or a TokenFailure, which into_auth_error can
 * turn into an AuthError. Parsing and judging a Discovery are separate steps: read_discovery
 * accepts any addresses, so check_discovery has to pass before they are used.
 */
#include "tarvel/auth/records.hpp"

#include <string>
#include <utility>

#include "tarvel/api/client.hpp"
#include "tarvel/api/request_error.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/json/record.hpp"
#include "tarvel/net/url.hpp"

namespace tarvel::auth {

// The revocation endpoint and the method list may be missing: check_discovery then skips its
// checks on them, and revoke_tokens sends nothing without an endpoint.
constexpr auto describe(json::Tag<Discovery>) {
  using json::field;
  return json::record<Discovery>(
      "Discovery", field<&Discovery::issuer>("issuer"),
      field<&Discovery::authorization_endpoint>("authorization_endpoint"),
      field<&Discovery::token_endpoint>("token_endpoint"), field<&Discovery::jwks_uri>("jwks_uri"),
      field<&Discovery::revocation_endpoint>("revocation_endpoint", json::kMayBeLeftOff),
      field<&Discovery::code_challenge_methods_supported>("code_challenge_methods_supported",
                                                          json::kMayBeLeftOff));
}

constexpr auto describe(json::Tag<Jwk>) {
  using json::field;
  constexpr unsigned kOpt = json::kMayBeLeftOff;
  return json::record<Jwk>("Jwk", field<&Jwk::kty>("kty", json::kDefaulted | kOpt),
                           field<&Jwk::kid>("kid", kOpt), field<&Jwk::alg>("alg", kOpt),
                           field<&Jwk::use>("use", kOpt), field<&Jwk::crv>("crv", kOpt),
                           field<&Jwk::n>("n", kOpt), field<&Jwk::e>("e", kOpt), field<&Jwk::x>("x", kOpt),
                           field<&Jwk::y>("y", kOpt));
}

constexpr auto describe(json::Tag<Jwks>) {
  return json::record<Jwks>("Jwks", json::field<&Jwks::keys>("keys", json::kDefaulted | json::kMayBeLeftOff));
}

// Only access_token is required; a 2xx body without it ends in read_token_outcome as an unreadable
// answer.
constexpr auto describe(json::Tag<TokenResponse>) {
  using json::field;
  return json::record<TokenResponse>(
      "TokenResponse", field<&TokenResponse::access_token>("access_token"),
      field<&TokenResponse::expires_in>("expires_in", json::kMayBeLeftOff),
      field<&TokenResponse::refresh_token>("refresh_token", json::kMayBeLeftOff),
      field<&TokenResponse::id_token>("id_token", json::kMayBeLeftOff));
}

constexpr auto describe(json::Tag<TokenError>) {
  using json::field;
  return json::record<TokenError>(
      "TokenError", field<&TokenError::error>("error", json::kDefaulted | json::kMayBeLeftOff),
      field<&TokenError::error_description>("error_description", json::kMayBeLeftOff));
}

std::string TokenError::describe() const {
  if (!error_description) return error;
  return error + " (" + *error_description + ")";
}

std::expected<Discovery, json::JsonReadError> read_discovery(std::string_view body) {
  return json::from_json_text<Discovery>(body);
}
std::expected<Jwks, json::JsonReadError> read_jwks(std::string_view body) {
  return json::from_json_text<Jwks>(body);
}
std::expected<TokenResponse, json::JsonReadError> read_token_response(std::string_view body) {
  return json::from_json_text<TokenResponse>(body);
}
std::expected<TokenError, json::JsonReadError> read_token_error(std::string_view body) {
  return json::from_json_text<TokenError>(body);
}

// An OAuth failure leaves text empty, so its message is built from the record. It ends as
// token_refused just like Refused, with the OAuth error code only inside the message, so code that
// acts on that code has to look at the TokenFailure first.
AuthError TokenFailure::into_auth_error() const {
  switch (kind) {
    case Kind::Network:
      return AuthError::network(text);
    case Kind::Refused:
      return AuthError::token_refused(text);
    case Kind::OAuth:
      break;
  }
  return AuthError::token_refused(oauth.describe());
}

// A 503 or 429 is Network even when its body says "invalid_grant"; a 400 with that body is OAuth
// and carries the record; a 404 with a page of HTML is Refused, with only the status in its text.
std::expected<TokenResponse, TokenFailure> read_token_outcome(
    const std::expected<net::HttpResponse, net::TransportError>& outcome) {
  if (!outcome) {
    return std::unexpected(
        TokenFailure{TokenFailure::Kind::Network, {}, api::network_error_text(outcome.error())});
  }
  const auto status = outcome->status;
  if (status >= 200 && status <= 299) {
    auto response = read_token_response(outcome->body);
    if (!response) {
      return std::unexpected(TokenFailure{TokenFailure::Kind::Refused, {}, "an unreadable token answer"});
    }
    return std::move(*response);
  }
  // An overloaded or failing service refuses nothing, whatever record it sends along: the sign-in stands
  // and is renewed once it answers again.
  const bool overloaded = (status >= 500 && status <= 599) || status == 429;
  // The error field may be left off, so a JSON object without one can parse too; the check for an
  // empty error sends it on to the plain status message.
  if (auto refusal = read_token_error(outcome->body); !overloaded && refusal && !refusal->error.empty()) {
    return std::unexpected(TokenFailure{TokenFailure::Kind::OAuth, std::move(*refusal), {}});
  }
  const auto kind = overloaded ? TokenFailure::Kind::Network : TokenFailure::Kind::Refused;
  return std::unexpected(TokenFailure{kind, {}, "Tarvel ID answered " + std::to_string(status)});
}

namespace {

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return 0;
}

std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

// Default ports are filled in, so https without a port equals https with port 443 but not with
// 8443. Only url goes through check_server_url; other must then equal it in scheme, host and port.
// An address that does not parse matches nothing.
bool same_origin(std::string_view url, std::string_view other, bool allow_http_loopback) {
  const auto a = net::parse_url(url);
  const auto b = net::parse_url(other);
  if (!a || !b) return false;
  if (!api::check_server_url(url, allow_http_loopback)) return false;
  // Only special schemes have a tuple origin; the others are opaque and match nothing.
  if (!a->is_special() || !b->is_special() || !a->host || !b->host) return false;
  return a->scheme == b->scheme && *a->host == *b->host &&
         a->port.value_or(default_port(a->scheme)) == b->port.value_or(default_port(b->scheme));
}

std::expected<void, std::string> check_discovery(const Discovery& discovery, std::string_view issuer,
                                                 bool allow_http_loopback) {
  // Trailing slashes are dropped on both sides, so an issuer configured with a final "/" matches
  // one without; any other difference, letter case included, is refused.
  if (trim_slashes(discovery.issuer) != trim_slashes(issuer)) {
    return std::unexpected("the issuer calls itself " + discovery.issuer + " instead of " +
                           std::string(issuer));
  }
  const std::pair<const std::string*, std::string_view> endpoints[] = {
      {&discovery.authorization_endpoint, "authorization"},
      {&discovery.token_endpoint, "token"},
      {&discovery.jwks_uri, "key set"},
  };
  for (const auto& [address, name] : endpoints) {
    if (!api::check_server_url(*address, allow_http_loopback)) {
      return std::unexpected("the issuer's " + std::string(name) + " endpoint is not an https URL");
    }
  }
  if (discovery.revocation_endpoint &&
      !api::check_server_url(*discovery.revocation_endpoint, allow_http_loopback)) {
    return std::unexpected(std::string("the issuer's revocation endpoint is not an https URL"));
  }
  // Only the sign-in page is tied to the issuer's origin; the token, key set and revocation
  // endpoints may be on another host as long as check_server_url accepts them.
  if (!same_origin(discovery.authorization_endpoint, issuer, allow_http_loopback)) {
    return std::unexpected(std::string("the issuer's sign-in page is not on the issuer's own site"));
  }
  // A missing list is accepted, but a list that is there must name S256, the method
  // authorization_url sends: one with only "plain" is refused, and so is an empty one.
  if (const auto& methods = discovery.code_challenge_methods_supported) {
    bool s256 = false;
    for (const auto& method : *methods) s256 = s256 || method == "S256";
    if (!s256) return std::unexpected(std::string("the issuer does not support PKCE with S256"));
  }
  return {};
}

}  // namespace tarvel::auth
