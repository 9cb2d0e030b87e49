/*
 * Converts between epoch milliseconds and the launcher's time text, and parses bounded decimal
 * numbers. Formatting splits the milliseconds into a day number and a time of day, then turns the
 * day into a calendar date; parsing checks the text first and runs the same arithmetic backwards.
 * Years are counted from March, which puts the leap day at the end of a year, and are grouped into
 * 400-year eras of equal length.
 */
#include "tarvel/clock/time_text.hpp"

#include <limits>

#include "tarvel/contracts/encoding.hpp"

namespace tarvel::clock {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;
// Days from 0000-03-01 to 1970-01-01: the calendar arithmetic below counts years from March.
constexpr std::int64_t kEpochShift = 719'468;
constexpr std::int64_t kDaysPerEra = 146'097;

// Rounds down where "/" rounds toward zero, so -1 ms falls on day -1 and not day 0. The divisor
// must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// For day 0, z is 719468, which is era 4 and day 135080 of it; that gives year 369 of the era, day
// 306 and shifted month 10. The result is 1 January, and 369 + 1600 + 1 = 1970.
Civil civil_from_days(std::int64_t days) {
  const std::int64_t z = days + kEpochShift;
  const std::int64_t era = floor_div(z, kDaysPerEra);
  const std::int64_t day_of_era = z - era * kDaysPerEra;
  // Takes out the leap days passed so far, so that dividing by 365 doesn't start the next year too
  // early.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Five months from March span 153 days (31+30+31+30+31), a pattern this integer formula follows
  // without a table.
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  // January and February belong to the March-based year before, so they get the year added back.
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// The inverse of civil_from_days. 1970-03-01 is day 135139 of era 4, so 584388 + 135139 - 719468 =
// 59. It doesn't validate the date; the caller must.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(year, 400);
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t shifted_month = month > 2 ? month - 3 : month + 9;
  const std::int64_t day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * kDaysPerEra + day_of_era - kEpochShift;
}

void append_padded(std::string& out, std::int64_t value, std::size_t width) {
  // Zero padding counts the sign in the width, as a "{:04}" format does.
  std::string digits;
  if (value < 0) {
    out += '-';
    // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose positive
    // counterpart doesn't fit the signed type. With width 4, -5 becomes "-005".
    digits = std::to_string(0ULL - static_cast<unsigned long long>(value));
    width = width > 0 ? width - 1 : 0;
  } else {
    digits = std::to_string(value);
  }
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
}

// Checks neither bounds nor characters, so it may only run on text that is_timestamp has accepted.
unsigned digits_at(std::string_view text, std::size_t at, std::size_t count) {
  unsigned value = 0;
  for (std::size_t i = 0; i < count; ++i) value = value * 10 + static_cast<unsigned>(text[at + i] - '0');
  return value;
}

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string format_timestamp(std::int64_t epoch_ms) {
  const std::int64_t days = floor_div(epoch_ms, kMsPerDay);
  const std::int64_t remainder = epoch_ms % kMsPerDay;
  // Moves a negative remainder into the day: -1 ms becomes 86399999 on day -1, or
  // 1969-12-31T23:59:59.999Z.
  const std::int64_t in_day = remainder < 0 ? remainder + kMsPerDay : remainder;
  const Civil date = civil_from_days(days);
  std::string out;
  out.reserve(24);
  append_padded(out, date.year, 4);
  out += '-';
  append_padded(out, date.month, 2);
  out += '-';
  append_padded(out, date.day, 2);
  out += 'T';
  append_padded(out, in_day / 3'600'000, 2);
  out += ':';
  append_padded(out, in_day / 60'000 % 60, 2);
  out += ':';
  append_padded(out, in_day / 1000 % 60, 2);
  out += '.';
  append_padded(out, in_day % 1000, 3);
  out += 'Z';
  return out;
}

std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  if (!contracts::encoding::is_timestamp(text)) return std::nullopt;
  const std::int64_t days =
      days_from_civil(digits_at(text, 0, 4), digits_at(text, 5, 2), digits_at(text, 8, 2));
  return days * kMsPerDay + digits_at(text, 11, 2) * 3'600'000LL + digits_at(text, 14, 2) * 60'000LL +
         digits_at(text, 17, 2) * 1000LL + digits_at(text, 20, 3);
}

std::optional<std::int64_t> parse_decimal(std::string_view text, std::size_t start, std::size_t end) {
  if (start > end || end > text.size()) return std::nullopt;
  // A start or end equal to the text's size has no byte to look at and counts as a boundary.
  if (start < text.size() && is_continuation_byte(text[start])) return std::nullopt;
  if (end < text.size() && is_continuation_byte(text[end])) return std::nullopt;
  std::string_view part = text.substr(start, end - start);
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) return std::nullopt;
  // Accumulate on the negative side, which holds one more value than the positive side.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, because signed overflow is undefined. After 922337203685477580 a
    // digit 8 still fits, but for a 9 the bound rounds to -922337203685477579 and the number is
    // refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // 9223372036854775808 without a minus sign reaches this value, which can't be negated.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace tarvel::clock
