#pragma once
// Telling the identity service at sign-out that the ended sign-in's tokens are no longer wanted.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "tarvel/auth/discovery.hpp"

namespace tarvel::auth {

/// What revocation needs of the ended session.
struct RevokedTokens {
  std::string client_id{};
  std::optional<std::string> refresh_token{};
  std::optional<std::string> access_token{};
};

/// Best effort, reports nothing: gets the discovery document through `slot` (kept or fetched), and when
/// it names a revocation endpoint POSTs token, token_type_hint, client_id for the refresh token and then
/// the access token, each only when present, ignoring every answer and failure. Every request gets the
/// time left until `deadline` as its time-out, so the call ends by then (plus the client's own set-up),
/// or at once when `stop` is requested.
void revoke_tokens(DiscoverySlot& slot, std::string_view issuer, bool allow_http_loopback,
                   const RevokedTokens& tokens, std::chrono::steady_clock::time_point deadline,
                   std::stop_token stop = {});

}  // namespace tarvel::auth
