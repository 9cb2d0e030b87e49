#pragma once
// Checking an ID token: its header, its signature against the issuer's key set, and its claims.
// Pure functions; any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/auth/auth_error.hpp"
#include "tarvel/auth/person.hpp"
#include "tarvel/auth/records.hpp"

namespace tarvel::auth {

/// The signature algorithms the system accepts; no other exists here.
enum class IdTokenAlgorithm : std::uint8_t { RS256, ES256, EdDSA };

/// The claims object of a token, kept as parsed (the JSON value stays inside this module).
class IdTokenClaims {
 public:
  IdTokenClaims();
  ~IdTokenClaims();
  IdTokenClaims(const IdTokenClaims&);
  IdTokenClaims& operator=(const IdTokenClaims&);
  IdTokenClaims(IdTokenClaims&&) noexcept;
  IdTokenClaims& operator=(IdTokenClaims&&) noexcept;

  /// The member when it is a JSON string; none otherwise (absent or another type).
  std::optional<std::string> string_claim(std::string_view name) const;

  struct Value;
  explicit IdTokenClaims(std::unique_ptr<Value> value);
  const Value& value() const { return *value_; }

 private:
  std::unique_ptr<Value> value_;
};

struct ParsedIdToken {
  std::string signing_input{};  // header part "." payload part, as received
  std::vector<std::uint8_t> signature{};
  IdTokenClaims claims{};
  std::optional<std::string> kid{};  // only a string "kid" counts
  IdTokenAlgorithm alg = IdTokenAlgorithm::RS256;
};

/// Splits and decodes a compact token: Malformed (not three parts, bad base64url, not one JSON object,
/// a member named twice, a "crit" header) or AlgorithmNotAllowed (checked before "crit").
std::expected<ParsedIdToken, IdTokenError> parse_id_token(std::string_view token);

/// Whether the key's type (and curve, and "alg" when given) fits the algorithm.
bool key_type_for_algorithm(IdTokenAlgorithm alg, const Jwk& key);

/// The set's keys that may check the token, in set order: matching kid (when the token has one), use
/// absent or "sig", and a fitting type.
std::vector<std::reference_wrapper<const Jwk>> candidate_keys(const Jwks& keys,
                                                              const std::optional<std::string>& kid,
                                                              IdTokenAlgorithm alg);

/// The claims when a candidate key verifies the signature: NoMatchingKey without candidates,
/// BadSignature when none verifies (keys that cannot be built are skipped).
std::expected<IdTokenClaims, IdTokenError> verify_id_token_signature(ParsedIdToken token, const Jwks& keys);

/// The clocks a token that has just come from the identity service is judged by (Unix seconds): this
/// computer's, and the time the answer that carried it gave in its Date, when that could be read.
struct TokenClocks {
  std::int64_t local = 0;
  std::optional<std::int64_t> answer{};
};

/// The person named by claims that passed: issuer, audience (and azp when several), a non-empty subject,
/// times that fit together (iat and nbf not after exp), and a window that is current, with 60 s of
/// leeway, by at least one of `clocks`. Else the reason text; for times, the computer's clock's.
std::expected<Person, std::string> check_id_token_claims(const IdTokenClaims& claims, std::string_view issuer,
                                                         std::string_view client_id,
                                                         const TokenClocks& clocks);

/// The same checks but the time window: whether the token is this issuer's, for this application and
/// names someone, whatever this computer's clock says.
std::expected<Person, std::string> check_id_token_claims_untimed(const IdTokenClaims& claims,
                                                                 std::string_view issuer,
                                                                 std::string_view client_id);

}  // namespace tarvel::auth
