#pragma once
// Signing keys made at test time and compact ID tokens signed with them, including broken ones (free
// header and claims, raw signature bytes). No private key is ever committed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarvel::testing {

enum class JwsAlg : std::uint8_t { RS256, ES256, EdDSA };

/// One private key. Aborts the test process if the crypto library cannot make or use it.
class JwsKey {
 public:
  /// RSA with `bits` (2048 unless a test wants a bad size), EC P-256, or Ed25519.
  static JwsKey rsa(int bits = 2048);
  static JwsKey p256();
  static JwsKey ed25519();

  JwsKey(JwsKey&&) noexcept;
  JwsKey& operator=(JwsKey&&) noexcept;
  ~JwsKey();

  [[nodiscard]] JwsAlg alg() const;
  /// The public key as one JWK object text: {"kty":..,"kid":..,"use":"sig","alg":..,...}. `use` and
  /// `alg` are left out when empty.
  [[nodiscard]] std::string public_jwk(std::string_view kid, std::string_view use = "sig",
                                       std::string_view alg = "") const;
  /// The signature over `input` in its JWS form (r||s for P-256), as raw bytes.
  [[nodiscard]] std::string sign(std::string_view input) const;
  /// P-256 only: the same signature in DER form, which a JWS checker must refuse.
  [[nodiscard]] std::string sign_der(std::string_view input) const;

 private:
  struct Impl;
  explicit JwsKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// base64url without padding.
std::string base64url(std::string_view bytes);

/// "b64(header).b64(claims).b64(signature)" exactly from the given texts and bytes.
std::string assemble_jws(std::string_view header_json, std::string_view claims_json,
                         std::string_view signature);

/// Three keys: RSA-2048 "rsa-1", P-256 "ec-1", Ed25519 "ed-1".
class IdTokenMinter {
 public:
  IdTokenMinter();

  [[nodiscard]] const JwsKey& key(JwsAlg alg) const;
  [[nodiscard]] static std::string_view kid(JwsAlg alg);
  [[nodiscard]] static std::string_view alg_name(JwsAlg alg);
  /// {"keys":[rsa-1, ec-1, ed-1]}.
  [[nodiscard]] std::string jwks() const;

  /// A token signed by the key of `alg`, header {"alg":..,"typ":"JWT","kid":..}.
  [[nodiscard]] std::string mint(JwsAlg alg, std::string_view claims_json) const;
  /// A token with a free header, signed by the key of `alg` over the exact parts.
  [[nodiscard]] std::string mint_with_header(JwsAlg alg, std::string_view header_json,
                                             std::string_view claims_json) const;

 private:
  JwsKey rsa_;
  JwsKey ec_;
  JwsKey ed_;
};

}  // namespace tarvel::testing
