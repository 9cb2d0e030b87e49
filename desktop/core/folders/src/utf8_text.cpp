/*
 * Converts between UTF-8 bytes and code points and repairs ill-formed bytes. The strict decoder,
 * the validity check and the lossy copy run the same loop: decode one step at the current offset,
 * then move on by its length, which is at least 1, so the loop ends. They differ in what an
 * invalid step does: no result, false, or a replacement character. The encoder works the other way
 * and replaces values that UTF-8 can't carry.
 */
#include "tarvel/folders/utf8_text.hpp"

#include <cstddef>

namespace tarvel::folders {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Step {
  bool valid;
  char32_t code_point;
  std::size_t length;  // bytes used; for an ill-formed sequence its maximal valid prefix (at least 1)
};

// One code point at `at` by the well-formed byte sequences of Unicode's table 3-7.
Step decode_one(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {true, lead, 1};
  std::size_t need = 0;
  // These bounds hold for the next byte only and go back to 80..BF after it. E0 and F0 raise the
  // low bound to shut out overlong forms, ED lowers the high one to shut out surrogates (ED A0 80
  // would be U+D800), and F4 lowers it to stop at 10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {false, 0, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (at + k >= bytes.size()) return {false, 0, k};
    const unsigned char next = byte(at + k);
    // The offending byte is left out of the length, so it is tried again as a lead: E2 82 41 gives
    // one replacement for two bytes, then "A".
    if (next < low || next > high) return {false, 0, k};
    low = 0x80;
    high = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes 2, 82, 20AC.
    value = (value << 6) | (next & 0x3F);
  }
  return {true, value, need + 1};
}

bool is_scalar(char32_t c) {
  return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

}  // namespace

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Step step = decode_one(bytes, at);
    if (!step.valid) return std::nullopt;
    out.push_back(step.code_point);
    at += step.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Step step = decode_one(bytes, at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) {
    if (!is_scalar(c)) c = kReplacement;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Step step = decode_one(bytes, at);
    if (step.valid) {
      out.append(bytes.substr(at, step.length));
    } else {
      // One bad byte can become these three, so the output may outgrow the reserved size.
      out += "\xEF\xBF\xBD";
    }
    at += step.length;
  }
  return out;
}

}  // namespace tarvel::folders
