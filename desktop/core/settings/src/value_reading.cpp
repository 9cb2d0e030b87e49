/*
 * Checked readers for single JSON values; a mismatch becomes an error that names what was found
 * and what was expected.
 */
#include "value_reading.hpp"

#include "tarvel/contracts/found.hpp"

namespace tarvel::settings::detail {

json::JsonReadError invalid_type(const nlohmann::json& value, std::string_view expected) {
  return {"invalid type: " + contracts::found_value(value) + ", expected " + std::string(expected)};
}

json::ReadResult<std::uint64_t> read_unsigned(const nlohmann::json& value, std::uint64_t max,
                                              std::string_view expected) {
  const auto out_of_range = [&] {
    return std::unexpected(json::JsonReadError{"invalid value: " + contracts::found_value(value) +
                                               ", expected " + std::string(expected)});
  };
  // Has to be tested first: `is_number_integer` is also true for unsigned values, and one above
  // the signed 64-bit maximum would not survive the signed read below.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > max) return out_of_range();
    return number;
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    // The sign is tested before the cast, since -1 would turn into the largest 64-bit value and
    // pass a `max` of that size.
    if (number < 0 || static_cast<std::uint64_t>(number) > max) return out_of_range();
    return static_cast<std::uint64_t>(number);
  }
  // Floating-point numbers end up here, so 1.0 is a wrong type even though its value is whole.
  return std::unexpected(invalid_type(value, expected));
}

json::ReadResult<bool> read_bool(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::unexpected(invalid_type(value, "a boolean"));
}

json::ReadResult<std::string> read_string(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::unexpected(invalid_type(value, "a string"));
}

}  // namespace tarvel::settings::detail
