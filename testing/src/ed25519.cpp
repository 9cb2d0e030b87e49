/*
 * Makes Ed25519 keys and signatures with OpenSSL and wraps payloads in signed envelopes. A test
 * generates a key pair, signs with it through sign_envelope, and gives the code under test the map
 * from trust under the same kid, so that the envelope's key can be found. Keys are held as raw
 * 32-byte arrays, and OpenSSL objects live only within a single call. An OpenSSL failure aborts
 * the process, so callers have no error to handle.
 */
#include "tarvel/testing/ed25519.hpp"

#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

#include "tarvel/contracts/encoding.hpp"

namespace tarvel::testing {
namespace {

// The deleters below let unique_ptr release OpenSSL objects on the normal return paths; unique_ptr
// does not call them for a null pointer.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Being noreturn, it lets callers use their pointers and buffers after the check without another
// branch.
[[noreturn]] void give_up() {
  std::abort();
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string Ed25519KeyPair::public_base64() const {
  return contracts::encoding::encode_base64(public_key);
}

Ed25519KeyPair generate_ed25519_key_pair() {
  const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  // Must start as null: keygen then allocates the key, and the unique_ptr below takes ownership of
  // it.
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) give_up();
  const std::unique_ptr<EVP_PKEY, PkeyFree> pkey(raw);
  Ed25519KeyPair pair;
  // The sizes go in as buffer capacity and come back as the length written, which is why they are
  // checked against 32 afterwards.
  std::size_t private_size = pair.private_key.size();
  std::size_t public_size = pair.public_key.size();
  if (EVP_PKEY_get_raw_private_key(pkey.get(), pair.private_key.data(), &private_size) != 1 ||
      EVP_PKEY_get_raw_public_key(pkey.get(), pair.public_key.data(), &public_size) != 1 ||
      private_size != 32 || public_size != 32) {
    give_up();
  }
  return pair;
}

// Ed25519 does its own hashing, so DigestSignInit gets no digest and the whole message goes
// through the one-shot EVP_DigestSign. The same key and message give the same 64 bytes each time.
std::array<std::uint8_t, 64> ed25519_sign(const Ed25519KeyPair& key, std::span<const std::uint8_t> message) {
  const std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, key.private_key.data(), key.private_key.size()));
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> signature{};
  std::size_t size = signature.size();
  if (!pkey || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(md.get(), signature.data(), &size, message.data(), message.size()) != 1 || size != 64) {
    give_up();
  }
  return signature;
}

// The signature is made over signing_message of the purpose and the raw payload, not over the
// base64url text. v and kid are copied into the envelope without entering that message, so a
// different v leaves the signature unchanged.
contracts::Envelope sign_envelope(const Ed25519KeyPair& key, std::string_view kid, std::string_view purpose,
                                  std::string_view payload, std::uint64_t v) {
  const auto message = contracts::Envelope::signing_message(purpose, bytes_of(payload));
  const auto signature = ed25519_sign(key, message);
  return {.v = v,
          .kid = std::string(kid),
          .purpose = std::string(purpose),
          .payload = contracts::encoding::encode_base64url(bytes_of(payload)),
          .sig = contracts::encoding::encode_base64url(signature)};
}

// Holds one entry; the kid must equal the one given to sign_envelope for a lookup by it to
// succeed.
contracts::TrustedKeyMap trust(const Ed25519KeyPair& key, std::string_view kid) {
  contracts::TrustedKeyMap map;
  map.emplace(std::string(kid), contracts::Ed25519PublicKey{key.public_key});
  return map;
}

}  // namespace tarvel::testing
