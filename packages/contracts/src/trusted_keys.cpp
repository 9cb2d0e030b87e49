#include "tarvel/contracts/trusted_keys.hpp"

#include <algorithm>

#include "ed25519_verify.hpp"
#include "tarvel/contracts/encoding.hpp"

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

std::span<const TrustedKey> builtin_trusted_keys() {
  // Public halves only; the private halves live with the signing server.
  static const TrustedKey kKeys[] = {
      {"build-2026-1", "cVCm6hIsUXplpgtTihAhkc6ZplFHkpd+Vlj1Yra+10s=", {Purpose::BuildManifest}},
      {"update-2026-1", "v5jWwZb9CtP/r2CuraG8xEHyOXYfsfm/Ek3m2K6pSGU=", {Purpose::LauncherUpdate}},
  };
  return kKeys;
}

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

std::optional<Ed25519PublicKey> decode_public_key(std::string_view text) {
  const auto bytes = encoding::decode_base64(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Ed25519PublicKey key;
  std::ranges::copy(*bytes, key.bytes.begin());
  if (!detail::is_curve_point(key.bytes)) return std::nullopt;
  return key;
}

}  // namespace tarvel::contracts
