#pragma once
// Strict UTF-8: the one decoder behind every check, repair and description of text the launcher takes
// in (document texts, JSON strings, file contents, environment values, path names). Pure; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::contracts {

/// One step of decoding: a code point and the bytes it took, or an ill-formed sequence and the length
/// of its longest well-formed prefix (at least one byte), which is what one replacement character covers.
struct Utf8Step {
  bool valid;
  char32_t code_point;
  std::size_t length;
};

/// The code point starting at `bytes[at]` (`at` must be inside `bytes`), by the well-formed byte
/// sequences of Unicode's table 3-7: overlong forms, surrogates and values above U+10FFFF are ill-formed.
Utf8Step decode_utf8_at(std::string_view bytes, std::size_t at);

/// The index of the first byte that does not begin a well-formed sequence, or npos.
std::size_t first_invalid_utf8(std::string_view bytes);

/// True when `bytes` are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// The code points of `bytes`; none when they are not well-formed UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view bytes);

/// Appends `code_point` as UTF-8; one that is not a Unicode scalar value is written as U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

/// `code_points` as UTF-8. Code points that are not Unicode scalar values become U+FFFD.
std::string encode_utf8(std::u32string_view code_points);

/// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarvel::contracts
