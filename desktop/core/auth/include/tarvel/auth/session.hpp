#pragma once
// One sign-in as it survives a restart: who is signed in and the tokens obtained for them, kept as
// compact JSON text by a token store.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarvel/auth/person.hpp"
#include "tarvel/json/read_error.hpp"
#include "tarvel/json/record.hpp"

namespace tarvel::auth {

struct Session {
  Person person{};
  std::string client_id{};
  std::optional<std::string> refresh_token{};
  std::optional<std::string> access_token{};
  std::optional<std::int64_t> access_expires_at{};  // Unix seconds

  /// {"person":{...},"clientId":..,"refreshToken":..,"accessToken":..,"accessExpiresAt":..}, every key
  /// written, null for an absent value.
  std::string to_json_text() const;
  /// The text a store keeps: `to_json_text()` when it is at most 2000 bytes, else the same without the
  /// access token and its expiry (a refresh gets them again after a restart).
  std::string stored_text() const;
  /// Object or array form; duplicate, missing and mistyped members fail with the reader's text.
  static std::expected<Session, json::JsonReadError> from_json_text(std::string_view text);

  bool operator==(const Session&) const = default;
};

constexpr auto describe(json::Tag<Session>) {
  using json::field;
  return json::record<Session>("Session", field<&Session::person>("person"),
                               field<&Session::client_id>("clientId"),
                               field<&Session::refresh_token>("refreshToken"),
                               field<&Session::access_token>("accessToken", json::kMayBeLeftOff),
                               field<&Session::access_expires_at>("accessExpiresAt", json::kMayBeLeftOff));
}

}  // namespace tarvel::auth
