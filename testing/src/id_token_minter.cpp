/*
 * Makes signed tokens in the compact JWS form for tests, along with the key set that verifies
 * them. IdTokenMinter holds one key pair each for RS256, ES256 and EdDSA. Minting joins the
 * encoded header and claims with a dot, signs that text with the chosen key and appends the
 * encoded signature. The key set carries the public halves under the same key ids that mint writes
 * into its headers. A failed OpenSSL call ends the process through fail, so callers get no error
 * value to check.
 */
#include "tarvel/testing/id_token_minter.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "tarvel/contracts/encoding.hpp"

namespace tarvel::testing {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "testkit: %s\n", what);
  std::abort();
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Big-endian bytes of the number. Width 0 gives the shortest form, so 65537 becomes the three
// bytes 01 00 01; a positive width pads with zeros on the left, and a number too large for it
// aborts.
std::string bn_bytes(const BIGNUM* bn, int width = 0) {
  const int size = width > 0 ? width : BN_num_bytes(bn);
  std::string out(static_cast<std::size_t>(size), '\0');
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), size) != size) fail("BN_bn2binpad");
  return out;
}

BIGNUM* get_bn(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, so the caller owns it and must BN_free
  // it.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) fail("EVP_PKEY_get_bn_param");
  return bn;
}

}  // namespace

std::string base64url(std::string_view bytes) {
  return contracts::encoding::encode_base64url(as_bytes(bytes));
}

// Takes the signature as raw bytes and does not sign or check anything, so a test can join parts
// that do not belong together.
std::string assemble_jws(std::string_view header_json, std::string_view claims_json,
                         std::string_view signature) {
  return base64url(header_json) + "." + base64url(claims_json) + "." + base64url(signature);
}

// Owns the key and frees it once; alg decides how the key signs and how its public half is
// written.
struct JwsKey::Impl {
  JwsAlg alg;
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

JwsKey::JwsKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JwsKey::JwsKey(JwsKey&&) noexcept = default;
JwsKey& JwsKey::operator=(JwsKey&&) noexcept = default;
JwsKey::~JwsKey() = default;

JwsKey JwsKey::rsa(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!key) fail("EVP_RSA_gen");
  return JwsKey(std::unique_ptr<Impl>(new Impl{JwsAlg::RS256, key}));
}

JwsKey JwsKey::p256() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) fail("EVP_EC_gen");
  return JwsKey(std::unique_ptr<Impl>(new Impl{JwsAlg::ES256, key}));
}

JwsKey JwsKey::ed25519() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) fail("EVP_PKEY_Q_keygen ED25519");
  return JwsKey(std::unique_ptr<Impl>(new Impl{JwsAlg::EdDSA, key}));
}

JwsAlg JwsKey::alg() const {
  return impl_->alg;
}

// The kid, use and alg texts go into the JSON unescaped, so they must not hold quotes or
// backslashes. An empty use or alg leaves that member out.
std::string JwsKey::public_jwk(std::string_view kid, std::string_view use, std::string_view alg) const {
  std::string members;
  EVP_PKEY* key = impl_->key;
  switch (impl_->alg) {
    case JwsAlg::RS256: {
      BIGNUM* n = get_bn(key, OSSL_PKEY_PARAM_RSA_N);
      BIGNUM* e = get_bn(key, OSSL_PKEY_PARAM_RSA_E);
      members =
          R"("kty":"RSA","n":")" + base64url(bn_bytes(n)) + R"(","e":")" + base64url(bn_bytes(e)) + "\"";
      BN_free(n);
      BN_free(e);
      break;
    }
    case JwsAlg::ES256: {
      BIGNUM* x = get_bn(key, OSSL_PKEY_PARAM_EC_PUB_X);
      BIGNUM* y = get_bn(key, OSSL_PKEY_PARAM_EC_PUB_Y);
      // Coordinates have a fixed 32-byte width for this curve. Without the padding, one that
      // starts with a zero byte would come out as 31 bytes.
      members = R"("kty":"EC","crv":"P-256","x":")" + base64url(bn_bytes(x, 32)) + R"(","y":")" +
                base64url(bn_bytes(y, 32)) + "\"";
      BN_free(x);
      BN_free(y);
      break;
    }
    case JwsAlg::EdDSA: {
      unsigned char raw[32];
      std::size_t size = sizeof raw;
      if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != 32)
        fail("EVP_PKEY_get_raw_public_key");
      members = R"("kty":"OKP","crv":"Ed25519","x":")" +
                base64url(std::string_view(reinterpret_cast<const char*>(raw), size)) + "\"";
      break;
    }
  }
  std::string out = "{" + members + R"(,"kid":")" + std::string(kid) + "\"";
  if (!use.empty()) out += R"(,"use":")" + std::string(use) + "\"";
  if (!alg.empty()) out += R"(,"alg":")" + std::string(alg) + "\"";
  return out + "}";
}

