/*
 * Puts a block of bytes in a staging file and reads it back later a slice at a time, so it need
 * not stay in memory. Writing makes the file afresh and returns an object that holds the open
 * descriptor, the size and the SHA-256. Reading goes through that descriptor, not the path, and
 * hashes the bytes again. A mismatch shows only after the last slice, so a caller must drop what
 * it was handed when reading fails.
 */
#include "tarvel/install/payload_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "targets.hpp"
#include "tarvel/folders/write_all.hpp"

namespace tarvel::install {
namespace {

using errors::CoreError;

}  // namespace

std::expected<std::shared_ptr<const PayloadCopy>, CoreError> PayloadCopy::write(
    const std::filesystem::path& game_dir, std::span<const std::uint8_t> bytes) {
  CheckedFolders checked(game_dir / kTarvelDir);
  const auto place = checked.place("staging/" + std::string(kName), false);
  if (!place) return std::unexpected(place.error());
  if (place->dir < 0)
    return std::unexpected(CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory)));
  // A copy an earlier run left may be anything by now: it goes, and the new one is made where nothing
  // stands (a folder left there makes the open fail).
  if (::unlinkat(place->dir, place->name.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR)
    return std::unexpected(CoreError::io(folders::last_error()));
  folders::UniqueFd fd(
      ::openat(place->dir, place->name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return std::unexpected(CoreError::io(folders::last_error()));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto written = folders::write_all(fd.get(), text); !written)
    return std::unexpected(CoreError::io(written.error()));
  // The digest comes from the caller's bytes, not from the file, so a later read compares the disk
  // with what was meant to be there.
  contracts::Sha256Hasher hasher;
  hasher.update(bytes);
  return std::make_shared<const PayloadCopy>(std::move(fd), bytes.size(), hasher.finish());
}

std::expected<void, CoreError> PayloadCopy::read(
    std::size_t slice, const std::function<void(std::span<const std::uint8_t>)>& take) const {
  // A copy smaller than the slice needs only its own size: 10 bytes read with a slice of 49152
  // take a 10-byte buffer.
  std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(slice, size_));
  contracts::Sha256Hasher hasher;
  std::uint64_t at = 0;
  while (at < size_) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - at));
    std::size_t got = 0;
    while (got < want) {
      // The explicit offset leaves the descriptor's position alone, so each read starts at byte 0
      // whatever ran before. Short reads are topped up until the slice is full; only the last
      // slice can be shorter, which base64url made by slices depends on.
      const ssize_t n = ::pread(fd_.get(), buffer.data() + got, want - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(CoreError::io(folders::last_error()));
      if (n == 0) return std::unexpected(CoreError::io("the signed manifest kept in staging is cut short"));
      got += static_cast<std::size_t>(n);
    }
    const std::span<const std::uint8_t> bytes(buffer.data(), got);
    hasher.update(bytes);
    take(bytes);
    at += got;
  }
  if (hasher.finish() != sha256_)
    return std::unexpected(CoreError::io("the signed manifest kept in staging has changed"));
  return {};
}

}  // namespace tarvel::install
