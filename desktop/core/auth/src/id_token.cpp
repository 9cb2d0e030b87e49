/*
 * Turns a compact ID token into a checked person in separate steps. Parsing splits and decodes the
 * token and accepts just three algorithms; signature verification picks the keys that fit and
 * hands out the claims once one of them verifies; the claim checks then compare issuer, audience,
 * times and subject. The parsed form is unproven, and the claim checks look at no signature, so
 * they should be given claims that came out of verification.
 */
#include "tarvel/auth/id_token.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <climits>
#include <utility>

#include <nlohmann/json.hpp>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/contracts/json_value.hpp"

namespace tarvel::auth {

// Starts as an empty object, so looking up a claim in default-made claims finds nothing instead of
// failing on a null value.
struct IdTokenClaims::Value {
  nlohmann::json json = nlohmann::json::object();
};

IdTokenClaims::IdTokenClaims() : value_(std::make_unique<Value>()) {}
// Defined after Value, because unique_ptr can only delete a complete type.
IdTokenClaims::~IdTokenClaims() = default;
// Copies the JSON itself, so copies share nothing. The source must not be moved-from: its pointer
// is null.
IdTokenClaims::IdTokenClaims(const IdTokenClaims& other) : value_(std::make_unique<Value>(*other.value_)) {}
IdTokenClaims& IdTokenClaims::operator=(const IdTokenClaims& other) {
  if (this != &other) value_ = std::make_unique<Value>(*other.value_);
  return *this;
}
// Leaves the source without a value; it may then only be assigned to or destroyed.
IdTokenClaims::IdTokenClaims(IdTokenClaims&&) noexcept = default;
IdTokenClaims& IdTokenClaims::operator=(IdTokenClaims&&) noexcept = default;
IdTokenClaims::IdTokenClaims(std::unique_ptr<Value> value) : value_(std::move(value)) {}

// A claim that is missing and one that isn't a string look the same to the caller.
std::optional<std::string> IdTokenClaims::string_claim(std::string_view name) const {
  const auto& object = value_->json;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// One JSON object; a member named twice would let two readers disagree on alg, iss or aud.
std::optional<nlohmann::json> decode_object(std::string_view part) {
  const auto bytes = contracts::encoding::decode_base64url(part);
  if (!bytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  contracts::JsonParseOptions options;
  options.reject_duplicate_members = true;
  auto value = contracts::parse_json_value(text, options);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// A JSON integer that fits a signed 64-bit value; fractions, exponents and larger values do not count.
std::optional<std::int64_t> i64_claim(const nlohmann::json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  // Must come before the signed test: nlohmann's is_number_integer is also true for unsigned
  // values, and reading 9223372036854775808 as signed would turn it negative. Here that value is
  // refused.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A missing member and one that isn't valid base64url both give none.
std::optional<Bytes> member_bytes(const std::optional<std::string>& member) {
  if (!member) return std::nullopt;
  return contracts::encoding::decode_base64url(*member);
}

// Builds a public key from the parameters collected so far. The builder still belongs to the
// caller; what is made here is freed on both paths, as OpenSSL's free functions accept null.
Pkey pkey_from_params(const char* type, OSSL_PARAM_BLD* build) {
  Pkey out;
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  if (params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1) {
    out.reset(key);
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return out;
}

Pkey rsa_key(const Jwk& jwk) {
  const auto n = member_bytes(jwk.n);
  const auto e = member_bytes(jwk.e);
  if (!n || !e || n->empty() || e->empty()) return {};
  BIGNUM* bn_n = BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr);
  Pkey key;
  if (bn_n && bn_e) {
    const int bits = BN_num_bits(bn_n);
    // Counts significant bits, not bytes: a modulus of 257 bytes with a leading zero byte still
    // measures at most 2048. The upper bound limits the work one verification can cost.
    if (bits >= 2048 && bits <= 8192) {
      OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
      if (build && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
          OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1) {
        key = pkey_from_params("RSA", build);
      }
      OSSL_PARAM_BLD_free(build);
    }
  }
  // The builder keeps pointers to these numbers until OSSL_PARAM_BLD_to_param copies them, so they
  // are freed after the key is built.
  BN_free(bn_n);
  BN_free(bn_e);
  return key;
}

Pkey p256_key(const Jwk& jwk) {
  const auto x = member_bytes(jwk.x);
  const auto y = member_bytes(jwk.y);
  // Coordinates have a fixed width with leading zeros kept; a shorter one would shift the bytes in
  // the point below.
  if (!x || !y || x->size() != 32 || y->size() != 32) return {};
  // The uncompressed point form: the marker 0x04, x in bytes 1 to 32, y in bytes 33 to 64, 65 in
  // all.
  unsigned char point[65];
  point[0] = 0x04;
  std::copy(x->begin(), x->end(), point + 1);
  std::copy(y->begin(), y->end(), point + 33);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  Pkey key;
  if (build && OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) == 1) {
    key = pkey_from_params("EC", build);
  }
  OSSL_PARAM_BLD_free(build);
  return key;
}

// Ed25519 public keys are 32 raw bytes in `x` alone; there is no `y` to read.
Pkey ed25519_key(const Jwk& jwk) {
  const auto x = member_bytes(jwk.x);
  if (!x || x->size() != 32) return {};
  return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, x->data(), x->size()));
}

// The JWS form r||s (32 bytes each) as the DER the EVP interface checks.
std::optional<Bytes> ecdsa_der(const Bytes& signature) {
  // Refuses other lengths before the fixed reads of 32 bytes at offsets 0 and 32.
  if (signature.size() != 64) return std::nullopt;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. On this failure path they are still
  // ours to free; after it, freeing sig frees them too.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  // Starting from null makes i2d_ECDSA_SIG allocate the buffer, which then has to go back through
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (length <= 0) return std::nullopt;
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// `digest` is null for Ed25519, which does its own hashing and takes the whole message in one
// call. Only a result of 1 counts: 0 is a mismatch and a negative value is an error, and both end
// as false.
bool verify_with(EVP_PKEY* key, const EVP_MD* digest, std::string_view input, const Bytes& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // RSA keys verify with PKCS #1 v1.5 padding, the EVP default.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, digest, nullptr, key) == 1;
  ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(),
                              reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The algorithm picks both the key builder and the signature form; a key that can't be built
// counts as a failed check, so the caller moves on to the next one.
bool verify_one(IdTokenAlgorithm alg, const Jwk& jwk, const ParsedIdToken& token) {
  switch (alg) {
    case IdTokenAlgorithm::RS256: {
      const Pkey key = rsa_key(jwk);
      return key && verify_with(key.get(), EVP_sha256(), token.signing_input, token.signature);
    }
    case IdTokenAlgorithm::ES256: {
      const Pkey key = p256_key(jwk);
      if (!key) return false;
      const auto der = ecdsa_der(token.signature);
      return der && verify_with(key.get(), EVP_sha256(), token.signing_input, *der);
    }
    case IdTokenAlgorithm::EdDSA: {
      const Pkey key = ed25519_key(jwk);
      return key && verify_with(key.get(), nullptr, token.signing_input, token.signature);
    }
  }
  // Reached only by a value outside the enumerators.
  return false;
}

}  // namespace

// Needs exactly two dots. For "aa.bbb.cc" they stand at 2 and 6, so the payload is the 6 - 2 - 1 =
// 3 characters from 3, and the signing input is the first 6, "aa.bbb".
std::expected<ParsedIdToken, IdTokenError> parse_id_token(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::unexpected(IdTokenError::malformed());
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(IdTokenError::malformed());
  }
  const std::string_view header_part = token.substr(0, first);
  const std::string_view payload_part = token.substr(first + 1, second - first - 1);
  const std::string_view signature_part = token.substr(second + 1);

  auto header = decode_object(header_part);
  if (!header) return std::unexpected(IdTokenError::malformed());
  auto claims = decode_object(payload_part);
  if (!claims) return std::unexpected(IdTokenError::malformed());
  auto signature = contracts::encoding::decode_base64url(signature_part);
  if (!signature) return std::unexpected(IdTokenError::malformed());

  const auto alg_it = header->find("alg");
  if (alg_it == header->end() || !alg_it->is_string()) {
    return std::unexpected(IdTokenError::algorithm_not_allowed("missing"));
  }
  const auto& alg_text = alg_it->get_ref<const std::string&>();
  ParsedIdToken parsed;
  // A closed list: any other name, "none" and the shared-secret HS256 included, is refused before
  // a key is looked at.
  if (alg_text == "RS256") {
    parsed.alg = IdTokenAlgorithm::RS256;
  } else if (alg_text == "ES256") {
    parsed.alg = IdTokenAlgorithm::ES256;
  } else if (alg_text == "EdDSA") {
    parsed.alg = IdTokenAlgorithm::EdDSA;
  } else {
    return std::unexpected(IdTokenError::algorithm_not_allowed(alg_text));
  }
  // "crit" lists extensions a reader must understand. None are handled here, so its mere presence
  // refuses the token.
  if (header->contains("crit")) return std::unexpected(IdTokenError::malformed());
  // A kid that isn't a string is treated as absent, which widens the search to all keys that fit
  // the algorithm.
  if (const auto kid = header->find("kid"); kid != header->end() && kid->is_string()) {
    parsed.kid = kid->get<std::string>();
  }
  // The signature covers the encoded text as received; encoding the decoded JSON again could give
  // different bytes.
  parsed.signing_input = std::string(token.substr(0, second));
  parsed.signature = std::move(*signature);
  auto value = std::make_unique<IdTokenClaims::Value>();
  value->json = std::move(*claims);
  parsed.claims = IdTokenClaims(std::move(value));
  return parsed;
}

// Ties the algorithm named by the token to the key's own type and curve, so a token can't have a
// key used in a way it wasn't made for. A key without "alg" fits; one that names another algorithm
// doesn't.
bool key_type_for_algorithm(IdTokenAlgorithm alg, const Jwk& key) {
  const auto alg_fits = [&](std::string_view name) { return !key.alg || *key.alg == name; };
  switch (alg) {
    case IdTokenAlgorithm::RS256:
      return key.kty == "RSA" && alg_fits("RS256");
    case IdTokenAlgorithm::ES256:
      return key.kty == "EC" && alg_fits("ES256") && key.crv == "P-256";
    case IdTokenAlgorithm::EdDSA:
      return key.kty == "OKP" && alg_fits("EdDSA") && key.crv == "Ed25519";
  }
  return false;
}

// The result refers into `keys`, which must outlive it. When the token names a kid, only keys with
// that kid remain; otherwise each signing key of the right type does. A key without "use" is taken
// as a signing key.
std::vector<std::reference_wrapper<const Jwk>> candidate_keys(const Jwks& keys,
                                                              const std::optional<std::string>& kid,
                                                              IdTokenAlgorithm alg) {
  std::vector<std::reference_wrapper<const Jwk>> out;
  for (const Jwk& key : keys.keys) {
    if (kid && key.kid != kid) continue;
    if (key.use && *key.use != "sig") continue;
    if (!key_type_for_algorithm(alg, key)) continue;
    out.emplace_back(key);
  }
  return out;
}

// Takes the token by value so its claims can be moved out, which happens only after a key
// verifies. Having no fitting key is reported apart from having keys that all fail.
std::expected<IdTokenClaims, IdTokenError> verify_id_token_signature(ParsedIdToken token, const Jwks& keys) {
  const auto candidates = candidate_keys(keys, token.kid, token.alg);
  if (candidates.empty()) return std::unexpected(IdTokenError::no_matching_key());
  for (const Jwk& key : candidates) {
    if (verify_one(token.alg, key, token)) return std::move(token.claims);
  }
  return std::unexpected(IdTokenError::bad_signature());
}

namespace {

// Why the token's times don't fit `now` (60 s of leeway each way); none when they do.
std::optional<std::string> untimely(std::int64_t exp, std::optional<std::int64_t> iat,
                                    std::optional<std::int64_t> nbf, std::int64_t now) {
  // With now = 1000, an exp of 940 is expired and 941 is not; an iat or nbf of 1060 passes and
  // 1061 doesn't.
  constexpr std::int64_t kLeeway = 60;
  // Compared as exp + 60 <= now without overflowing either end.
  if (now >= INT64_MIN + kLeeway && exp <= now - kLeeway)
    return "it has expired (is this computer's clock right?)";
  // Within 60 of the largest value, now + 60 would overflow, and no iat could lie beyond it, so
  // skipping the test loses nothing.
  if (iat && now <= INT64_MAX - kLeeway && *iat > now + kLeeway)
    return "it was issued in the future (is this computer's clock right?)";
  if (nbf && now <= INT64_MAX - kLeeway && *nbf > now + kLeeway)
    return "it isn't valid yet (is this computer's clock right?)";
  return std::nullopt;
}

// Without `clocks`, the time window is not looked at.
std::expected<Person, std::string> check_claims(const IdTokenClaims& claims, std::string_view issuer,
                                                std::string_view client_id, const TokenClocks* clocks) {
  // Checks run in a fixed order, and the first to fail supplies the reason returned.
  const nlohmann::json& object = claims.value().json;
  const auto iss = claims.string_claim("iss");
  // An exact comparison: a trailing slash on one side only is a mismatch.
  if (!iss || *iss != issuer) return std::unexpected(std::string("it was issued by someone else"));

  // "aud" may be one string or an array. Entries that aren't strings are skipped; a missing "aud"
  // leaves the list empty and is refused below.
  std::vector<std::string> audiences;
  if (const auto aud = object.find("aud"); aud != object.end()) {
    if (aud->is_string()) {
      audiences.push_back(aud->get<std::string>());
    } else if (aud->is_array()) {
      for (const auto& entry : *aud) {
        if (entry.is_string()) audiences.push_back(entry.get<std::string>());
      }
    }
  }
  bool ours = false;
  for (const auto& audience : audiences) ours = ours || audience == client_id;
  if (!ours) return std::unexpected(std::string("it is meant for another app"));
  // "azp" is looked at only when several audiences are listed; if it is then absent or not a
  // string, the token still passes.
  if (audiences.size() > 1) {
    if (const auto azp = claims.string_claim("azp"); azp && *azp != client_id) {
      return std::unexpected(std::string("it was given to another app"));
    }
  }

  // Required even when no clocks are given, though its value is then compared with nothing.
  const auto exp = i64_claim(object, "exp");
  if (!exp) return std::unexpected(std::string("it has no expiry"));
  if (clocks) {
    const auto iat = i64_claim(object, "iat");
    const auto nbf = i64_claim(object, "nbf");
    // The token's own times are judged by no clock: a token that ends before it begins is no token.
    if ((iat && *iat > *exp) || (nbf && *nbf > *exp))
      return std::unexpected(std::string("its times don't fit together"));
    // Each clock judges the whole window; one that finds the token current is enough. The computer's is
    // asked last, and its reason is the one told.
    const bool current_by_answer = clocks->answer && !untimely(*exp, iat, nbf, *clocks->answer);
    // With exp 5000, a local clock at 9000 calls the token expired, but an answer clock at 4000
    // that finds it current lets it through.
    if (auto reason = untimely(*exp, iat, nbf, clocks->local); reason && !current_by_answer)
      return std::unexpected(std::move(*reason));
  }
  // The subject identifies the person, so an empty one is refused like a missing one.
  const auto sub = claims.string_claim("sub");
  if (!sub || sub->empty()) return std::unexpected(std::string("it names nobody"));

  Person person;
  person.sub = *sub;
  // The first of these that is a string wins, even an empty one; with none, the name stays unset.
  for (const char* name : {"name", "preferred_username", "given_name"}) {
    if (auto text = claims.string_claim(name)) {
      person.name = std::move(text);
      break;
    }
  }
  person.email = claims.string_claim("email");
  return person;
}

}  // namespace

// The clocks are passed by address and used only during the call.
std::expected<Person, std::string> check_id_token_claims(const IdTokenClaims& claims, std::string_view issuer,
                                                         std::string_view client_id,
                                                         const TokenClocks& clocks) {
  return check_claims(claims, issuer, client_id, &clocks);
}

std::expected<Person, std::string> check_id_token_claims_untimed(const IdTokenClaims& claims,
                                                                 std::string_view issuer,
                                                                 std::string_view client_id) {
  return check_claims(claims, issuer, client_id, nullptr);
}

}  // namespace tarvel::auth
