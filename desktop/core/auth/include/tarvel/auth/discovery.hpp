#pragma once
// Fetching the issuer's discovery document once per account service and keeping it.

#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "tarvel/auth/auth_error.hpp"
#include "tarvel/auth/records.hpp"
#include "tarvel/net/http_client.hpp"

namespace tarvel::auth {

/// The kept document. `mu` is held across the request, so one slot has at most one discovery request
/// in flight and a caller that waited behind a success gets the kept copy.
struct DiscoverySlot {
  std::timed_mutex mu;
  std::optional<Discovery> kept;  // guarded by mu; filled once, never cleared
};

/// "{issuer without trailing '/'}/.well-known/openid-configuration".
std::string discovery_address(std::string_view issuer);

/// The kept document, or GET it from the issuer, check it and keep it. Failures: AuthConfig (the
/// address fails the server-address rule; nothing sent), Network (no answer, or a non-2xx status),
/// IssuerInvalid (unreadable document, or a failed check). A failure keeps nothing.
/// Blocks the calling thread, also while another caller's request is under way; `stop` ends the request.
std::expected<Discovery, AuthError> fetch_discovery(DiscoverySlot& slot, std::string_view issuer,
                                                    bool allow_http_loopback, const net::HttpClient& http,
                                                    std::stop_token stop = {});

/// The same, for a caller that already holds `slot.mu` (`lock` owns it).
std::expected<Discovery, AuthError> fetch_discovery_locked(DiscoverySlot& slot,
                                                           const std::unique_lock<std::timed_mutex>& lock,
                                                           std::string_view issuer, bool allow_http_loopback,
                                                           const net::HttpClient& http,
                                                           std::stop_token stop = {});

}  // namespace tarvel::auth
