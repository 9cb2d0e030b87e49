#pragma once
// The one guarded way of turning JSON text into a JSON value. Every module that wants a JSON value
// (settings, cached answers, signed payloads) parses through `parse_json_value`; nobody calls the
// library's own parse, which accepts a byte-order mark, reads "-0" as an integer and throws.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvel::contracts {

/// Why a text is not accepted as JSON.
struct JsonParseError {
  std::string message;     ///< English, for logs and error texts; never holds the input itself
  std::size_t offset = 0;  ///< byte index in the text of the offending byte (the text's size at its end)
  std::size_t line = 1;    ///< 1-based line of `offset`, lines counted by line-feed bytes
  std::size_t column = 1;  ///< 1-based byte column of `offset` within its line
};

struct JsonParseOptions {
  /// Most arrays and objects that may be open at once; one more is refused.
  std::size_t max_depth = 128;
  /// Refuse an object that names the same member twice (byte-exact names, after escapes are decoded),
  /// with the message "duplicate field `name`". When false the last occurrence wins.
  bool reject_duplicate_members = false;
};

/// Parses one JSON value that may be surrounded only by space, tab, line feed and carriage return.
///
/// Numbers: an integer that fits 0..2^64-1 is held unsigned, a negative one that fits int64 signed, and
/// every other number as a double, including the text "-0", which becomes the double -0.0. Strings must be
/// valid UTF-8 (escaped surrogates must pair up). A number outside the range of a double, a byte-order
/// mark, comments, a NUL byte anywhere, trailing text, too deep nesting and (when asked) a repeated member
/// name are refused.
///
/// Never throws; every failure is a `JsonParseError`.
std::expected<nlohmann::json, JsonParseError> parse_json_value(std::string_view text,
                                                               const JsonParseOptions& options = {});

/// An error with `message` placed at byte `offset` of `text` (line and column filled in), for callers
/// that refuse a text after it parsed.
JsonParseError json_error_at(std::string_view text, std::size_t offset, std::string message);

}  // namespace tarvel::contracts
