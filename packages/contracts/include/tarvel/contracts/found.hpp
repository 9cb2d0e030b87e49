#pragma once
// How reading errors describe the value they found: "null", "boolean `true`", "integer `3`",
// "floating point `1.5`", "string \"x\"", "sequence", "map". One wording for the JSON text reader, the
// signed documents and the settings. Pure; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvel::contracts {

/// The shortest decimal text that reads back as `value`: plain from 1e-5 up to below 1e16 with at least
/// one digit after the point ("1.0", "0.00001"), exponent notation outside ("1e20", "1.5e-7").
std::string float_text(double value);

std::string found_integer(std::uint64_t value);
std::string found_integer(std::int64_t value);
std::string found_float(double value);
/// "string " and the text quoted, with quotes, backslashes and characters that do not print escaped.
std::string found_string(std::string_view text);
/// The description of a parsed value (numbers by their kind, arrays "sequence", objects "map").
std::string found_value(const nlohmann::json& value);

}  // namespace tarvel::contracts
