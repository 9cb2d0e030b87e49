#include "tarvel/contracts/safe_integer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tarvel::contracts {
namespace {

std::string describe_double(double value) {
  std::array<char, 64> buf{};
  const double magnitude = std::fabs(value);
  const bool plain = magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16);
  const auto format = plain ? std::chars_format::fixed : std::chars_format::scientific;
  const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), value, format).ptr;
  std::string text(buf.data(), end);
  if (plain) {
    if (text.find('.') == std::string::npos && std::isfinite(value)) text += ".0";
    return text;
  }
  // "1.5e-07" -> "1.5e-7", "1e+20" -> "1e20"
  const auto e = text.find('e');
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  std::string sign;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    if (exponent[0] == '-') sign = "-";
    exponent.erase(0, 1);
  }
  const auto first = exponent.find_first_not_of('0');
  exponent = first == std::string::npos ? "0" : exponent.substr(first);
  return mantissa + "e" + sign + exponent;
}

void append_described_char(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\0':
      out += "\\0";
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7f) {
    std::array<char, 16> buf{};
    std::snprintf(buf.data(), buf.size(), "\\u{%x}", c);
    out += buf.data();
  } else {
    out += static_cast<char>(c);
  }
}

}  // namespace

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
  return std::unexpected("invalid type: " + describe_json_value(value) + ", expected " +
                         std::string(kSafeIntegerExpected));
}

bool is_safe_integer(const nlohmann::json& value) {
  return read_safe_integer(value).has_value();
}

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + describe_double(value.get<double>()) + "`";
    case nlohmann::json::value_t::string: {
      std::string out = "string \"";
      for (const char c : value.get_ref<const std::string&>())
        append_described_char(out, static_cast<unsigned char>(c));
      return out + "\"";
    }
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace tarvel::contracts
