/*
 * Gets an issuer's OpenID Connect discovery document over HTTP and keeps the first one that passes
 * its checks in a slot the caller owns. The slot's mutex is held through the request, so callers
 * arriving together wait and then find the kept copy. Failures are not kept: the next call asks
 * again.
 */
#include "tarvel/auth/discovery.hpp"

#include <cstdlib>

#include "tarvel/api/client.hpp"
#include "tarvel/api/request_error.hpp"

namespace tarvel::auth {

// Strips all trailing slashes, so "a", "a/" and "a//" give the same address.
std::string discovery_address(std::string_view issuer) {
  while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  return std::string(issuer) + "/.well-known/openid-configuration";
}

std::expected<Discovery, AuthError> fetch_discovery(DiscoverySlot& slot, std::string_view issuer,
                                                    bool allow_http_loopback, const net::HttpClient& http,
                                                    std::stop_token stop) {
  std::unique_lock lock(slot.mu);
  return fetch_discovery_locked(slot, lock, issuer, allow_http_loopback, http, std::move(stop));
}

std::expected<Discovery, AuthError> fetch_discovery_locked(DiscoverySlot& slot,
                                                           const std::unique_lock<std::timed_mutex>& lock,
                                                           std::string_view issuer, bool allow_http_loopback,
                                                           const net::HttpClient& http,
                                                           std::stop_token stop) {
  // The lock is passed as proof that the caller holds this slot's mutex, not another's.
  if (!lock.owns_lock() || lock.mutex() != &slot.mu) std::abort();  // a caller's bug, never input
  // The issuer isn't compared here, so one slot must serve one issuer.
  if (slot.kept) return *slot.kept;
  const std::string address = discovery_address(issuer);
  // Checked before sending, so a refused address gets no request.
  if (!api::check_server_url(address, allow_http_loopback)) {
    return std::unexpected(AuthError::auth_config("The Tarvel ID address must start with https://."));
  }
  net::HttpRequest request;
  request.url = address;
  request.stop = std::move(stop);
  const auto answer = http.send(request);
  if (!answer) return std::unexpected(AuthError::network(api::network_error_text(answer.error())));
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(AuthError::network("Tarvel ID answered " + std::to_string(answer->status)));
  }
  auto discovery = read_discovery(answer->body);
  if (!discovery) return std::unexpected(AuthError::issuer_invalid("an unreadable answer"));
  // Compared with the issuer as passed, not the trimmed form.
  if (auto checked = check_discovery(*discovery, issuer, allow_http_loopback); !checked) {
    return std::unexpected(AuthError::issuer_invalid(std::move(checked.error())));
  }
  slot.kept = *discovery;
  return std::move(*discovery);
}

}  // namespace tarvel::auth
