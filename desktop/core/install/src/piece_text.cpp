#include "piece_text.hpp"

#include "tarvel/contracts/encoding.hpp"

namespace tarvel::install {

void PieceText::hand_on() {
  if (!error_ && !buffer_.empty()) {
    if (auto put = put_(buffer_); !put) error_ = put.error();
  }
  buffer_.clear();
}

void PieceText::long_string(std::string_view text) {
  std::string quoted;
  buffer_ += '"';
  while (!text.empty()) {
    // Cut before a byte that starts a character, so each slice is quoted as it would be in the whole.
    std::size_t cut = std::min(text.size(), kPiece);
    while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) cut = std::min(text.size(), kPiece);
    quoted.clear();
    json::append_quoted(quoted, text.substr(0, cut));
    buffer_.append(quoted, 1, quoted.size() - 2);
    text.remove_prefix(cut);
    step();
  }
  buffer_ += '"';
}

void PieceText::long_base64url(std::span<const std::uint8_t> bytes) {
  // Whole groups of three bytes per slice, so the slices' texts joined are the whole text's; the
  // alphabet needs no quoting.
  constexpr std::size_t kSlice = kPiece / 4 * 3;
  buffer_ += '"';
  while (!bytes.empty()) {
    const auto slice = bytes.first(std::min(bytes.size(), kSlice));
    buffer_ += contracts::encoding::encode_base64url(slice);
    bytes = bytes.subspan(slice.size());
    step();
  }
  buffer_ += '"';
}

}  // namespace tarvel::install
