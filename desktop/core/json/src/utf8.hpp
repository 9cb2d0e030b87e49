#pragma once
// UTF-8 decoding shared by the reader (validity), the found-value descriptions and the text writers.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tarvel::json {

/// Decodes the code point at `text[i]`, advancing `i`. Returns false (advancing `i` by one byte) for a
/// byte that does not start a well-formed sequence: overlong forms, surrogates and values above U+10FFFF
/// are refused.
inline bool next_code_point(std::string_view text, std::size_t& i, std::uint32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  }
  std::size_t length = 0;
  std::uint32_t low = 0x80;
  std::uint32_t high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    ++i;
    return false;
  }
  if (text.size() - i < length) {
    ++i;
    return false;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    const std::uint32_t lo = k == 1 ? low : 0x80;
    const std::uint32_t hi = k == 1 ? high : 0xBF;
    if (b < lo || b > hi) {
      ++i;
      return false;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += length;
  return true;
}

/// The index of the first byte that is not part of well-formed UTF-8, or npos.
inline std::size_t first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII are the common case; step over eight bytes at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i == text.size()) break;
    const std::size_t at = i;
    std::uint32_t cp = 0;
    if (!next_code_point(text, i, cp)) return at;
  }
  return std::string_view::npos;
}

}  // namespace tarvel::json
