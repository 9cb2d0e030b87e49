#pragma once
// Conversions between epoch milliseconds and the launcher's own time text, YYYY-MM-DDTHH:MM:SS.mmmZ
// (UTC, 24 characters for the years 0000 to 9999). Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::clock {

/// The time text of `epoch_ms` in the proleptic Gregorian calendar; negative values give times before
/// 1970 with a non-negative time of day. Years past 9999 give more year digits. Cannot fail.
std::string format_timestamp(std::int64_t epoch_ms);

/// The epoch milliseconds of a time text; none unless the text has exactly the 24-character form with a
/// real date and time (capital "T" and "Z", three millisecond digits, no offset, no blanks).
std::optional<std::int64_t> parse_timestamp(std::string_view text);

/// The decimal number written in bytes [start, end) of `text`: an optional "+" or "-", then ASCII digits
/// only. None for an empty part, a lone sign, any other character, a value outside the signed 64-bit
/// range, a range that does not start and end on UTF-8 character boundaries, or one outside the text.
std::optional<std::int64_t> parse_decimal(std::string_view text, std::size_t start, std::size_t end);

}  // namespace tarvel::clock
