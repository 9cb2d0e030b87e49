#include "tarvel/contracts/safe_integer.hpp"

#include <cmath>

#include "tarvel/contracts/found.hpp"

namespace tarvel::contracts {

std::expected<std::uint64_t, std::string> safe_integer_from_number(JsonNumber number) {
  if (const auto* u = std::get_if<std::uint64_t>(&number)) {
    if (*u > kMaxSafeInteger) return std::unexpected("number above 2^53 - 1");
    return *u;
  }
  if (std::holds_alternative<std::int64_t>(number)) return std::unexpected("negative number");
  const double f = std::get<double>(number);
  // Written so that a NaN fails every comparison and lands in the refusal.
  if (f >= 0.0 && f <= static_cast<double>(kMaxSafeInteger) && f == std::trunc(f)) {
    return static_cast<std::uint64_t>(f);
  }
  return std::unexpected("not a whole number from 0 to 2^53 - 1");
}

std::expected<std::uint64_t, std::string> read_safe_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return safe_integer_from_number(value.get<std::uint64_t>());
  if (value.is_number_integer()) {
    // Values built in code hold non-negative integers in the signed form too.
    const auto i = value.get<std::int64_t>();
    return i < 0 ? safe_integer_from_number(i) : safe_integer_from_number(static_cast<std::uint64_t>(i));
  }
  if (value.is_number_float()) return safe_integer_from_number(value.get<double>());
  return std::unexpected("invalid type: " + found_value(value) + ", expected " +
                         std::string(kSafeIntegerExpected));
}

bool is_safe_integer(const nlohmann::json& value) {
  return read_safe_integer(value).has_value();
}

}  // namespace tarvel::contracts
