#pragma once
// Ed25519 keys made at test time, and a signer for envelopes. No private key is ever committed: every
// test makes its own pair and hands its public half to the code under test.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tarvel/contracts/envelope.hpp"

namespace tarvel::testing {

struct Ed25519KeyPair {
  std::array<std::uint8_t, 32> private_key{};  ///< the RFC 8032 seed
  std::array<std::uint8_t, 32> public_key{};

  /// The public key in padded standard base64 (44 characters), as trusted keys are written.
  std::string public_base64() const;
};

/// A fresh random pair. Aborts the test process if the crypto library cannot make one.
Ed25519KeyPair generate_ed25519_key_pair();

/// The RFC 8032 signature of `message` (R then S, 64 bytes).
std::array<std::uint8_t, 64> ed25519_sign(const Ed25519KeyPair& key, std::span<const std::uint8_t> message);

/// An envelope {v, kid, purpose, payload, sig} over `payload` (the document's text), signed by `key`
/// over the launcher's signing message for `purpose`.
contracts::Envelope sign_envelope(const Ed25519KeyPair& key, std::string_view kid, std::string_view purpose,
                                  std::string_view payload, std::uint64_t v = 1);

/// A key map trusting `key` under `kid`.
contracts::TrustedKeyMap trust(const Ed25519KeyPair& key, std::string_view kid);

}  // namespace tarvel::testing
