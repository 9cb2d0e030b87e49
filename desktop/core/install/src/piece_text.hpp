#pragma once
// Indented JSON text made and handed on a piece at a time, for the files whose whole text would be tens
// of megabytes ("installed.json" and the journal carry a build's signed manifest).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "tarvel/errors/core_error.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/install/payload_copy.hpp"
#include "tarvel/json/text_writer.hpp"

namespace tarvel::install {

class PieceText {
 public:
  explicit PieceText(const folders::PutBytes& put)
      : put_(put), writer_(buffer_, json::TextWriter::Layout::Indented) {}
  PieceText(const PieceText&) = delete;
  PieceText& operator=(const PieceText&) = delete;

  json::TextWriter& writer() { return writer_; }

  /// Hands the text made so far on once it is a piece long; after a failure nothing more is handed on.
  void step() {
    if (buffer_.size() >= kPiece) hand_on();
  }

  /// A string value at the writer's position, as `TextWriter::string` writes it, quoted a slice at a time.
  void long_string(std::string_view text);

  /// `bytes` in base64url without padding as a string value at the writer's position, a slice at a time.
  void long_base64url(std::span<const std::uint8_t> bytes);

  /// As `long_base64url`, the bytes read from `copy` a slice at a time; the copy's failure, after which
  /// the text must not be kept.
  std::expected<void, errors::CoreError> long_base64url(const PayloadCopy& copy);

  /// Hands the rest on; the first failure of any put.
  std::expected<void, std::error_code> finish() {
    hand_on();
    if (error_) return std::unexpected(error_);
    return {};
  }

 private:
  static constexpr std::size_t kPiece = 1 << 16;
  // Whole groups of three bytes per slice, so the slices' texts joined are the whole text's.
  static constexpr std::size_t kSlice = kPiece / 4 * 3;

  void hand_on();

  const folders::PutBytes& put_;
  std::string buffer_;
  json::TextWriter writer_;
  std::error_code error_;
};

/// Writes the file at `path` atomically, never through a link at its folder, with the text `fill` makes,
/// handed on as it is made. `fill`'s own failure comes first and leaves nothing at `path`; any failure of
/// the write is io.
std::expected<void, errors::CoreError> write_by_pieces(
    const std::filesystem::path& path,
    const std::function<std::expected<void, errors::CoreError>(PieceText&)>& fill);

}  // namespace tarvel::install
