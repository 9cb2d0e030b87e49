// Sub-commands for the sign-in request: the authorization URL and the redirect query reader.
#include <charconv>
#include <string>

#include "probe.hpp"
#include "tarvel/auth/oidc.hpp"
#include "tarvel/net/url.hpp"

namespace tarvel::probe {
namespace {

int auth_url(std::span<const std::string_view> args) {
  if (args.size() != 6 && args.size() != 7) return usage_error("auth-url");
  std::uint16_t port = 0;
  // Reading into a 16-bit number makes 65536 and above a range error. "80x" stops early without an
  // error, so the end pointer must be compared as well.
  const auto [end, ec] = std::from_chars(args[2].data(), args[2].data() + args[2].size(), port);
  if (ec != std::errc() || end != args[2].data() + args[2].size()) return usage_error("auth-url");
  auth::Discovery discovery;
  discovery.authorization_endpoint = std::string(args[0]);
  // An endpoint that does not parse is printed as an answer with return value 0, while a bad port
  // is wrong use.
  if (!net::parse_url(discovery.authorization_endpoint)) {
    print_line(R"({"error":"the endpoint is not a URL"})");
    return 0;
  }
  // The initializer takes verifier, state, nonce, while the command line gives state, nonce,
  // verifier. All three are strings, so a swapped pair would still compile.
  const auth::SignInSecrets secrets{std::string(args[5]), std::string(args[3]), std::string(args[4])};
  // The default applies only when SCOPE is left out; an empty seventh argument is passed on as an
  // empty scope.
  const std::string_view scope = args.size() == 7 ? args[6] : auth::default_scopes();
  const auto url = auth::authorization_url(discovery, secrets, args[1], auth::redirect_address(port), scope);
  print_line("{\"url\":" + json_string(url.href()) + "}");
  return 0;
}

int callback_query(std::span<const std::string_view> args) {
  if (args.size() != 2) return usage_error("callback-query");
  // The reader works on a parsed URL, so the bare query is put behind a fixed loopback address
  // first.
  const auto url = net::parse_url("http://127.0.0.1/callback?" + std::string(args[0]));
  if (!url) return usage_error("callback-query");
  const auto value = auth::parse_callback_query(*url, args[1]);
  // A name that is present with an empty value prints "", and a name that is not found prints
  // null.
  print_line("{\"value\":" + (value ? json_string(*value) : std::string("null")) + "}");
  return 0;
}

const Registration kAuthUrl{"auth-url",
                            "ENDPOINT CLIENT_ID PORT STATE NONCE VERIFIER [SCOPE]  (prints {\"url\": the "
                            "authorization URL}; SCOPE defaults to the launcher's scopes)",
                            &auth_url};
const Registration kCallbackQuery{
    "callback-query", "QUERY NAME  (prints {\"value\": the first decoded value of NAME, or null})",
    &callback_query};

}  // namespace
}  // namespace tarvel::probe
