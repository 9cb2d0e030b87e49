#include "tarvel/contracts/safe_integer.hpp"

#include <cmath>

namespace tarvel::contracts {

std::expected<std::uint64_t, std::string_view> safe_integer_from_number(JsonNumber number) {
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

}  // namespace tarvel::contracts
