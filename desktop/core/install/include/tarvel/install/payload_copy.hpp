#pragma once
// A job's signed build document kept on disk, not in memory, from the plan until the swap writes it into
// the journal and "installed.json": for a big build it is as large as the file records.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "tarvel/contracts/sha256.hpp"
#include "tarvel/errors/core_error.hpp"
#include "tarvel/folders/unique_fd.hpp"

namespace tarvel::install {

/// Verified bytes written to a new file of the game's staging folder and kept open. Only this object's
/// own descriptor is ever read, so a file an earlier run left under the same name is never trusted.
class PayloadCopy {
 public:
  /// The file's name in ".tarvel/staging".
  static constexpr std::string_view kName = "signed-manifest";

  /// Writes `bytes` to a fresh ".tarvel/staging/signed-manifest" of `game_dir` (whatever stood there is
  /// removed first; the file is created exclusively, never through a link, and the folders on the way are
  /// walked without following one) and keeps their length and SHA-256. Errors: io, unsafe-path.
  static std::expected<std::shared_ptr<const PayloadCopy>, errors::CoreError> write(
      const std::filesystem::path& game_dir, std::span<const std::uint8_t> bytes);

  /// Hands the bytes to `take` in order, `slice` bytes at a time (the last slice may be shorter), then
  /// checks what was handed on against the length and SHA-256 kept: io when the file is shorter or its
  /// bytes changed. A caller that writes what it is handed must not keep that writing after a failure.
  std::expected<void, errors::CoreError> read(
      std::size_t slice, const std::function<void(std::span<const std::uint8_t>)>& take) const;

  /// For `write` (through `std::make_shared`).
  PayloadCopy(folders::UniqueFd&& fd, std::uint64_t size, contracts::Sha256Hasher::Digest sha256)
      : fd_(fd.release()), size_(size), sha256_(sha256) {}

 private:
  folders::UniqueFd fd_;
  std::uint64_t size_;
  contracts::Sha256Hasher::Digest sha256_;
};

}  // namespace tarvel::install
