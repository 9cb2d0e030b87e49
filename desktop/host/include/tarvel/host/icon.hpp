#pragma once
// Window icons as plain pixels.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvel::host {

struct Icon {
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom, not premultiplied
  int width = 0;
  int height = 0;
};

/// Decodes a PNG image; nothing when the bytes are not a readable PNG. Any thread; needs no display.
std::optional<Icon> decode_png(std::span<const std::uint8_t> png);

}  // namespace tarvel::host
