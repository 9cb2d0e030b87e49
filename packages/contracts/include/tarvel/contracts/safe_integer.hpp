#pragma once
// The one rule by which every number of the signed documents is read: a whole number from 0 to
// 2^53 - 1, whatever form the JSON reader gave it (5, 5.0, 5e0 and 0.5e1 are all 5).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tarvel::contracts {

inline constexpr std::uint64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

/// A JSON number in the form the reader delivers it: a non-negative integer that fits 64 bits, a negative
/// one that fits int64, or a double (a fraction, an exponent, "-0" or an integer outside both ranges).
using JsonNumber = std::variant<std::uint64_t, std::int64_t, double>;

/// The expectation named in a type failure of the rule.
inline constexpr std::string_view kSafeIntegerExpected = "a whole number from 0 to 2^53 - 1";

/// The number's value, or one of the refusals "negative number", "number above 2^53 - 1" and
/// "not a whole number from 0 to 2^53 - 1" (fixed texts). The JSON text reader applies the same rule.
std::expected<std::uint64_t, std::string_view> safe_integer_from_number(JsonNumber number);

/// As above for a parsed value; a value that is not a number is refused with
/// "invalid type: {what was found}, expected a whole number from 0 to 2^53 - 1".
std::expected<std::uint64_t, std::string> read_safe_integer(const nlohmann::json& value);

/// True exactly when `read_safe_integer` accepts the value.
bool is_safe_integer(const nlohmann::json& value);

}  // namespace tarvel::contracts
