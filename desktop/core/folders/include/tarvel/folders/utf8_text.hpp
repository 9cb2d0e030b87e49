#pragma once
// Strict UTF-8 decoding for the texts the launcher takes from the system (file contents, environment
// values, path names). Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace tarvel::folders {

/// The code points of `bytes`; none when they are not well-formed UTF-8 (overlong forms, surrogates and
/// values above U+10FFFF are refused).
std::optional<std::u32string> decode_utf8(std::string_view bytes);

/// True when `bytes` are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// `code_points` as UTF-8. Code points that are not Unicode scalar values become U+FFFD.
std::string encode_utf8(std::u32string_view code_points);

/// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarvel::folders
