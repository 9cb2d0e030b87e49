#pragma once
// Reading members of a parsed JSON value with the wording of the system's JSON readers (no positions:
// the value is already parsed).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvel::settings::detail {

using Read = std::expected<void, std::string>;

/// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string found_part(const nlohmann::json& value);

std::string invalid_type(const nlohmann::json& value, std::string_view expected);

std::expected<std::uint64_t, std::string> read_unsigned(const nlohmann::json& value, std::uint64_t max,
                                                        std::string_view expected);
std::expected<bool, std::string> read_bool(const nlohmann::json& value);
std::expected<std::string, std::string> read_string(const nlohmann::json& value);

/// An enumeration by its texts (declaration order): a string naming a variant, or an object with exactly
/// one member naming it whose value is null. Gives the variant's index.
std::expected<std::size_t, std::string> read_variant(const nlohmann::json& value,
                                                     std::span<const std::string_view> names);

/// A JSON string literal of `text`; bytes that are not UTF-8 become U+FFFD.
std::string json_string_text(std::string_view text);

}  // namespace tarvel::settings::detail
