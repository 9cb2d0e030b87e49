/*
 * Builds the pieces of a browser sign-in with PKCE: fresh secrets, the loopback redirect address,
 * the authorization URL and the reading of the callback's query. authorization_url sends the state
 * and nonce as they are but only a hash of the verifier, so the same SignInSecrets object must be
 * kept until the sign-in is finished. The functions share no state, and a broken internal
 * expectation ends the process through internal_fault instead of returning an error.
 */
#include "tarvel/auth/oidc.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/contracts/sha256.hpp"
#include "tarvel/contracts/utf8.hpp"

namespace tarvel::auth {
namespace {

[[noreturn]] void internal_fault(const char* expectation) {
  std::fputs(expectation, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Escapes are gathered as raw bytes and read as UTF-8 only at the end, because one character may
// span several: "%C3%A9" is two bytes but one letter. A "%" without two hex digits after it is
// kept as it stands.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return contracts::utf8_lossy(bytes);
}

}  // namespace

std::string_view default_scopes() {
  return "openid profile email offline_access";
}

std::string random_token(std::size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  std::size_t filled = 0;
  // getrandom can be interrupted or return fewer bytes than asked for, so the loop goes on from
  // what is already filled; otherwise the rest of the token would be zero bytes.
  while (filled < bytes) {
    const ssize_t got = ::getrandom(buffer.data() + filled, bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      internal_fault("the OS random number generator works");
    }
    filled += static_cast<std::size_t>(got);
  }
  return contracts::encoding::encode_base64url(buffer);
}

SignInSecrets SignInSecrets::make() {
  SignInSecrets secrets;
  secrets.code_verifier = random_token(32);
  secrets.state = random_token(32);
  secrets.nonce = random_token(32);
  return secrets;
}

std::string code_challenge(std::string_view code_verifier) {
  contracts::Sha256Hasher hasher;
  hasher.update(code_verifier);
  const auto digest = hasher.finish();
  return contracts::encoding::encode_base64url(digest);
}

std::string redirect_address(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/callback";
}

net::Url authorization_url(const Discovery& discovery, const SignInSecrets& secrets,
                           std::string_view client_id, std::string_view redirect_uri,
                           std::string_view scope) {
  auto url = net::parse_url(discovery.authorization_endpoint);
  // An endpoint that does not parse aborts the process, so the discovery record has to be checked
  // before it gets here.
  if (!url) internal_fault("checked by Discovery::check");
  const std::pair<std::string, std::string> pairs[] = {
      {"response_type", "code"},
      {"client_id", std::string(client_id)},
      {"redirect_uri", std::string(redirect_uri)},
      {"scope", std::string(scope)},
      {"state", secrets.state},
      {"nonce", secrets.nonce},
      {"code_challenge", code_challenge(secrets.code_verifier)},
      {"code_challenge_method", "S256"},
  };
  // A bare "?" is an empty query: the pairs follow it with no "&".
  url->append_query_pairs(pairs);
  return std::move(*url);
}

// The first match wins, and nullopt means the name is absent: "code" and "code=" both give an
// empty string. Splitting comes before decoding, so an escaped "%26" stays inside its value.
std::optional<std::string> parse_callback_query(const net::Url& url, std::string_view name) {
  if (!url.query) return std::nullopt;
  std::string_view rest = *url.query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string_view raw_name = piece.substr(0, eq);
    if (form_decode(raw_name) != name) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace tarvel::auth
