#pragma once
// Incremental SHA-256 for data that arrives in blocks (files, downloads).

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tarvel::contracts {

/// Feeds blocks into one SHA-256 computation. Not shared between threads; each thread uses its own.
class Sha256Hasher {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  /// Adds `bytes` to the computation. Cannot fail.
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);

  /// The digest of everything added since construction or the last finish; the hasher then starts over.
  Digest finish();
  /// `finish()` as 64 lower-case hexadecimal digits.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarvel::contracts