std::string JwsKey::sign_der(std::string_view input) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing and takes no separate digest; the other two sign a SHA-256 hash.
  const EVP_MD* digest = impl_->alg == JwsAlg::EdDSA ? nullptr : EVP_sha256();
  if (!ctx || EVP_DigestSignInit(ctx, nullptr, digest, nullptr, impl_->key) != 1) fail("EVP_DigestSignInit");
  std::size_t size = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  // The call without a buffer reports the largest possible size. A DER-coded ECDSA signature is
  // often shorter, hence the resize after the second call.
  if (EVP_DigestSign(ctx, nullptr, &size, data, input.size()) != 1) fail("EVP_DigestSign size");
  std::string out(size, '\0');
  if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &size, data, input.size()) != 1) {
    fail("EVP_DigestSign");
  }
  out.resize(size);
  EVP_MD_CTX_free(ctx);
  return out;
}

// RSA and Ed25519 signatures are already in the form JWS wants. For ES256 the DER structure is
// unpacked into r and s, each padded to 32 bytes, so the result is always 64 bytes.
std::string JwsKey::sign(std::string_view input) const {
  std::string signature = sign_der(input);
  if (impl_->alg != JwsAlg::ES256) return signature;
  const auto* p = reinterpret_cast<const unsigned char*>(signature.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
  if (!sig) fail("d2i_ECDSA_SIG");
  // Both numbers still belong to sig, so they are copied out before it is freed.
  std::string out = bn_bytes(ECDSA_SIG_get0_r(sig), 32) + bn_bytes(ECDSA_SIG_get0_s(sig), 32);
  ECDSA_SIG_free(sig);
  return out;
}

IdTokenMinter::IdTokenMinter() : rsa_(JwsKey::rsa()), ec_(JwsKey::p256()), ed_(JwsKey::ed25519()) {}

const JwsKey& IdTokenMinter::key(JwsAlg alg) const {
  switch (alg) {
    case JwsAlg::RS256:
      return rsa_;
    case JwsAlg::ES256:
      return ec_;
    case JwsAlg::EdDSA:
      break;
  }
  return ed_;
}

std::string_view IdTokenMinter::kid(JwsAlg alg) {
  switch (alg) {
    case JwsAlg::RS256:
      return "rsa-1";
    case JwsAlg::ES256:
      return "ec-1";
    case JwsAlg::EdDSA:
      break;
  }
  return "ed-1";
}

std::string_view IdTokenMinter::alg_name(JwsAlg alg) {
  switch (alg) {
    case JwsAlg::RS256:
      return "RS256";
    case JwsAlg::ES256:
      return "ES256";
    case JwsAlg::EdDSA:
      break;
  }
  return "EdDSA";
}

std::string IdTokenMinter::jwks() const {
  return R"({"keys":[)" + rsa_.public_jwk(kid(JwsAlg::RS256)) + "," + ec_.public_jwk(kid(JwsAlg::ES256)) +
         "," + ed_.public_jwk(kid(JwsAlg::EdDSA)) + "]}";
}

std::string IdTokenMinter::mint(JwsAlg alg, std::string_view claims_json) const {
  const std::string header =
      R"({"alg":")" + std::string(alg_name(alg)) + R"(","typ":"JWT","kid":")" + std::string(kid(alg)) + "\"}";
  return mint_with_header(alg, header, claims_json);
}

// The key follows alg and not the header, which is signed as given. A test can thus name another
// algorithm or key id in the header and still get a signature over exactly that text.
std::string IdTokenMinter::mint_with_header(JwsAlg alg, std::string_view header_json,
                                            std::string_view claims_json) const {
  const std::string input = base64url(header_json) + "." + base64url(claims_json);
  return input + "." + base64url(key(alg).sign(input));
}

}  // namespace tarvel::testing
