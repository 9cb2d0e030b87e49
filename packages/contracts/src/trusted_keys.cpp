/*
 * Holds the public keys used to check signatures and selects them by purpose. Keys come from the
 * built-in table or from JSON text, and stay as base64 until keys_for_purpose decodes the ones
 * that serve the requested purpose. Its result maps each key id to a decoded key.
 */
#include "tarvel/contracts/trusted_keys.hpp"

#include <algorithm>

#include "ed25519_verify.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/contracts/json_value.hpp"

namespace tarvel::contracts {

std::string_view purpose_text(Purpose purpose) {
  switch (purpose) {
    case Purpose::BuildManifest:
      return "build-manifest";
    case Purpose::LauncherUpdate:
      return "launcher-update";
  }
  return "build-manifest";
}

// The span points into a static array, so it stays valid after the call returns.
std::span<const TrustedKey> builtin_trusted_keys() {
  // Public halves only; the private halves live with the signing server.
  static const TrustedKey kKeys[] = {
      {"build-2026-1", "cVCm6hIsUXplpgtTihAhkc6ZplFHkpd+Vlj1Yra+10s=", {Purpose::BuildManifest}},
      {"update-2026-1", "v5jWwZb9CtP/r2CuraG8xEHyOXYfsfm/Ek3m2K6pSGU=", {Purpose::LauncherUpdate}},
  };
  return kKeys;
}

// A key whose text does not decode is left out without an error. When two usable keys share a kid,
// the later one replaces the earlier.
TrustedKeyMap keys_for_purpose(std::span<const TrustedKey> keys, Purpose purpose) {
  TrustedKeyMap map;
  for (const auto& key : keys) {
    if (std::ranges::find(key.purposes, purpose) == key.purposes.end()) continue;
    const auto decoded = decode_public_key(key.key);
    if (!decoded) continue;
    map.insert_or_assign(key.kid, *decoded);
  }
  return map;
}

TrustedKeyMap trusted_keys_for(Purpose purpose) {
  return keys_for_purpose(builtin_trusted_keys(), purpose);
}

// All or nothing: one malformed entry refuses the whole text. Other members of an entry are
// ignored, and the key text is not decoded here, so a bad key only shows up as absent from
// keys_for_purpose.
std::optional<std::vector<TrustedKey>> read_trusted_keys_json(std::string_view text) {
  const auto value = parse_json_value(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<TrustedKey> keys;
  for (const auto& entry : *value) {
    if (!entry.is_object()) return std::nullopt;
    const auto kid = entry.find("kid");
    const auto key = entry.find("key");
    const auto purposes = entry.find("purposes");
    if (kid == entry.end() || !kid->is_string() || key == entry.end() || !key->is_string() ||
        purposes == entry.end() || !purposes->is_array()) {
      return std::nullopt;
    }
    TrustedKey trusted{kid->get<std::string>(), key->get<std::string>(), {}};
    for (const auto& purpose : *purposes) {
      std::string_view name;
      // A purpose that is not a string leaves the name empty, which matches neither text and so
      // refuses the list like an unknown purpose.
      if (purpose.is_string()) name = purpose.get_ref<const std::string&>();
      if (name == purpose_text(Purpose::BuildManifest)) {
        trusted.purposes.push_back(Purpose::BuildManifest);
      } else if (name == purpose_text(Purpose::LauncherUpdate)) {
        trusted.purposes.push_back(Purpose::LauncherUpdate);
      } else {
        return std::nullopt;
      }
    }
    keys.push_back(std::move(trusted));
  }
  return keys;
}

std::optional<Ed25519PublicKey> decode_public_key(std::string_view text) {
  const auto bytes = encoding::decode_base64(text);
  // The size must be settled before the copy below, which has no bound of its own.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Ed25519PublicKey key;
  std::ranges::copy(*bytes, key.bytes.begin());
  // Having 32 bytes is not enough; they must also encode a point on the curve.
  if (!detail::is_curve_point(key.bytes)) return std::nullopt;
  return key;
}

}  // namespace tarvel::contracts
