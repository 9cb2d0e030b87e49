/*
 * Converts numbers of an already parsed JSON value into 64-bit integers, with range checks.
 * Success fills `out` and leaves `error` alone; failure fills `error` and leaves `out` alone. The
 * messages carry no line or column.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "tarvel/contracts/found.hpp"
#include "tarvel/json/codec.hpp"

namespace tarvel::json {

bool fail_value_type(const nlohmann::json& found, std::string_view expected, std::string& error) {
  error = "invalid type: " + contracts::found_value(found) + ", expected " + std::string(expected);
  return false;
}

bool unsigned_from_value(const nlohmann::json& v, std::uint64_t max, std::string_view word,
                         std::uint64_t& out, std::string& error) {
  // The library keeps signed and unsigned integers apart, and one built from a plain int is
  // signed, so non-negative signed values must be accepted too.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const auto value =
        v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (value <= max) {
      out = value;
      return true;
    }
    error = "invalid value: " + contracts::found_integer(value) + ", expected " + std::string(word);
    return false;
  }
  // Just negative integers get this far; doubles, even whole ones, fall through to the type error.
  if (v.is_number_integer()) {
    error = "invalid value: " + contracts::found_integer(v.get<std::int64_t>()) + ", expected " +
            std::string(word);
    return false;
  }
  return fail_value_type(v, word, error);
}

bool i64_from_value(const nlohmann::json& v, std::int64_t& out, std::string& error) {
  // Must come first, because is_number_integer() is also true for unsigned values and a large one
  // would wrap in the signed read below.
  if (v.is_number_unsigned()) {
    const auto value = v.get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(value);
      return true;
    }
    error = "invalid value: " + contracts::found_integer(value) + ", expected i64";
    return false;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  return fail_value_type(v, "i64", error);
}

}  // namespace tarvel::json
