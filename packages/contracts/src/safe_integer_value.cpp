/*
 * Reads a JSON value as a whole number from 0 to 2^53 - 1, or says in words why it cannot;
 * is_safe_integer asks the same question and drops the reason.
 */
#include "tarvel/contracts/safe_integer.hpp"

#include <string>

#include "tarvel/contracts/found.hpp"

namespace tarvel::contracts {

std::expected<std::uint64_t, std::string> read_safe_integer(const nlohmann::json& value) {
  JsonNumber number;
  // Asked first because is_number_integer is also true for unsigned values, and a large one would
  // not fit the signed read.
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    // Values built in code hold non-negative integers in the signed form too.
    const auto i = value.get<std::int64_t>();
    // safe_integer_from_number refuses anything in the signed alternative as negative, so a signed
    // 5 must be handed over as unsigned.
    number = i < 0 ? JsonNumber(i) : JsonNumber(static_cast<std::uint64_t>(i));
  } else if (value.is_number_float()) {
    number = value.get<double>();
  } else {
    return std::unexpected("invalid type: " + found_value(value) + ", expected " +
                           std::string(kSafeIntegerExpected));
  }
  const auto read = safe_integer_from_number(number);
  if (!read) return std::unexpected(std::string(read.error()));
  return *read;
}

bool is_safe_integer(const nlohmann::json& value) {
  return read_safe_integer(value).has_value();
}

}  // namespace tarvel::contracts
