/*
 * Builds JSON text in a buffer and passes it to a put callback in pieces, so the finished text
 * need not stand in memory whole. Long values go straight into the buffer the JSON writer also
 * uses, with a size check after each slice. The file writer at the end runs the caller's fill
 * function on such a buffer, then flushes the rest.
 */
#include "piece_text.hpp"

#include <optional>

#include "tarvel/contracts/encoding.hpp"

namespace tarvel::install {

// The first failure is kept, and the buffer is emptied even after it, so a fill that runs on does
// not pile up text.
void PieceText::hand_on() {
  if (!error_ && !buffer_.empty()) {
    if (auto put = put_(buffer_); !put) error_ = put.error();
  }
  buffer_.clear();
}

// If a three-byte character starts at byte 65535, a cut at 65536 would split it, so the cut steps
// back to 65535.
void PieceText::long_string(std::string_view text) {
  std::string quoted;
  buffer_ += '"';
  while (!text.empty()) {
    // Cut before a byte that starts a character, so each slice is quoted as it would be in the whole.
    std::size_t cut = std::min(text.size(), kPiece);
    while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // No character start was found on the way back, so a full piece is taken; a cut of 0 would
    // loop forever.
    if (cut == 0) cut = std::min(text.size(), kPiece);
    quoted.clear();
    json::append_quoted(quoted, text.substr(0, cut));
    // Each slice comes back with its own quotes, which are dropped here; the value has one pair
    // around it all.
    buffer_.append(quoted, 1, quoted.size() - 2);
    text.remove_prefix(cut);
    step();
  }
  buffer_ += '"';
}

void PieceText::long_base64url(std::span<const std::uint8_t> bytes) {
  // The alphabet needs no quoting.
  buffer_ += '"';
  while (!bytes.empty()) {
    // A full slice of 49152 bytes gives exactly 65536 characters, one piece.
    const auto slice = bytes.first(std::min(bytes.size(), kSlice));
    buffer_ += contracts::encoding::encode_base64url(slice);
    bytes = bytes.subspan(slice.size());
    step();
  }
  buffer_ += '"';
}

std::expected<void, errors::CoreError> PieceText::long_base64url(const PayloadCopy& copy) {
  buffer_ += '"';
  auto read = copy.read(kSlice, [&](std::span<const std::uint8_t> slice) {
    buffer_ += contracts::encoding::encode_base64url(slice);
    step();
  });
  buffer_ += '"';
  return read;
}

std::expected<void, errors::CoreError> write_by_pieces(
    const std::filesystem::path& path,
    const std::function<std::expected<void, errors::CoreError>(PieceText&)>& fill) {
  std::optional<errors::CoreError> refused;
  const auto written = folders::write_file_atomic_by(
      path,
      [&](const folders::PutBytes& put) -> std::expected<void, std::error_code> {
        PieceText text(put);
        if (auto made = fill(text); !made) {
          // The callback can return only an error code, so the full error is kept aside and a
          // generic one stops the write.
          refused = std::move(made.error());
          return std::unexpected(std::make_error_code(std::errc::io_error));
        }
        return text.finish();
      },
      folders::FolderLink::Refuse);
  if (refused) return std::unexpected(std::move(*refused));
  if (!written) return std::unexpected(errors::CoreError::io(written.error()));
  return {};
}

}  // namespace tarvel::install
