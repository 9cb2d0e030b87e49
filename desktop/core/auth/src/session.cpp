/*
 * Writes a Session as JSON and reads it back, with a shorter form for storage.
 */
#include "tarvel/auth/session.hpp"

#include "tarvel/json/codec.hpp"

namespace tarvel::auth {

namespace {
constexpr std::size_t kMaxStoredBytes = 2000;  // bytes, not characters: the keyring entry's practical limit
}

std::string Session::to_json_text() const {
  return json::to_compact_text(*this);
}

// A text of exactly 2000 bytes is kept whole; above that the access token goes together with its
// expiry, while any refresh token stays for a later renewal.
std::string Session::stored_text() const {
  std::string text = to_json_text();
  if (text.size() <= kMaxStoredBytes) return text;
  Session slim = *this;
  slim.access_token.reset();
  slim.access_expires_at.reset();
  return slim.to_json_text();
}

std::expected<Session, json::JsonReadError> Session::from_json_text(std::string_view text) {
  return json::from_json_text<Session>(text);
}

}  // namespace tarvel::auth
