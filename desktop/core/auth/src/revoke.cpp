/*
 * Asks the identity service to revoke a session's tokens, as far as that can be done before a
 * deadline. The endpoint comes from the kept Discovery or from a fetch begun under the slot's
 * lock; that lock is released before any token is sent, so a slow revocation does not hold up
 * others who need the slot. Nothing is reported back: a time-out, a stop request, a failed fetch
 * or a missing endpoint just ends the work.
 */
#include "tarvel/auth/revoke.hpp"

#include <utility>
#include <vector>

#include "tarvel/api/client.hpp"
#include "tarvel/net/url.hpp"

namespace tarvel::auth {
namespace {

// A client whose whole-request time-out is what is left of the deadline; none once it has passed.
std::shared_ptr<const net::HttpClient> client_until(std::chrono::steady_clock::time_point deadline,
                                                    bool allow_http_loopback) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The cast cuts off fractions, so less than one millisecond left counts as none.
  if (left.count() <= 0) return nullptr;
  return api::build_http_client(left, allow_http_loopback);
}

}  // namespace

void revoke_tokens(DiscoverySlot& slot, std::string_view issuer, bool allow_http_loopback,
                   const RevokedTokens& tokens, std::chrono::steady_clock::time_point deadline,
                   std::stop_token stop) {
  std::optional<Discovery> discovery;
  {
    // Waiting for the slot counts against the deadline too: give up rather than outlive it.
    std::unique_lock lock(slot.mu, std::defer_lock);
    if (!lock.try_lock_until(deadline) || stop.stop_requested()) return;
    if (slot.kept) {
      discovery = slot.kept;
    } else {
      const auto http = client_until(deadline, allow_http_loopback);
      if (!http) return;
      auto fetched = fetch_discovery_locked(slot, lock, issuer, allow_http_loopback, *http, stop);
      if (!fetched) return;
      discovery = std::move(*fetched);
    }
  }
  if (!discovery->revocation_endpoint) return;
  const std::pair<const std::optional<std::string>*, const char*> order[] = {
      {&tokens.refresh_token, "refresh_token"},
      {&tokens.access_token, "access_token"},
  };
  for (const auto& [token, hint] : order) {
    if (!*token) continue;
    // Each token gets a new client because the time left shrinks: if 5 s remain and the first
    // request takes 3 s, the second gets about 2 s. The refresh token goes first, so it is the
    // access token that misses out when time runs short.
    const auto http = client_until(deadline, allow_http_loopback);
    if (!http || stop.stop_requested()) return;
    const std::pair<std::string, std::string> fields[] = {
        {"token", **token}, {"token_type_hint", hint}, {"client_id", tokens.client_id}};
    net::HttpRequest request;
    request.method = "POST";
    request.url = *discovery->revocation_endpoint;
    request.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}};
    request.body = net::form_urlencode(fields);
    request.stop = stop;
    (void)http->send(request);  // every answer and failure is ignored
  }
}

}  // namespace tarvel::auth
