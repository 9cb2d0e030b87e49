#pragma once
// Ed25519 behind the library's own headers: OpenSSL does the signature arithmetic; the point check on
// public keys is ours because OpenSSL takes any 32 bytes as a key.

#include <cstdint>
#include <span>

#include "tarvel/contracts/trusted_keys.hpp"

namespace tarvel::contracts::detail {

/// True when the 32 bytes encode a point of edwards25519 (RFC 8032 section 5.1.3 decoding).
bool is_curve_point(std::span<const std::uint8_t, 32> encoded);

/// RFC 8032 verification, cofactorless, S required to be below the group order.
bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

}  // namespace tarvel::contracts::detail
