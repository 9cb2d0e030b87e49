#include "tarvel/contracts/sha256.hpp"

#include <cassert>
#include <cstdlib>

#include <openssl/evp.h>

#include "tarvel/contracts/encoding.hpp"

namespace tarvel::contracts {
namespace {

// SHA-256 through the default provider can only fail when memory runs out; there is no sensible
// answer to give then, and a wrong digest would be worse than stopping.
void require(int ok) {
  if (ok != 1) std::abort();
}

const EVP_MD* sha256_md() {
  // Fetched once: an implicit fetch on every init would cost a provider look-up per file.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) std::abort();
  return md;
}

}  // namespace

struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) std::abort();
  require(EVP_DigestInit_ex(state_->ctx, sha256_md(), nullptr));
}

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
  assert(state_ && "use of a moved-from Sha256Hasher");
  if (bytes.empty()) return;
  require(EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()));
}

void Sha256Hasher::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Hasher::Digest Sha256Hasher::finish() {
  assert(state_ && "use of a moved-from Sha256Hasher");
  Digest digest{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(state_->ctx, digest.data(), &length));
  if (length != digest.size()) std::abort();
  require(EVP_DigestInit_ex(state_->ctx, sha256_md(), nullptr));
  return digest;
}

std::string Sha256Hasher::finish_hex() {
  const Digest digest = finish();
  return encoding::hex(digest);
}

}  // namespace tarvel::contracts
