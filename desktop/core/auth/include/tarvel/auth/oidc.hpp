#pragma once
// The browser-facing pieces of a sign-in: the attempt's one-time secrets, the PKCE challenge, the
// loopback redirect address, the authorization URL and the reader of the redirect's query.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarvel/auth/records.hpp"
#include "tarvel/net/url.hpp"

namespace tarvel::auth {

/// The scopes asked for when neither the settings nor the server name any.
std::string_view default_scopes();

/// `bytes` random bytes from the operating system, in unpadded base64url (43 characters for 32).
/// Stops the process ("the OS random number generator works") when the system gives none.
std::string random_token(std::size_t bytes);

/// Made fresh for each sign-in attempt; never written anywhere.
struct SignInSecrets {
  std::string code_verifier{};
  std::string state{};
  std::string nonce{};

  /// Three random tokens of 32 bytes, in field order.
  static SignInSecrets make();
};

/// BASE64URL(SHA-256(verifier)), unpadded.
std::string code_challenge(std::string_view code_verifier);

/// "http://127.0.0.1:{port}/callback".
std::string redirect_address(std::uint16_t port);

/// The checked authorization endpoint with the eight sign-in parameters appended to its query (after a
/// query it has, and before its fragment). Stops the process ("checked by Discovery::check") for an
/// endpoint that does not parse, which a checked document cannot hold.
net::Url authorization_url(const Discovery& discovery, const SignInSecrets& secrets,
                           std::string_view client_id, std::string_view redirect_uri, std::string_view scope);

/// The form-decoded value of the first query pair whose decoded name is `name`; none when there is
/// none. Never fails: a bad escape stays as it is, bad UTF-8 becomes U+FFFD.
std::optional<std::string> parse_callback_query(const net::Url& url, std::string_view name);

}  // namespace tarvel::auth
