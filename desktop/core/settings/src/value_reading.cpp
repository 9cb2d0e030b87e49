#include "value_reading.hpp"

#include <limits>

namespace tarvel::settings::detail {
namespace {

std::string float_wording(double number) {
  std::string text = nlohmann::json(number).dump();
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

std::expected<std::size_t, std::string> variant_named(std::string_view name,
                                                      std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected("unknown variant `" + std::string(name) + "`, expected " + one_of(names));
}

}  // namespace

std::string json_string_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string found_part(const nlohmann::json& value) {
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
      return "floating point `" + float_wording(value.get<double>()) + "`";
    case nlohmann::json::value_t::string:
      return "string " + json_string_text(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + found_part(value) + ", expected " + std::string(expected);
}

std::expected<std::uint64_t, std::string> read_unsigned(const nlohmann::json& value, std::uint64_t max,
                                                        std::string_view expected) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= max) return number;
    return std::unexpected("invalid value: " + found_part(value) + ", expected " + std::string(expected));
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= 0 && static_cast<std::uint64_t>(number) <= max) return static_cast<std::uint64_t>(number);
    return std::unexpected("invalid value: " + found_part(value) + ", expected " + std::string(expected));
  }
  return std::unexpected(invalid_type(value, expected));
}

std::expected<bool, std::string> read_bool(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::unexpected(invalid_type(value, "a boolean"));
}

std::expected<std::string, std::string> read_string(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::unexpected(invalid_type(value, "a string"));
}

std::expected<std::size_t, std::string> read_variant(const nlohmann::json& value,
                                                     std::span<const std::string_view> names) {
  if (value.is_string()) return variant_named(value.get_ref<const std::string&>(), names);
  if (value.is_object()) {
    if (value.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
    const auto member = value.begin();
    auto index = variant_named(member.key(), names);
    if (!index) return index;
    if (!member.value().is_null()) return std::unexpected(invalid_type(member.value(), "unit"));
    return index;
  }
  return std::unexpected(invalid_type(value, "string or map"));
}

}  // namespace tarvel::settings::detail
