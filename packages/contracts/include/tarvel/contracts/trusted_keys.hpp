#pragma once
// The keys the launcher trusts to sign its documents, and the purposes each key may sign.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::contracts {

/// What an envelope is signed for.
enum class Purpose { BuildManifest, LauncherUpdate };

/// "build-manifest" or "launcher-update": the text an envelope names, signs and error messages show.
std::string_view purpose_text(Purpose purpose);

/// A decoded Ed25519 public key (RFC 8032 encoding) known to name a point of the curve.
struct Ed25519PublicKey {
  std::array<std::uint8_t, 32> bytes{};
  bool operator==(const Ed25519PublicKey&) const = default;
};

/// A trust anchor: `key` is the 32-byte public key in padded standard base64 (44 characters).
struct TrustedKey {
  std::string kid;
  std::string key;
  std::vector<Purpose> purposes;
};

/// kid -> public key, holding the usable keys of one purpose; looked up by the exact kid text.
/// Read-only once built, so it may be shared between threads.
using TrustedKeyMap = std::map<std::string, Ed25519PublicKey, std::less<>>;

/// The two anchors built into the launcher, "build-2026-1" (build-manifest) and "update-2026-1"
/// (launcher-update). Only their public halves exist in this repository.
std::span<const TrustedKey> builtin_trusted_keys();

/// The keys of `keys` allowed to sign `purpose`, in list order; a later key with the same kid replaces
/// an earlier one, and a key whose text does not decode is left out without a report.
TrustedKeyMap keys_for_purpose(std::span<const TrustedKey> keys, Purpose purpose);

/// `keys_for_purpose` over the built-in anchors.
TrustedKeyMap trusted_keys_for(Purpose purpose);

/// The keys of a JSON array of {"kid": text, "key": base64 text, "purposes": ["build-manifest" |
/// "launcher-update", ...]}; none when the text is anything else (an unknown purpose included). The key
/// texts are not decoded here: `keys_for_purpose` leaves out those that do not decode.
std::optional<std::vector<TrustedKey>> read_trusted_keys_json(std::string_view text);

/// The key named by strict padded base64 `text`; none unless it is 32 bytes that decode to a point of the
/// curve (y below the field prime, x recoverable with the given sign). Points of small order are accepted.
std::optional<Ed25519PublicKey> decode_public_key(std::string_view text);

}  // namespace tarvel::contracts
